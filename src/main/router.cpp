#include "main/router.h"

#include <array>
#include <utility>

#include "main/bridge_methods.h"
#include "main/health.h"
#include "main/declared_sessions.h"
#include "main/operations.h"
#include "methods/call_mt5.h"

namespace vg {

namespace {

RpcResult forward(SessionRegistry& registry, const std::optional<std::string>& session_id,
                  std::string_view method, const json::Value& params) {
    auto pool = registry.route(session_id);
    if (!pool) return std::unexpected(std::move(pool.error()));
    // The lease is declared after the pool share so that it goes back first.
    auto lease = (*pool)->checkout();
    if (!lease) {
        (*pool)->count_error();
        return std::unexpected(mt5_err(std::move(lease.error())));
    }
    RpcResult r = call_mt5(lease->client(), method, params);
    // A failure at the terminal carries its code; bad parameters and unknown symbols do not.
    if (!r && r.error().data && r.error().data->find("mt5_code")) (*pool)->count_error();
    return r;
}

// The control methods, matched before anything is forwarded. control_method_names() lists this
// table, so the published method description can be checked against it.
struct ControlMethod {
    std::string_view name;
    RpcResult (*run)(Services&, const json::Value&);
};

constexpr std::array<ControlMethod, 14> kControlMethods = {{
    {"bridge.status", [](Services& s, const json::Value&) { return bridge_status(s.registry); }},
    {"bridge.version", [](Services& s, const json::Value&) { return bridge_version(s.registry); }},
    {"bridge.sessions",
     [](Services& s, const json::Value&) { return bridge_sessions(s.registry, s.deploy); }},
    {"bridge.attach",
     [](Services& s, const json::Value& p) { return bridge_attach(s.registry, p); }},
    {"bridge.detach",
     [](Services& s, const json::Value&) { return bridge_detach(s.registry, s.watches); }},
    {"bridge.shutdown",
     [](Services& s, const json::Value& p) { return bridge_shutdown(s.registry, s.watches, p); }},
    {"bridge.quit",
     [](Services& s, const json::Value&) { return bridge_quit(s.registry, s.watches); }},
    {"bridge.launch",
     [](Services& s, const json::Value& p) {
         return bridge_launch(s.registry, s.watches, s.deploy, p);
     }},
    {"bridge.terminal_log",
     [](Services& s, const json::Value&) { return bridge_terminal_log(s.registry, s.deploy); }},
    {"bridge.health",
     [](Services& s, const json::Value&) {
         return bridge_health(s.registry, std::chrono::milliseconds(s.deploy.probe_timeout_ms));
     }},
    {"bridge.restart",
     [](Services& s, const json::Value& p) { return bridge_restart(s.registry, s.watches, p); }},
    {"bridge.replay",
     [](Services& s, const json::Value& p) { return bridge_replay(s.registry, p); }},
    {"bridge.reload", [](Services&, const json::Value&) { return bridge_reload(); }},
    {"bridge.ready", [](Services&, const json::Value&) { return bridge_ready(); }},
}};

}  // namespace

RpcResult dispatch(Services& services, const std::optional<std::string>& session_id,
                   std::string_view method, const json::Value& params) {
    for (const ControlMethod& m : kControlMethods) {
        if (m.name == method) return m.run(services, params);
    }
    return forward(services.registry, session_id, method, params);
}

std::vector<std::string_view> control_method_names() {
    std::vector<std::string_view> names;
    for (const ControlMethod& m : kControlMethods) names.push_back(m.name);
    return names;
}

std::vector<std::string_view> dispatched_method_names() {
    std::vector<std::string_view> names = control_method_names();
    for (std::string_view n : mt5_method_names()) names.push_back(n);
    return names;
}

}  // namespace vg
