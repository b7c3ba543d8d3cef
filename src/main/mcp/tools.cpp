#include "main/mcp/tools.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/messages.h"

namespace vg::mcp {

namespace {

enum Kind { kPlain, kSessions, kSymbols, kRows, kJournal };

struct ToolSpec {
    std::string_view name;
    std::string_view description;
    std::array<std::string_view, 2> methods;  // the second: chosen when `range_arg` is given
    std::string_view range_arg;
    Kind kind;
};

// The read-only tools. Their arguments and results are the methods' own (docs/openrpc.json).
constexpr std::array<ToolSpec, 12> kTools = {{
    {"sessions", "List the service's terminal sessions (id, login, server, state) and each account's mode.",
     {"bridge.sessions", ""}, "", kSessions},
    {"account", "Read the session's trading account: balance, equity, margin, currency, leverage.",
     {"mt5.account_info", ""}, "", kPlain},
    {"terminal", "Read the terminal's state: connected, trading allowed, build, paths.",
     {"mt5.terminal_info", ""}, "", kPlain},
    {"symbols", "List the session's symbols, optionally only names matching `pattern` (* and ? wildcards).",
     {"mt5.symbols_get", ""}, "", kSymbols},
    {"symbol_info", "Read one symbol's contract terms: digits, point, contract size, volume limits.",
     {"mt5.symbol_info", ""}, "", kPlain},
    {"quote", "Read a symbol's last tick (bid, ask, last, time).",
     {"mt5.symbol_info_tick", ""}, "", kPlain},
    {"bars", "Read bars of a symbol and timeframe: the last `count` (from `start_pos`), or between from_server_s and to_server_s; at most 5000.",
     {"mt5.copy_rates_from_pos", "mt5.copy_rates_range"}, "from_server_s", kRows},
    {"ticks", "Read ticks of a symbol: `count` from from_server_s, or between from_server_s and to_server_s; at most 5000.",
     {"mt5.copy_ticks_from", "mt5.copy_ticks_range"}, "to_server_s", kRows},
    {"positions", "List the open positions, optionally of one symbol.",
     {"mt5.positions_get", ""}, "", kPlain},
    {"orders", "List the pending orders, optionally of one symbol.",
     {"mt5.orders_get", ""}, "", kPlain},
    {"deals", "List the deals between from_server_s and to_server_s (trade server seconds).",
     {"mt5.history_deals_get", ""}, "", kPlain},
    {"journal", "Read the tail of the session's terminal journal.",
     {"bridge.terminal_log", ""}, "", kJournal},
}};

constexpr std::string_view kSessionHint =
    "Name the session with the `session` argument (the `sessions` tool lists them).";

// A copy of `schema` with every "$ref" into the reference's components replaced by its target.
json::Value resolve(const json::Value& schema, const json::Object& components, int depth = 0) {
    if (depth > 32) return schema;
    if (schema.is_array()) {
        json::Array out;
        for (const json::Value& v : schema.as_array()) out.push_back(resolve(v, components, depth + 1));
        return out;
    }
    if (!schema.is_object()) return schema;
    const json::Object& o = schema.as_object();
    if (auto ref = o.find("$ref"); ref != o.end() && ref->second.is_string()) {
        constexpr std::string_view kPrefix = "#/components/schemas/";
        std::string_view name = ref->second.as_string();
        if (name.starts_with(kPrefix)) {
            name.remove_prefix(kPrefix.size());
            const json::Value* schemas = components.contains("schemas")
                                             ? &components.find("schemas")->second
                                             : nullptr;
            if (schemas && schemas->is_object()) {
                if (const json::Value* target = schemas->find(name)) {
                    return resolve(*target, components, depth + 1);
                }
            }
        }
        return schema;
    }
    json::Object out;
    for (const auto& [k, v] : o) out.emplace(k, resolve(v, components, depth + 1));
    return out;
}

const json::Value* find_method(const json::Value& reference, std::string_view name) {
    const json::Value* methods = reference.find("methods");
    if (!methods || !methods->is_array()) return nullptr;
    for (const json::Value& m : methods->as_array()) {
        const json::Value* n = m.find("name");
        if (n && n->is_string() && n->as_string() == name) return &m;
    }
    return nullptr;
}

json::Value string_schema(std::string_view description) {
    return json::Object{{"type", "string"}, {"description", description}};
}

json::Value account_mode_schema() {
    return json::Object{
        {"type", "string"},
        {"enum", json::Array{"demo", "real", "unknown"}},
        {"description", "The account's trade mode: demo, or real (every non-demo account)."}};
}

// The output schema: the method's result with account_mode (and truncated for row lists).
json::Value output_schema(json::Value result, Kind kind) {
    if (!result.is_object()) return result;
    json::Object& o = result.as_object();
    json::Value& props = o["properties"];
    if (!props.is_object()) props = json::Object{};
    if (kind == kSessions) {
        // The mode is per entry: each session is its own account.
        json::Value& list = props["sessions"];
        if (json::Value* items = list.is_object() ? &list["items"] : nullptr; items && items->is_object()) {
            (*items)["properties"]["account_mode"] = account_mode_schema();
        }
        return result;
    }
    props["account_mode"] = account_mode_schema();
    json::Value& required = o["required"];
    if (!required.is_array()) required = json::Array{};
    required.as_array().push_back("account_mode");
    if (kind == kRows) {
        props["truncated"] = json::Object{
            {"type", "boolean"},
            {"description", "Present and true when the range held more rows than the cap."}};
    }
    return result;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    auto eq = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || eq(pattern[p], text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A result member that may be pre-written text (list answers), as a value.
json::Value& materialize(json::Value& v) {
    if (v.kind() == json::Value::Kind::Fragment) {
        if (auto parsed = json::parse(v.as_fragment().text)) v = std::move(*parsed);
    }
    return v;
}

std::string mode_of(const json::Value& account) {
    const json::Value* m = account.find("trade_mode");
    if (!m || !m->is_number()) return "unknown";
    // 0 is a demo account; contest and real accounts are both not demo.
    return m->to_double() == 0 ? "demo" : "real";
}

std::string error_text(const RpcError& e) {
    std::string t = e.message + " (error " + std::to_string(e.code) + ")";
    if (e.data) t += " " + json::to_string(*e.data);
    if (e.code == kInvalidParams &&
        (e.message.find(say_in<msg::word_session>(Lang::zh)) != std::string::npos ||
         e.message.find(say_in<msg::word_session>(Lang::en)) != std::string::npos)) {
        t += ". " + std::string(kSessionHint);
    }
    return t;
}

}  // namespace

std::vector<ToolMethods> tool_methods() {
    std::vector<ToolMethods> out;
    for (const ToolSpec& s : kTools) {
        ToolMethods t{s.name, {s.methods[0]}};
        if (!s.methods[1].empty()) t.methods.push_back(s.methods[1]);
        out.push_back(std::move(t));
    }
    return out;
}

std::expected<Tools, std::string> Tools::create(std::string_view reference_text, Dispatch dispatch,
                                                TradeSettings trade) {
    auto reference = json::parse(reference_text);
    if (!reference || !reference->is_object()) return std::unexpected("the method reference is not JSON");
    const json::Value* comp = reference->find("components");
    const json::Object empty;
    const json::Object& components = comp && comp->is_object() ? comp->as_object() : empty;

    Tools tools;
    tools.dispatch_ = std::move(dispatch);
    json::Array structured, plain;
    for (const ToolSpec& s : kTools) {
        Tool tool{std::string(s.name), {}, {}, s.kind};
        json::Object props;
        std::vector<std::string> required_all;
        json::Value result;
        bool first = true;
        for (std::string_view name : s.methods) {
            if (name.empty()) continue;
            const json::Value* m = find_method(*reference, name);
            if (!m) return std::unexpected("the method reference lacks " + std::string(name));
            tool.methods.emplace_back(name);
            std::vector<std::string> required;
            if (const json::Value* params = m->find("params"); params && params->is_array()) {
                for (const json::Value& p : params->as_array()) {
                    const json::Value* pn = p.find("name");
                    const json::Value* ps = p.find("schema");
                    if (!pn || !pn->is_string() || !ps) continue;
                    json::Value schema = resolve(*ps, components);
                    if (const json::Value* d = p.find("description"); d && schema.is_object() &&
                                                                      !schema.find("description")) {
                        schema["description"] = *d;
                    }
                    props.emplace(pn->as_string(), std::move(schema));
                    const json::Value* req = p.find("required");
                    if (req && req->is_bool() && req->as_bool()) required.push_back(pn->as_string());
                }
            }
            if (first) {
                required_all = required;
                if (const json::Value* r = m->find("result")) {
                    if (const json::Value* rs = r->find("schema")) result = resolve(*rs, components);
                }
            } else {
                // Required by every alternative only.
                std::erase_if(required_all, [&](const std::string& n) {
                    return std::find(required.begin(), required.end(), n) == required.end();
                });
            }
            first = false;
        }
        if (s.kind != kSessions) {
            props.emplace("session", string_schema("The session id; may be left out when only one session exists."));
        }
        if (s.kind == kSymbols) props.emplace("pattern", string_schema("Only symbols whose name matches (* any text, ? one character, any case)."));
        json::Array req;
        for (const std::string& r : required_all) req.push_back(r);
        json::Object input{{"type", "object"}, {"properties", std::move(props)}};
        if (!req.empty()) input.emplace("required", std::move(req));
        tool.input_schema = json::Value(std::move(input));

        json::Object annotations{{"readOnlyHint", true},
                                 {"destructiveHint", false},
                                 {"idempotentHint", true},
                                 {"openWorldHint", true}};
        json::Object entry{{"name", std::string(s.name)},
                           {"description", std::string(s.description)},
                           {"inputSchema", tool.input_schema},
                           {"annotations", std::move(annotations)}};
        plain.push_back(entry);
        entry.emplace("outputSchema", output_schema(std::move(result), s.kind));
        structured.push_back(std::move(entry));
        tools.tools_.push_back(std::move(tool));
    }
    const bool trading = trade.enabled();
    tools.trading_ = std::make_shared<Trading>(std::move(trade), tools.dispatch_);
    if (trading) {
        auto schema = [&](std::string_view name) {
            const json::Value* s = comp ? comp->find("schemas") : nullptr;
            const json::Value* v = s ? s->find(name) : nullptr;
            return v ? resolve(*v, components) : json::Value(json::Object{{"type", "object"}});
        };
        for (bool with_output : {true, false}) {
            json::Array entries = tools.trading_->list(schema("TradeRequest"), schema("CheckResult"),
                                                       schema("SendResult"), with_output);
            json::Array& into = with_output ? structured : plain;
            for (json::Value& e : entries) into.push_back(std::move(e));
        }
    }
    tools.list_structured_ = json::to_string(json::Object{{"tools", std::move(structured)}});
    tools.list_plain_ = json::to_string(json::Object{{"tools", std::move(plain)}});
    return tools;
}

std::string Tools::account_mode(const std::optional<std::string>& session) {
    const auto now = std::chrono::steady_clock::now();
    const std::string key = session.value_or("");
    {
        std::lock_guard lock(*mu_);
        if (auto it = modes_.find(key); it != modes_.end() && now - it->second.at < std::chrono::seconds(5)) {
            return it->second.mode;
        }
    }
    RpcResult a = dispatch_(session, "mt5.account_info", json::Object{});
    std::string mode = a ? mode_of(materialize(*a)) : "unknown";
    std::lock_guard lock(*mu_);
    if (modes_.size() > 1024) modes_.clear();
    modes_[key] = Mode{mode, now};
    return mode;
}

json::Value Tools::run(const Tool& tool, const std::optional<std::string>& session,
                       json::Object& args, bool& failed, std::string& text) {
    auto refuse = [&](std::string why) {
        failed = true;
        text = std::move(why);
        return json::Value();
    };
    const json::Object& props = tool.input_schema.find("properties")->as_object();
    for (const auto& [name, value] : args) {
        if (!props.contains(name)) {
            std::string known;
            for (const auto& [k, v] : props) known += (known.empty() ? "" : ", ") + k;
            return refuse("Unknown argument `" + name + "`: " + tool.name + " takes " +
                          (known.empty() ? std::string("none") : known) + ".");
        }
    }
    std::string pattern;
    if (auto it = args.find("pattern"); it != args.end()) {
        if (!it->second.is_string()) return refuse("`pattern` must be a string such as \"EUR*\".");
        pattern = it->second.as_string();
        args.erase(it);
    }
    std::string method = tool.methods[0];
    if (tool.kind == kRows) {
        const ToolSpec& spec = *std::find_if(kTools.begin(), kTools.end(),
                                             [&](const ToolSpec& s) { return s.name == tool.name; });
        if (args.contains(spec.range_arg) && tool.methods.size() > 1) {
            method = tool.methods[1];
            if (args.contains("count")) {
                return refuse("Give either `count` or `" + std::string(spec.range_arg) +
                              "` (a time range), not both.");
            }
        }
        if (auto c = args.find("count"); c != args.end() && c->second.is_number() &&
                                          c->second.to_double() > static_cast<double>(kMaxRows)) {
            return refuse("`count` is capped at " + std::to_string(kMaxRows) +
                          ": ask for at most that many and page by time.");
        }
    }

    RpcResult r = dispatch_(session, method, json::Value(args));
    if (!r) return refuse(error_text(r.error()));
    json::Value& out = materialize(*r);
    if (!out.is_object()) return refuse("The method answered no object.");

    if (tool.kind == kSymbols && !pattern.empty()) {
        json::Value& list = materialize(out["symbols"]);
        if (list.is_array()) {
            std::erase_if(list.as_array(), [&](const json::Value& s) {
                const json::Value* n = s.find("symbol");
                return !n || !n->is_string() || !glob_match(pattern, n->as_string());
            });
        }
    }
    if (tool.kind == kRows) {
        for (auto& [key, list] : out.as_object()) {
            json::Value& l = materialize(list);
            if (l.is_array() && l.as_array().size() > kMaxRows) {
                l.as_array().resize(kMaxRows);
                out["truncated"] = true;
                break;
            }
        }
    }
    if (tool.kind == kJournal) {
        std::string id = session.value_or("");
        if (id.empty()) {
            // The only session's id, as the other tools find it.
            RpcResult s = dispatch_(std::nullopt, "bridge.sessions", json::Object{});
            json::Value* list = s ? &materialize((*s)["sessions"]) : nullptr;
            if (!list || !list->is_array() || list->as_array().size() != 1) {
                return refuse(std::string(kSessionHint));
            }
            const json::Value* i = list->as_array()[0].find("id");
            if (i && i->is_string()) id = i->as_string();
        }
        json::Value& logs = materialize(out["logs"]);
        if (logs.is_array()) {
            std::erase_if(logs.as_array(), [&](const json::Value& e) {
                const json::Value* i = e.find("id");
                return !i || !i->is_string() || i->as_string() != id;
            });
        }
    }
    if (tool.kind == kSessions) {
        json::Value& list = materialize(out["sessions"]);
        if (list.is_array()) {
            for (json::Value& e : list.as_array()) {
                const json::Value* i = e.find("id");
                std::optional<std::string> id;
                if (i && i->is_string()) id = i->as_string();
                bool connected = false;
                if (const json::Value* c = e.find("connected"); c && c->is_bool()) connected = c->as_bool();
                e["account_mode"] = id && connected ? account_mode(id) : std::string("unknown");
            }
        }
    } else {
        out["account_mode"] = account_mode(session);
    }
    text = json::to_string(out);
    return std::move(out);
}

RpcResult Tools::call(const json::Value& params, bool structured) {
    const json::Value* name = params.find("name");
    if (!name || !name->is_string()) return std::unexpected(rpc_error(kInvalidParams, "tools/call needs `name`"));
    auto tool = std::find_if(tools_.begin(), tools_.end(),
                             [&](const Tool& t) { return t.name == name->as_string(); });
    if (tool == tools_.end() && Trading::is_trading_tool(name->as_string())) {
        json::Object args;
        if (const json::Value* a = params.find("arguments"); a && a->is_object()) args = a->as_object();
        return trading_->call(name->as_string(), std::move(args), structured);
    }
    if (tool == tools_.end()) {
        return std::unexpected(rpc_error(kInvalidParams, "Unknown tool: " + name->as_string()));
    }
    json::Object args;
    if (const json::Value* a = params.find("arguments"); a && !a->is_null()) {
        if (!a->is_object()) return std::unexpected(rpc_error(kInvalidParams, "`arguments` must be an object"));
        args = a->as_object();
    }
    bool failed = false;
    std::string text;
    std::optional<std::string> session;
    json::Value out;
    if (auto s = args.find("session"); s != args.end()) {
        if (s->second.is_string()) {
            session = s->second.as_string();
            args.erase(s);
        } else {
            failed = true;
            text = "`session` must be a string (the `sessions` tool lists the ids).";
        }
    }
    if (!failed) out = run(*tool, session, args, failed, text);
    json::Object result{{"content", json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}}}};
    if (failed) {
        result.emplace("isError", true);
    } else if (structured) {
        result.emplace("structuredContent", std::move(out));
    }
    return json::Value(std::move(result));
}

}  // namespace vg::mcp
