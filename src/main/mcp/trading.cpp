#include "main/mcp/trading.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <random>
#include <utility>

#include "core/messages.h"
#include "platform/platform.h"

namespace vg::mcp {

namespace {

constexpr std::array<std::string_view, 5> kTradingTools = {
    "preview_order", "place_order", "close_position", "cancel_order", "modify_position"};

// The trade request's members an order tool takes at the top level (the others belong to the
// position and order tools, which fill them in themselves).
constexpr std::array<std::string_view, 13> kOrderMembers = {
    "action", "symbol", "volume", "type", "price", "stoplimit", "sl", "tp",
    "deviation", "type_filling", "type_time", "expiration", "magic"};

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = text.substr(start, end - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) out.emplace_back(item);
        start = end + 1;
    }
    return out;
}

std::string random_token() {
    std::random_device rd;
    std::string t;
    for (int i = 0; i < 6; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(rd()));
        t += part;
    }
    return t;
}

std::string format_number(double v) {
    std::string s;
    json::write_double(s, v);
    return s;
}

// UTC time as 2027-01-04T16:00:00Z.
std::string utc_now() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss hms{now - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

json::Value& materialize(json::Value& v) {
    if (v.kind() == json::Value::Kind::Fragment) {
        if (auto parsed = json::parse(v.as_fragment().text)) v = std::move(*parsed);
    }
    return v;
}

std::string error_text(const RpcError& e) {
    std::string t = e.message + " (error " + std::to_string(e.code) + ")";
    if (e.data) t += " " + json::to_string(*e.data);
    return t;
}

json::Value with_mode(json::Value schema) {
    if (!schema.is_object()) return schema;
    schema["properties"]["account_mode"] = json::Object{
        {"type", "string"}, {"enum", json::Array{"demo", "real", "unknown"}}};
    return schema;
}

json::Value number_schema(std::string_view d) {
    return json::Object{{"type", "number"}, {"description", d}};
}
json::Value integer_schema(std::string_view d) {
    return json::Object{{"type", "integer"}, {"description", d}};
}
json::Value string_schema(std::string_view d) {
    return json::Object{{"type", "string"}, {"description", d}};
}

const json::Value* find_ticket(json::Array& list, const json::Value& ticket) {
    for (const json::Value& e : list) {
        const json::Value* t = e.find("ticket");
        if (t && t->is_number() && ticket.is_number() && t->to_double() == ticket.to_double()) return &e;
    }
    return nullptr;
}

}  // namespace

TradeSettings read_trade_settings(std::vector<std::string>* warnings) {
    TradeSettings s;
    auto warn = [&](std::string w) {
        if (warnings) warnings->push_back(std::move(w));
    };
    if (auto v = platform::get_env("VARDLEN_MCP_TRADE")) {
        for (std::string& id : split_list(*v)) {
            if (id == "*") {
                s.any_session = true;
            } else {
                s.sessions.push_back(std::move(id));
            }
        }
    }
    if (auto v = platform::get_env("VARDLEN_MCP_TRADE_REAL")) s.real = *v == "1";
    if (auto v = platform::get_env("VARDLEN_MCP_MAX_VOLUME"); v && !v->empty()) {
        double d = 0;
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
        if (ec != std::errc() || p != v->data() + v->size() || !(d > 0)) {
            // Unreadable: no order passes rather than any.
            warn(say<msg::mcp_max_volume_bad>(*v));
            s.max_volume = -1;
        } else {
            s.max_volume = d;
        }
    }
    auto read_int = [&](const char* name, int& out, int fallback_on_error) {
        auto v = platform::get_env(name);
        if (!v || v->empty()) return;
        int n = 0;
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        if (ec != std::errc() || p != v->data() + v->size() || n <= 0) {
            warn(say<msg::mcp_setting_not_positive>(name, *v, fallback_on_error));
            out = fallback_on_error;
        } else {
            out = n;
        }
    };
    read_int("VARDLEN_MCP_MAX_ORDERS_PER_MIN", s.max_orders_per_min, 1);
    read_int("VARDLEN_MCP_CONFIRM_TTL_S", s.confirm_ttl_s, 60);
    if (auto v = platform::get_env("VARDLEN_MCP_SYMBOLS")) s.symbols = split_list(*v);
    return s;
}

bool Trading::is_trading_tool(std::string_view name) {
    return std::find(kTradingTools.begin(), kTradingTools.end(), name) != kTradingTools.end();
}

json::Array Trading::list(const json::Value& trade_request, const json::Value& check,
                          const json::Value& send, bool structured) const {
    const json::Value* members = trade_request.find("properties");
    json::Object order_props;
    for (std::string_view m : kOrderMembers) {
        if (const json::Value* p = members ? members->find(m) : nullptr) order_props.emplace(std::string(m), *p);
    }
    order_props["action"] = json::Object{
        {"type", "integer"},
        {"enum", json::Array{1, 5}},
        {"description", "1 a deal at market (the default), 5 a pending order."}};
    order_props.emplace("comment", string_schema("Up to 14 characters after the client_order_id."));
    const json::Value session = string_schema("The session id; may be left out when only one session exists.");
    order_props.emplace("session", session);

    json::Object place_props = order_props;
    place_props.emplace("confirmation", string_schema("The token preview_order answered for this exact request."));
    place_props.emplace("client_order_id", string_schema("1 to 16 of A-Z a-z 0-9 - _; the same id never sends twice."));

    json::Value check_out = with_mode(check);
    if (check_out.is_object()) {
        check_out["properties"]["confirmation"] = string_schema("Present when the check passed: give it to place_order.");
        check_out["properties"]["expires_in_s"] = integer_schema("Seconds the confirmation stays valid.");
    }
    const json::Value send_out = with_mode(send);

    auto entry = [&](std::string_view name, std::string_view description, json::Object props,
                     json::Array required, bool read_only, bool destructive, bool idempotent,
                     const json::Value& out) {
        json::Object input{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
        json::Object e{{"name", std::string(name)},
                       {"description", std::string(description)},
                       {"inputSchema", std::move(input)},
                       {"annotations", json::Object{{"readOnlyHint", read_only},
                                                    {"destructiveHint", destructive},
                                                    {"idempotentHint", idempotent},
                                                    {"openWorldHint", true}}}};
        if (structured) e.emplace("outputSchema", out);
        return json::Value(std::move(e));
    };
    json::Array out;
    out.push_back(entry("preview_order",
                        "Check an order with the terminal without placing it; answers a confirmation token for place_order.",
                        order_props, json::Array{"symbol", "volume", "type"}, true, false, false, check_out));
    out.push_back(entry("place_order",
                        "Place the order preview_order checked: the same members, its confirmation and a new client_order_id.",
                        place_props, json::Array{"symbol", "volume", "type", "confirmation", "client_order_id"},
                        false, true, true, send_out));
    out.push_back(entry("close_position", "Close an open position by ticket, all of it or `volume` lots of it.",
                        json::Object{{"ticket", integer_schema("The position's ticket (the positions tool lists them).")},
                                     {"volume", number_schema("Lots to close; default the whole position.")},
                                     {"deviation", integer_schema("Largest accepted price deviation in points; default 20.")},
                                     {"client_order_id", string_schema("Optional: 1 to 16 of A-Z a-z 0-9 - _; never sends twice.")},
                                     {"session", session}},
                        json::Array{"ticket"}, false, true, false, send_out));
    out.push_back(entry("cancel_order", "Cancel a pending order by ticket.",
                        json::Object{{"ticket", integer_schema("The order's ticket (the orders tool lists them).")},
                                     {"session", session}},
                        json::Array{"ticket"}, false, true, true, send_out));
    out.push_back(entry("modify_position", "Set a position's stop-loss and/or take-profit (0 removes one).",
                        json::Object{{"ticket", integer_schema("The position's ticket.")},
                                     {"sl", number_schema("New stop-loss price; default unchanged.")},
                                     {"tp", number_schema("New take-profit price; default unchanged.")},
                                     {"session", session}},
                        json::Array{"ticket"}, false, true, true, send_out));
    return out;
}

// The session the call trades on, admitted by the opt-in settings: nullopt, or why not.
std::optional<std::string> Trading::admit(const std::optional<std::string>& given, std::string& session,
                                          std::string& mode) {
    if (given) {
        session = *given;
    } else {
        RpcResult s = dispatch_(std::nullopt, "bridge.sessions", json::Object{});
        json::Value* list = s ? &materialize((*s)["sessions"]) : nullptr;
        if (!list || !list->is_array() || list->as_array().size() != 1) {
            return "Name the session with the `session` argument (the `sessions` tool lists them).";
        }
        const json::Value* id = list->as_array()[0].find("id");
        if (!id || !id->is_string()) return "The only session has no id.";
        session = id->as_string();
    }
    const bool named = settings_.any_session || std::find(settings_.sessions.begin(), settings_.sessions.end(),
                                                          session) != settings_.sessions.end();
    if (!named) {
        return "Trading through MCP is off for session " + session +
               ": the service's operator must name it in VARDLEN_MCP_TRADE (or set it to *).";
    }
    // Asked afresh for every trading call: the account behind a session can change.
    RpcResult a = dispatch_(session, "mt5.account_info", json::Object{});
    if (!a) return "Cannot read the account of session " + session + ": " + error_text(a.error());
    const json::Value* m = materialize(*a).find("trade_mode");
    mode = !m || !m->is_number() ? "unknown" : m->to_double() == 0 ? "demo" : "real";
    if (mode != "demo" && !settings_.real) {
        return "Session " + session + " is a " + mode +
               " (non-demo) account: trading it through MCP also needs VARDLEN_MCP_TRADE_REAL=1.";
    }
    return std::nullopt;
}

std::optional<std::string> Trading::within_limits(const json::Value& request) const {
    const json::Value* volume = request.find("volume");
    const double v = volume && volume->is_number() ? volume->to_double() : 0;
    if (settings_.max_volume < 0) {
        return "VARDLEN_MCP_MAX_VOLUME is not a positive number, so every order is refused: the operator must fix it.";
    }
    if (settings_.max_volume > 0 && v > settings_.max_volume) {
        return "volume " + format_number(v) + " is over VARDLEN_MCP_MAX_VOLUME=" +
               format_number(settings_.max_volume) + ": ask for at most " + format_number(settings_.max_volume) + " lots.";
    }
    if (!settings_.symbols.empty()) {
        const json::Value* s = request.find("symbol");
        const std::string symbol = s && s->is_string() ? s->as_string() : "";
        if (std::find(settings_.symbols.begin(), settings_.symbols.end(), symbol) == settings_.symbols.end()) {
            std::string allowed;
            for (const std::string& a : settings_.symbols) allowed += (allowed.empty() ? "" : ", ") + a;
            return "symbol " + symbol + " is not in VARDLEN_MCP_SYMBOLS (" + allowed + "): trade one of those.";
        }
    }
    return std::nullopt;
}

Trading::Outcome Trading::run(std::string_view tool, json::Object& args, std::string& session) {
    Outcome o;
    auto refuse = [&](std::string why) {
        o.failed = true;
        o.text = std::move(why);
        return o;
    };
    std::optional<std::string> given;
    if (auto s = args.find("session"); s != args.end()) {
        if (!s->second.is_string()) return refuse("`session` must be a string (the `sessions` tool lists the ids).");
        given = s->second.as_string();
    }
    std::string mode;
    if (auto why = admit(given, session, mode)) return refuse(*why);

    auto send = [&](json::Value request, const json::Value* client_order_id) {
        o.request = request;
        json::Object params{{"request", std::move(request)}};
        if (client_order_id) params.emplace("client_order_id", *client_order_id);
        RpcResult r = dispatch_(session, "mt5.order_send", json::Value(std::move(params)));
        if (!r) return refuse(error_text(r.error()));
        json::Value& out = materialize(*r);
        if (out.is_object()) out["account_mode"] = mode;
        o.structured = std::move(out);
        o.text = json::to_string(o.structured);
        return o;
    };
    auto ticket_arg = [&]() -> const json::Value* {
        auto t = args.find("ticket");
        return t != args.end() && t->second.is_number() ? &t->second : nullptr;
    };

    if (tool == "preview_order" || tool == "place_order") {
        json::Object request;
        for (const auto& [k, v] : args) {
            if (k == "session" || k == "confirmation" || k == "client_order_id") continue;
            const bool known = k == "comment" ||
                               std::find(kOrderMembers.begin(), kOrderMembers.end(), k) != kOrderMembers.end();
            if (!known) return refuse("Unknown argument `" + k + "`: " + std::string(tool) + " takes the trade request's members (symbol, volume, type, price, sl, tp, ...).");
            request.emplace(k, v);
        }
        if (!request.contains("action")) request.emplace("action", 1);
        const json::Value* action = &request["action"];
        if (!action->is_number() || (action->to_double() != 1 && action->to_double() != 5)) {
            return refuse("`action` must be 1 (a deal) or 5 (a pending order); close, cancel and modify have their own tools.");
        }
        json::Value req(std::move(request));
        if (auto why = within_limits(req)) return refuse(*why);
        const std::string fingerprint = session + "\n" + json::to_string(req);

        if (tool == "preview_order") {
            o.request = req;
            RpcResult r = dispatch_(session, "mt5.order_check", json::Object{{"request", req}});
            if (!r) return refuse(error_text(r.error()));
            json::Value& out = materialize(*r);
            if (!out.is_object()) return refuse("The check answered no object.");
            out["account_mode"] = mode;
            const json::Value* retcode = out.find("retcode");
            if (retcode && retcode->is_number() && retcode->to_double() == 0) {
                const std::string token = random_token();
                {
                    std::lock_guard lock(mu_);
                    const auto now = std::chrono::steady_clock::now();
                    std::erase_if(tokens_, [&](const auto& kv) { return kv.second.expires < now; });
                    tokens_[token] = Token{fingerprint, now + std::chrono::seconds(settings_.confirm_ttl_s), {}};
                }
                out["confirmation"] = token;
                out["expires_in_s"] = settings_.confirm_ttl_s;
                o.token_use = "issued";
            } else {
                o.token_use = "none: the check did not pass";
            }
            o.structured = std::move(out);
            o.text = json::to_string(o.structured);
            return o;
        }

        auto c = args.find("confirmation");
        auto id = args.find("client_order_id");
        if (c == args.end() || !c->second.is_string()) {
            return refuse("place_order needs `confirmation`: call preview_order with this request first.");
        }
        if (id == args.end() || !id->second.is_string() || id->second.as_string().empty()) {
            return refuse("place_order needs `client_order_id` (1 to 16 of A-Z a-z 0-9 - _), new for each order.");
        }
        const std::string& coid = id->second.as_string();
        bool replay = false;
        {
            std::lock_guard lock(mu_);
            const auto now = std::chrono::steady_clock::now();
            auto t = tokens_.find(c->second.as_string());
            if (t == tokens_.end() || (t->second.used_by.empty() && t->second.expires < now)) {
                o.token_use = "refused: unknown or expired";
                return refuse("The confirmation is unknown or expired (valid " + std::to_string(settings_.confirm_ttl_s) +
                              " s): call preview_order again.");
            }
            if (t->second.fingerprint != fingerprint) {
                o.token_use = "refused: issued for another request";
                return refuse("The confirmation was issued for another request: call preview_order with exactly this request.");
            }
            if (!t->second.used_by.empty()) {
                if (t->second.used_by != coid) {
                    o.token_use = "refused: used already";
                    return refuse("The confirmation was used already: call preview_order again for a new order.");
                }
                replay = true;  // the same order again: the first result, nothing sent
            } else {
                if (settings_.max_orders_per_min > 0) {
                    auto& times = sent_[session];
                    while (!times.empty() && now - times.front() >= std::chrono::minutes(1)) times.pop_front();
                    if (times.size() >= static_cast<size_t>(settings_.max_orders_per_min)) {
                        o.token_use = "kept: over the order rate";
                        const auto wait = std::chrono::duration_cast<std::chrono::seconds>(
                            times.front() + std::chrono::minutes(1) - now);
                        return refuse("Session " + session + " placed " + std::to_string(times.size()) +
                                      " orders in the last minute, the VARDLEN_MCP_MAX_ORDERS_PER_MIN limit: wait " +
                                      std::to_string(wait.count() + 1) + " s.");
                    }
                    times.push_back(now);
                }
                t->second.used_by = coid;
                // A used token is kept as long as a replay may come.
                t->second.expires = now + std::chrono::hours(24);
            }
        }
        o.token_use = replay ? "replayed" : "used";
        return send(std::move(req), &id->second);
    }

    if (tool == "close_position" || tool == "modify_position") {
        const json::Value* ticket = ticket_arg();
        if (!ticket) return refuse("`ticket` must be the position's ticket (the positions tool lists them).");
        RpcResult p = dispatch_(session, "mt5.positions_get", json::Object{});
        if (!p) return refuse(error_text(p.error()));
        json::Value& list = materialize((*p)["positions"]);
        if (!list.is_array()) return refuse("The positions could not be read.");
        const json::Value* pos = find_ticket(list.as_array(), *ticket);
        if (!pos) return refuse("No open position has ticket " + json::to_string(*ticket) + ": the positions tool lists them.");
        const json::Value* symbol = pos->find("symbol");
        const json::Value* volume = pos->find("volume");
        const json::Value* type = pos->find("type");
        if (!symbol || !volume || !type || !volume->is_number() || !type->is_number()) {
            return refuse("The position's record lacks its symbol, volume or type.");
        }
        if (tool == "modify_position") {
            auto sl = args.find("sl");
            auto tp = args.find("tp");
            if (sl == args.end() && tp == args.end()) return refuse("Give `sl`, `tp` or both.");
            for (auto it : {sl, tp}) {
                if (it != args.end() && !it->second.is_number()) return refuse("`" + it->first + "` must be a price (a number).");
            }
            auto current = [&](const char* k) {
                const json::Value* v = pos->find(k);
                return v && v->is_number() ? *v : json::Value(0.0);
            };
            json::Object request{{"action", 6}, {"position", *ticket}, {"symbol", *symbol},
                                 {"sl", sl != args.end() ? sl->second : current("sl")},
                                 {"tp", tp != args.end() ? tp->second : current("tp")}};
            return send(json::Value(std::move(request)), nullptr);
        }
        double lots = volume->to_double();
        if (auto v = args.find("volume"); v != args.end()) {
            if (!v->second.is_number() || !(v->second.to_double() > 0)) return refuse("`volume` must be a positive number of lots.");
            if (v->second.to_double() > lots) {
                return refuse("volume " + format_number(v->second.to_double()) + " is more than the position's " +
                              format_number(lots) + " lots: closing more would open an opposite position.");
            }
            lots = v->second.to_double();
        }
        // The opposite side, with `position` set: the terminal closes that position (all or
        // part) and never opens a new one.
        const bool buy = type->to_double() == 0;
        json::Object request{{"action", 1}, {"position", *ticket}, {"symbol", *symbol}, {"volume", lots},
                             {"type", buy ? 1 : 0}, {"deviation", 20}};
        if (auto d = args.find("deviation"); d != args.end() && d->second.is_number()) request["deviation"] = d->second;
        if (RpcResult tick = dispatch_(session, "mt5.symbol_info_tick", json::Object{{"symbol", *symbol}})) {
            if (const json::Value* price = tick->find(buy ? "bid" : "ask"); price && price->is_number()) {
                request["price"] = *price;
            }
        }
        const json::Value* coid = nullptr;
        if (auto id = args.find("client_order_id"); id != args.end()) coid = &id->second;
        return send(json::Value(std::move(request)), coid);
    }

    // cancel_order
    const json::Value* ticket = ticket_arg();
    if (!ticket) return refuse("`ticket` must be the pending order's ticket (the orders tool lists them).");
    RpcResult orders = dispatch_(session, "mt5.orders_get", json::Object{});
    if (!orders) return refuse(error_text(orders.error()));
    json::Value& list = materialize((*orders)["orders"]);
    if (!list.is_array() || !find_ticket(list.as_array(), *ticket)) {
        return refuse("No pending order has ticket " + json::to_string(*ticket) + ": the orders tool lists them.");
    }
    return send(json::Object{{"action", 8}, {"order", *ticket}}, nullptr);
}

void Trading::audit(std::string_view tool, const std::string& session, const json::Object& args,
                    const Outcome& o) {
    if (settings_.audit_file.empty()) return;
    json::Object logged_args = args;
    // The token is a bearer secret for one order: only its use is written.
    logged_args.erase("confirmation");
    json::Object line{{"time", utc_now()}, {"tool", std::string(tool)}, {"session", session},
                      {"arguments", std::move(logged_args)}, {"is_error", o.failed}};
    if (!o.request.is_null()) line.emplace("request", o.request);
    if (o.failed) {
        line.emplace("result", o.text);
    } else {
        json::Value r = o.structured;
        if (r.is_object()) r.as_object().erase("confirmation");
        line.emplace("result", std::move(r));
    }
    if (!o.token_use.empty()) line.emplace("token", o.token_use);
    std::string text = json::to_string(json::Value(std::move(line)));
    text += '\n';
    if (auto w = platform::append_file(settings_.audit_file, text); !w) {
        platform::write_stderr_line(
            say<msg::mcp_audit_write_failed>(settings_.audit_file, platform::os_error_text(w.error())));
    }
}

json::Value Trading::call(std::string_view tool, json::Object args, bool structured) {
    std::string session;
    Outcome o;
    if (!settings_.enabled()) {
        o.failed = true;
        o.text = "Trading through MCP is off: the service's operator must name the sessions in VARDLEN_MCP_TRADE.";
    } else {
        o = run(tool, args, session);
    }
    audit(tool, session, args, o);
    json::Object result{{"content", json::Array{json::Object{{"type", "text"}, {"text", o.text}}}}};
    if (o.failed) {
        result.emplace("isError", true);
    } else if (structured) {
        result.emplace("structuredContent", std::move(o.structured));
    }
    return json::Value(std::move(result));
}

}  // namespace vg::mcp
