#include "main/router.h"

#include <array>
#include <utility>

#include "main/bridge_methods.h"
#include "main/operations.h"
#include "methods/call_mt5.h"

namespace vg {

namespace {

RpcResult forward(SessionRegistry& registry, const std::optional<std::string>& session_id,
                  std::string_view method, const json::Value& params, ArrayForm form) {
    auto pool = registry.route(session_id);
    if (!pool) return std::unexpected(std::move(pool.error()));
    // The lease is declared after the pool share so that it goes back first.
    auto lease = (*pool)->checkout();
    if (!lease) {
        (*pool)->count_error();
        return std::unexpected(mt5_err(std::move(lease.error())));
    }
    RpcResult r = call_mt5(lease->client(), method, params, form);
    // A failure at the terminal carries its code; bad parameters and unknown symbols do not.
    if (!r && r.error().data && r.error().data->find("mt5_code")) (*pool)->count_error();
    return r;
}

// The control methods, matched before anything is forwarded. control_method_names() lists this
// table, so the published method description can be checked against it.
struct ControlMethod {
    std::string_view name;
    RpcResult (*run)(SessionRegistry&, const Deploy&, const json::Value&);
};

constexpr std::array<ControlMethod, 11> kControlMethods = {{
    {"bridge.status",
     [](SessionRegistry& r, const Deploy&, const json::Value&) { return bridge_status(r); }},
    {"bridge.version",
     [](SessionRegistry& r, const Deploy&, const json::Value&) { return bridge_version(r); }},
    {"bridge.sessions",
     [](SessionRegistry& r, const Deploy&, const json::Value&) { return bridge_sessions(r); }},
    {"bridge.attach",
     [](SessionRegistry& r, const Deploy&, const json::Value& p) { return bridge_attach(r, p); }},
    {"bridge.detach",
     [](SessionRegistry& r, const Deploy&, const json::Value&) { return bridge_detach(r); }},
    {"bridge.shutdown",
     [](SessionRegistry& r, const Deploy&, const json::Value& p) { return bridge_shutdown(r, p); }},
    {"bridge.quit",
     [](SessionRegistry& r, const Deploy&, const json::Value&) { return bridge_quit(r); }},
    {"bridge.launch", [](SessionRegistry& r, const Deploy& d,
                         const json::Value& p) { return bridge_launch(r, d, p); }},
    {"bridge.terminal_log", [](SessionRegistry& r, const Deploy& d,
                               const json::Value&) { return bridge_terminal_log(r, d); }},
    {"bridge.health",
     [](SessionRegistry& r, const Deploy&, const json::Value&) { return bridge_health(r); }},
    {"bridge.restart",
     [](SessionRegistry& r, const Deploy&, const json::Value& p) { return bridge_restart(r, p); }},
}};

}  // namespace

RpcResult dispatch(SessionRegistry& registry, const Deploy& deploy,
                   const std::optional<std::string>& session_id, std::string_view method,
                   const json::Value& params, ArrayForm form) {
    for (const ControlMethod& m : kControlMethods) {
        if (m.name == method) return m.run(registry, deploy, params);
    }
    return forward(registry, session_id, method, params, form);
}

std::vector<std::string_view> control_method_names() {
    std::vector<std::string_view> names;
    for (const ControlMethod& m : kControlMethods) names.push_back(m.name);
    return names;
}

}  // namespace vg
