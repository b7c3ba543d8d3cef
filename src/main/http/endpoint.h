// The HTTP/1.1 endpoint on 127.0.0.1: connections served asynchronously (an idle or slow one holds
// no thread), each POST handler run on a thread of its own while at least one other thread stays
// free for everybody else, the requests of a connection served in order (keep-alive).
//
// Per request: the header is read (at most max_header bytes), the caller is checked (Host,
// Origin, token; see http_guard.h), an announced body over max_body is refused before it is
// read, "Expect: 100-continue" is answered, then the body is read. GET answers the service
// identity, POST the PostHandler's text (or typed_post_handler's answer), any other method the -32601 envelope; every request to
// the MCP path but a CORS preflight goes to the McpHandler instead, when there is one. Answers carry
// status 200 and one Content-Type "application/json; charset=utf-8"; a PostHandler that throws
// gives status 500 with an empty body, and the connection goes on.
//
// Time limits: a connection idle for idle_timeout between requests, or not delivering a complete
// request within request_timeout of its first byte, is closed; so is one that does not take a
// piece (1 MiB) of an answer within write_timeout. Refusals close the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "main/http/event_stream.h"

namespace vg {

// A request to the MCP path ("/mcp", with or without a query): its method, the header fields the
// Streamable HTTP transport reads (empty when absent) and the body (valid UTF-8, else empty).
struct McpRequest {
    std::string_view method;  // "POST", "GET", "DELETE", ...
    std::string_view session_id;        // Mcp-Session-Id
    std::string_view protocol_version;  // MCP-Protocol-Version
    std::string_view accept;            // every Accept field, joined
    std::string_view body;
};

// The answer to an McpRequest: status, Content-Type (empty: none), more header fields (each
// ending in CRLF) and the body.
struct McpAnswer {
    unsigned status = 200;
    std::string content_type;
    std::string fields;
    std::string body;
};

// Runs on a handler thread after the caller checks; may block and may throw.
using McpHandler = std::function<McpAnswer(const McpRequest&)>;

// A POST answer sent as it is made, for answers too large to hold whole. An HTTP/1.1 request gets
// it with "Transfer-Encoding: chunked", each piece a chunk sent as soon as the connection takes
// it; an HTTP/1.0 request gets the pieces collected and sent whole, with Content-Length.
// Used by one thread at a time: the handler's, or a helper it waits for.
class BodyWriter {
  public:
    virtual ~BodyWriter() = default;
    // Starts the answer: status 200, this Content-Type. Once, before the first piece.
    virtual void start(std::string_view content_type) = 0;
    // Sends `piece` and hands it back empty (perhaps another buffer). Waits while the piece
    // before it is still being sent, so that at most two are held. False once the client is
    // gone or did not take a piece within write_timeout (nothing more can be sent).
    virtual bool write(std::string& piece) = 0;
    // Whether any byte of the answer has gone to the client.
    virtual bool sent_any() const = 0;
    // Drops an answer started but not sent yet (!sent_any()): the handler answers whole instead.
    virtual void discard() = 0;
    // The answer is complete. One started, sent in part and not finished when the handler returns
    // (or throws) is cut: the connection closes without the final chunk, so that every HTTP
    // client sees the body broken, and the endpoint counts it (cut_answers()).
    virtual void finish() = 0;
};

// Answers one POST (the request target, the body (valid UTF-8, else empty) and every Accept
// field, joined): either whole, as the HttpAnswer returned, or streamed on `out` (then what it
// returns is not used). May throw.
using StreamingPostHandler = std::function<HttpAnswer(
    std::string_view target, std::string_view body, std::string_view accept, BodyWriter& out)>;

struct EndpointOptions {
    SecuritySettings security;
    // The address bound (is_listen_address); past loopback the caller has made sure of a token.
    std::string listen_address = "127.0.0.1";
    size_t max_body = size_t{1} << 20;  // 1 MiB
    size_t max_header = 8 * 1024;       // request line and fields
    std::chrono::milliseconds request_timeout{30'000};
    std::chrono::milliseconds idle_timeout{120'000};
    std::chrono::milliseconds write_timeout{30'000};
    // Starts one more thread running `body` (detached). Empty: std::thread. It may throw
    // std::system_error when no thread can be had; tests stage that here.
    std::function<void(std::function<void()> body)> start_thread;
    // GETs whose Accept header includes "text/event-stream" are given to it (after the caller
    // checks, like every request); empty: every GET answers the identity. A stream is sent with
    // "Content-Type: text/event-stream" and no length, a comment line every `heartbeat` while
    // nothing else is sent, and is closed when its client takes no text for `stall_timeout`
    // or the stream ends.
    StreamHandler stream_handler;
    // Every other GET (after the caller checks); empty, or nothing returned: the identity.
    GetHandler get_handler;
    // Every request to the MCP path, whatever its method; empty: the path is served like any other.
    McpHandler mcp_handler;
    std::chrono::milliseconds heartbeat{15'000};
    std::chrono::milliseconds stall_timeout{120'000};
    // POSTs whose Accept header lists `typed_post_accept` (say "application/x-npy") are given to
    // typed_post_handler instead of the PostHandler, and its answer is sent with its own status
    // and type. Empty: every POST goes to the PostHandler.
    std::string typed_post_accept;
    std::function<HttpAnswer(std::string_view target, std::string_view body)> typed_post_handler;
    // When set, every POST goes to it instead of the PostHandler and typed_post_handler.
    StreamingPostHandler streaming_post_handler;
    // How long stop() waits for the open connections to go.
    std::chrono::milliseconds stop_wait{10'000};
    // After an answer on a keep-alive connection, the thread that sent it waits this long for
    // the next request before it hands the connection back to the io_context: a caller in a loop
    // sends its next request at once, and with Asio's reactor (epoll) every hand-back costs a
    // wake-up of another thread on the way to each request. Zero: never. Windows: zero, a
    // completion port gives each request straight to a waiting thread.
#ifdef _WIN32
    std::chrono::milliseconds next_request_wait{0};
#else
    std::chrono::milliseconds next_request_wait{1};
#endif
};

// Answers one POST: the request target and the body (valid UTF-8, else empty). May throw.
using PostHandler = std::function<std::string(std::string_view target, std::string_view body)>;

// An IPv4 or IPv6 address in its text form ("0.0.0.0", "::1"), as listen_address takes it.
bool is_listen_address(std::string_view text);

class HttpEndpoint {
  public:
    // Binds and listens on options.listen_address:`port` (0: any free port). The error is the
    // OS's text.
    static std::expected<std::unique_ptr<HttpEndpoint>, std::string> bind(uint16_t port,
                                                                          EndpointOptions options,
                                                                          PostHandler handler);
    ~HttpEndpoint();
    HttpEndpoint(const HttpEndpoint&) = delete;
    HttpEndpoint& operator=(const HttpEndpoint&) = delete;

    // The port actually bound.
    uint16_t port() const;
    // Serves connections on the calling thread, and on more threads while handlers are running,
    // until stop().
    void serve();
    // From any thread: stops accepting, closes every open connection and waits (a bounded time)
    // until they are gone; one whose handler is running closes unanswered when the handler is
    // done. serve() then returns. The endpoint may be destroyed once stop() has returned, also
    // while serve() still waits for such a handler: what is left ends on its own.
    void stop();
    // Connections currently open.
    size_t open_connections() const;
    // Requests refused by the caller checks (Host, Origin, token) since the start.
    uint64_t refused_callers() const;
    // Streamed answers cut short after their first byte was sent, since the start.
    uint64_t cut_answers() const;
    // The state shared by the endpoint, its connections and its threads; it must be gone once the
    // endpoint is destroyed after serve() has returned (tests).
    std::weak_ptr<const void> shared_state() const;

    struct Impl;

  private:
    explicit HttpEndpoint(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace vg
