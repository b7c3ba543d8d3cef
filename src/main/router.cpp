#include "main/router.h"

#include <array>
#include <utility>

#include "core/messages.h"

#include "main/bridge_methods.h"
#include "main/health.h"
#include "main/declared_sessions.h"
#include "main/report/report_method.h"
#include "main/operations.h"
#include "main/order_ids.h"
#include "methods/call_mt5.h"
#include "platform/platform.h"

namespace vg {

namespace {

RpcResult forward(SessionRegistry& registry, const std::optional<std::string>& session_id,
                  std::string_view method, const json::Value& params, ArrayForm form,
                  AnswerStream* stream) {
    auto pool = registry.route(session_id);
    if (!pool) return std::unexpected(std::move(pool.error()));
    // The lease is declared after the pool share so that it goes back first.
    auto lease = (*pool)->checkout();
    if (!lease) {
        (*pool)->count_error();
        return std::unexpected(mt5_err(std::move(lease.error())));
    }
    RpcResult r = call_mt5(lease->client(), method, params, form, stream);
    // A failure at the terminal carries its code; bad parameters and unknown symbols do not.
    if (!r && r.error().data && r.error().data->find("mt5_code")) (*pool)->count_error();
    return r;
}

// The client order ids of the whole service, kept under the first term_root asked for.
ClientOrderIds& order_ids(const Deploy& deploy) {
    static ClientOrderIds ids(
        deploy.term_root.empty() ? std::string()
                                 : platform::path_join(deploy.term_root, "_client_order_ids.json"));
    return ids;
}

// An error after which the terminal may or may not have taken the request (the pipe timed out
// or broke mid-call, the answer was unreadable), as opposed to a refusal it answered.
bool outcome_unknown(const RpcError& e) {
    if (e.code != kServerError || !e.data) return false;
    const json::Value* desc = e.data->find("mt5_desc");
    if (!desc || !desc->is_string()) return true;
    const std::string& d = desc->as_string();
    for (std::string_view definite : {"Command failed", "MT5 not initialized", "Unknown symbol", "Not supported"}) {
        if (d.starts_with(definite)) return false;
    }
    return true;
}

bool carries_id(const json::Value& record, std::string_view id) {
    const json::Value* c = record.find("comment");
    if (!c || !c->is_string()) return false;
    const std::string& text = c->as_string();
    return text == id || (text.starts_with(id) && text.size() > id.size() && text[id.size()] == ' ');
}

json::Array list_of(RpcResult r, std::string_view member) {
    if (!r || !r->is_object()) return {};
    json::Value* v = &(*r)[member];
    if (v->kind() == json::Value::Kind::Fragment) {
        auto parsed = json::parse(v->as_fragment().text);
        if (!parsed) return {};
        *v = std::move(*parsed);
    }
    return v->is_array() ? std::move(v->as_array()) : json::Array{};
}

json::Value number_or(const json::Value* v) { return v && v->is_number() ? *v : json::Value(0.0); }

// After an unknown outcome: the order or deal whose comment carries the id, as the send's
// result; nothing when neither exists (positions carry no comment).
std::optional<json::Value> find_sent(Mt5Client& client, std::string_view id) {
    for (json::Value& d : list_of(call_mt5(client, "mt5.history_deals_get",
                                           json::Object{{"from_server_s", 0},
                                                        {"to_server_s", int64_t{4102444800}}}),
                                  "deals")) {
        if (!carries_id(d, id)) continue;
        return json::Object{{"retcode", 10009},         {"deal", number_or(d.find("ticket"))},
                            {"order", number_or(d.find("order"))},
                            {"volume", number_or(d.find("volume"))},
                            {"price", number_or(d.find("price"))},
                            {"bid", 0.0}, {"ask", 0.0}, {"comment", *d.find("comment")},
                            {"request_id", 0}, {"retcode_external", 0}};
    }
    for (json::Value& o : list_of(call_mt5(client, "mt5.orders_get", json::Object{}), "orders")) {
        if (!carries_id(o, id)) continue;
        return json::Object{{"retcode", 10008},         {"deal", 0},
                            {"order", number_or(o.find("ticket"))},
                            {"volume", number_or(o.find("volume_initial"))},
                            {"price", number_or(o.find("price_open"))},
                            {"bid", 0.0}, {"ask", 0.0}, {"comment", *o.find("comment")},
                            {"request_id", 0}, {"retcode_external", 0}};
    }
    return std::nullopt;
}

// mt5.order_send with a client_order_id: at most one send per id (order_ids.h).
RpcResult send_once(SessionRegistry& registry, const Deploy& deploy,
                    const std::optional<std::string>& session_id, const json::Value& params) {
    const json::Value* idv = params.find("client_order_id");
    if (!idv->is_string() || !valid_client_order_id(idv->as_string())) {
        return std::unexpected(rpc_error(kInvalidParams, say<msg::client_order_id_bad>()));
    }
    const std::string id = idv->as_string();
    const json::Value* given = params.find("request");
    json::Value request = given ? *given : json::Value(json::Object{});
    const std::string fingerprint = session_id.value_or("") + "\n" + json::to_string(request);
    ClientOrderIds& ids = order_ids(deploy);
    ClientOrderIds::Begin step = ids.begin(id, fingerprint);
    if (step.step == ClientOrderIds::Step::Answer || step.step == ClientOrderIds::Step::Refuse) {
        return std::move(step.answer);
    }
    const bool searching = step.step == ClientOrderIds::Step::Uncertain;
    // Nothing reached the terminal: the id is as it was before this call.
    auto unsent = [&](RpcError e) -> RpcResult {
        if (searching) {
            ids.uncertain(id);
        } else {
            ids.forget(id);
        }
        return std::unexpected(std::move(e));
    };
    auto pool = registry.route(session_id);
    if (!pool) return unsent(std::move(pool.error()));
    auto lease = (*pool)->checkout();
    if (!lease) {
        (*pool)->count_error();
        return unsent(mt5_err(std::move(lease.error())));
    }
    if (searching) {
        if (auto found = find_sent(lease->client(), id)) {
            ids.finish(id, *found);
            return std::move(*found);
        }
        ids.uncertain(id);
        return std::unexpected(rpc_error(kServerError, say<msg::client_order_id_unknown_outcome>(id)));
    }
    if (request.is_object()) {
        const json::Value* c = request.find("comment");
        request["comment"] = stamped_comment(id, c && c->is_string() ? c->as_string() : "");
    }
    RpcResult r = call_mt5(lease->client(), "mt5.order_send", json::Object{{"request", request}});
    if (!r && r.error().code == kInvalidParams) return unsent(r.error());
    if (!r && outcome_unknown(r.error())) {
        (*pool)->count_error();
        ids.uncertain(id);
        return r;
    }
    if (!r && r.error().data && r.error().data->find("mt5_code")) (*pool)->count_error();
    ids.finish(id, r);
    return r;
}

// The control methods, matched before anything is forwarded. control_method_names() lists this
// table, so the published method description can be checked against it.
struct ControlMethod {
    std::string_view name;
    RpcResult (*run)(Services&, const json::Value&);
};

constexpr std::array<ControlMethod, 15> kControlMethods = {{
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
    {"bridge.replay_report",
     [](Services& s, const json::Value& p) { return bridge_replay_report(s.registry, p); }},
}};

}  // namespace

RpcResult dispatch(Services& services, const std::optional<std::string>& session_id,
                   std::string_view method, const json::Value& params, ArrayForm form,
                   AnswerStream* stream) {
    for (const ControlMethod& m : kControlMethods) {
        if (m.name == method) return m.run(services, params);
    }
    if (method == "mt5.order_send" && params.find("client_order_id")) {
        return send_once(services.registry, services.deploy, session_id, params);
    }
    return forward(services.registry, session_id, method, params, form, stream);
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
