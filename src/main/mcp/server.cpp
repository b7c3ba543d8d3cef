#include "main/mcp/server.h"

#include <cstdio>
#include <random>
#include <utility>

#include "core/version.h"

namespace vg::mcp {

namespace {

// Sessions kept at most; past it the one used longest ago goes.
constexpr size_t kMaxSessions = 1024;

json::Value error_object(int64_t code, std::string message) {
    return json::Object{{"code", code}, {"message", std::move(message)}};
}

json::Value response(json::Value id, json::Value result) {
    return json::Object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

json::Value error_response(json::Value id, int64_t code, std::string message) {
    return json::Object{
        {"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", error_object(code, std::move(message))}};
}

McpAnswer json_answer(unsigned status, const json::Value& body) {
    return McpAnswer{status, "application/json; charset=utf-8", {}, json::to_string(body)};
}

bool accepts(std::string_view accept, std::string_view type) {
    return accept.find(type) != std::string_view::npos;
}

std::string new_session_id() {
    std::random_device rd;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(rd()));
        id += part;
    }
    return id;
}

bool known_version(std::string_view v) { return v == kLatestVersion || v == kOlderVersion; }

}  // namespace

McpAnswer Server::handle(const McpRequest& r) {
    if (r.method == "POST") return post(r);
    if (r.method == "DELETE") {
        if (r.session_id.empty()) {
            return json_answer(400, error_response(nullptr, -32600, "Bad Request: no Mcp-Session-Id"));
        }
        std::lock_guard lock(mu_);
        auto it = sessions_.find(r.session_id);
        if (it == sessions_.end()) {
            return json_answer(404, error_response(nullptr, -32001, "Session not found"));
        }
        sessions_.erase(it);
        return McpAnswer{200, {}, {}, {}};
    }
    // GET would open a stream for messages the server sends unasked; it sends none.
    McpAnswer a = json_answer(405, error_response(nullptr, -32000, "Method not allowed: use POST"));
    a.fields = "Allow: POST, DELETE\r\n";
    return a;
}

McpAnswer Server::post(const McpRequest& r) {
    if (!r.protocol_version.empty() && !known_version(r.protocol_version)) {
        return json_answer(400, error_response(nullptr, -32600,
                                               "Bad Request: unsupported MCP-Protocol-Version " +
                                                   std::string(r.protocol_version)));
    }
    auto parsed = json::parse(r.body);
    if (!parsed) {
        return json_answer(400, error_response(nullptr, -32700, "Parse error: " + parsed.error().to_string()));
    }
    const bool batch = parsed->is_array();
    json::Array messages;
    if (batch) {
        messages = std::move(parsed->as_array());
    } else {
        messages.push_back(std::move(*parsed));
    }
    if (messages.empty()) return json_answer(400, error_response(nullptr, -32600, "Invalid Request"));

    bool init = false;
    for (const json::Value& m : messages) {
        const json::Value* method = m.find("method");
        if (m.is_object() && method && method->is_string() && method->as_string() == "initialize") init = true;
    }
    std::string session(r.session_id);
    bool structured = true;
    if (!init) {
        if (session.empty()) {
            return json_answer(400, error_response(nullptr, -32600,
                                                   "Bad Request: no Mcp-Session-Id (send initialize first)"));
        }
        std::lock_guard lock(mu_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) {
            return json_answer(404, error_response(nullptr, -32001, "Session not found: initialize again"));
        }
        it->second.used = std::chrono::steady_clock::now();
        structured = it->second.version != kOlderVersion;
    }

    std::string fields;
    json::Array answers;
    for (json::Value& m : messages) {
        if (!m.is_object()) {
            answers.push_back(error_response(nullptr, -32600, "Invalid Request"));
            continue;
        }
        const json::Value* method = m.find("method");
        const json::Value* id_member = m.find("id");
        if (!method) {
            // A response to a request the server never sends, or nothing valid.
            if (!m.find("result") && !m.find("error")) {
                answers.push_back(error_response(nullptr, -32600, "Invalid Request"));
            }
            continue;
        }
        if (!id_member) continue;  // a notification (notifications/initialized and the like)
        json::Value id = *id_member;
        if (!method->is_string()) {
            answers.push_back(error_response(std::move(id), -32600, "Invalid Request"));
            continue;
        }
        const std::string& name = method->as_string();
        json::Value params = json::Object{};
        if (const json::Value* p = m.find("params"); p && p->is_object()) params = *p;

        if (name == "initialize") {
            std::string version(kLatestVersion);
            if (const json::Value* v = params.find("protocolVersion"); v && v->is_string() && known_version(v->as_string())) {
                version = v->as_string();
            }
            std::string sid = new_session_id();
            {
                std::lock_guard lock(mu_);
                if (sessions_.size() >= kMaxSessions) {
                    auto oldest = sessions_.begin();
                    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                        if (it->second.used < oldest->second.used) oldest = it;
                    }
                    sessions_.erase(oldest);
                }
                sessions_[sid] = Session{version, std::chrono::steady_clock::now()};
            }
            fields = "Mcp-Session-Id: " + sid + "\r\n";
            json::Object result{
                {"protocolVersion", version},
                {"capabilities", json::Object{{"tools", json::Object{{"listChanged", false}}}}},
                {"serverInfo", json::Object{{"name", "vardlen-gate"}, {"version", std::string(kVersion)}}},
                {"instructions",
                 "MetaTrader 5 terminals supervised by vardlen-gate. Every answer states account_mode "
                 "(demo or real). Call `sessions` first when more than one session may exist."}};
            answers.push_back(response(std::move(id), std::move(result)));
        } else if (name == "ping") {
            answers.push_back(response(std::move(id), json::Object{}));
        } else if (name == "tools/list") {
            answers.push_back(response(std::move(id), json::Fragment{tools_.list_text(structured)}));
        } else if (name == "tools/call") {
            RpcResult result = tools_.call(params, structured);
            if (result) {
                answers.push_back(response(std::move(id), std::move(*result)));
            } else {
                answers.push_back(error_response(std::move(id), result.error().code, result.error().message));
            }
        } else {
            answers.push_back(error_response(std::move(id), -32601, "Method not found: " + name));
        }
    }
    if (answers.empty()) return McpAnswer{202, {}, fields, {}};
    std::string body = batch ? json::to_string(json::Value(std::move(answers)))
                             : json::to_string(answers.front());
    // A client that takes only an event stream gets the answer as its one event.
    if (!accepts(r.accept, "application/json") && !accepts(r.accept, "*/*") &&
        accepts(r.accept, "text/event-stream")) {
        return McpAnswer{200, "text/event-stream", fields + "Cache-Control: no-cache\r\n",
                         "event: message\ndata: " + body + "\n\n"};
    }
    return McpAnswer{200, "application/json; charset=utf-8", fields, std::move(body)};
}

}  // namespace vg::mcp
