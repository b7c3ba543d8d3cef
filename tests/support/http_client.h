// A small HTTP/1.1 client for tests: raw requests on one connection (keep-alive sequences,
// malformed or partial requests), responses parsed with every header kept in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vg::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    Headers headers;  // as received
    std::string body;

    // Every value of the header `name` (any letter case), in order.
    std::vector<std::string> values(std::string_view name) const;
    // The first value, "" when absent.
    std::string header(std::string_view name) const;
};

// A port on 127.0.0.1 that was free at the time of the call.
uint16_t free_port();

// Keeps a port of 127.0.0.1 bound and listening (without address reuse) while it lives.
class PortBlocker {
  public:
    PortBlocker();
    ~PortBlocker();
    uint16_t port() const { return port_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

// One client connection to 127.0.0.1:port. Every wait is bounded by the given timeout.
class HttpConnection {
  public:
    HttpConnection();
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connect(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends the bytes as they are.
    bool send(std::string_view raw, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads one response (an interim 100 Continue is returned as a response of its own).
    // `no_body`: the answer to a HEAD request. nullopt on close, error or timeout.
    std::optional<HttpResponse> read_response(
        std::chrono::milliseconds timeout = std::chrono::seconds(20), bool no_body = false);
    // A body that keeps coming (an event stream, after read_response with `no_body`): the text
    // up to and including the next `marker`. nullopt on close, error or timeout.
    std::optional<std::string> read_until(std::string_view marker,
                                          std::chrono::milliseconds timeout);
    // True when the peer closes the connection (or resets it) within `timeout`; data that
    // arrives meanwhile is dropped.
    bool wait_closed(std::chrono::milliseconds timeout);
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "METHOD target HTTP/1.1" with Host: 127.0.0.1, the extra headers, Content-Length and the body.
std::string make_request(std::string_view method, std::string_view target, std::string_view body,
                         const Headers& extra = {});

// One request on a fresh connection.
std::optional<HttpResponse> http_request(uint16_t port, std::string_view method,
                                         std::string_view target, std::string_view body = {},
                                         const Headers& extra = {});
// POST of a JSON-RPC body.
std::optional<HttpResponse> post_rpc(uint16_t port, std::string_view body,
                                     std::string_view target = "/");

}  // namespace vg::test
