// The Model Context Protocol's Streamable HTTP transport on the service's /mcp path: POST carries
// JSON-RPC messages (answered as JSON, or as one server-sent event when the client accepts only
// that), initialize opens a session named by Mcp-Session-Id, DELETE ends one, and GET is answered
// 405 (the server sends nothing unasked). The caller checks (Host, Origin, token) have passed
// before a request gets here.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "main/http/endpoint.h"
#include "main/mcp/tools.h"

namespace vg::mcp {

inline constexpr std::string_view kLatestVersion = "2025-06-18";
inline constexpr std::string_view kOlderVersion = "2025-03-26";

class Server {
  public:
    explicit Server(Tools tools) : tools_(std::move(tools)) {}

    McpAnswer handle(const McpRequest& request);

  private:
    McpAnswer post(const McpRequest& request);
    // One message's answer, or nothing for a notification or a response.
    std::optional<json::Value> message(json::Value& msg, std::string& session, bool& fresh,
                                       bool has_session);

    Tools tools_;
    std::mutex mu_;
    struct Session {
        std::string version;
        std::chrono::steady_clock::time_point used;
    };
    std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace vg::mcp
