// The only translation unit that sees Boost.Beast and Asio.
#include "main/endpoint.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "main/http_guard.h"
#include "main/rpc.h"
#include "platform/platform.h"

namespace vg {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr size_t kFirstRead = 4096;
constexpr size_t kWritePiece = size_t{1} << 20;
// After a refusal the rest of the request is read and dropped for a short while, so that the
// close does not reset the connection before the client has read the answer.
constexpr size_t kLingerBytes = size_t{1} << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

std::string_view reason(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

// The status line and fields of an answer; the body is sent from its own buffer.
std::string response_head(unsigned status, size_t length, bool json, bool keep_alive,
                          unsigned version) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " ";
    h += reason(status);
    h += "\r\n";
    if (json) h += "Content-Type: application/json; charset=utf-8\r\n";
    if (status == 401) h += "WWW-Authenticate: Bearer\r\n";
    h += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!keep_alive) {
        h += "Connection: close\r\n";
    } else if (version == 10) {
        h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    return h;
}

std::string_view view(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Malformed HTTP (as opposed to a connection that ended or timed out).
bool is_malformed(const error_code& ec) {
    if (ec.category() != make_error_code(http::error::bad_method).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::short_read;
}

std::string os_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return platform::os_error_text(platform::OsError{static_cast<uint32_t>(ec.value()), {}});
    }
    return ec.message();
}

struct Connection;

// State shared by the acceptor and every connection thread; lives as long as the last of them.
struct Shared {
    EndpointOptions options;
    PostHandler handler;

    std::mutex mu;
    std::condition_variable all_closed;
    // Guarded by mu:
    size_t open = 0;
    bool stopping = false;
    std::unordered_set<Connection*> live;
};

// One connection, served on its own thread with its own io_context. Each step starts one
// asynchronous operation (so that the stream's time limit applies) and runs the context until
// it has completed.
struct Connection {
    Connection(std::shared_ptr<Shared> s, std::shared_ptr<asio::io_context> c, tcp::socket sock)
        : shared(std::move(s)), ioc(std::move(c)), stream(std::move(sock)) {}

    struct Outcome {
        error_code ec;
        size_t bytes = 0;
    };

    template <typename Start>
    Outcome run(Start&& start) {
        Outcome out{asio::error::operation_aborted, 0};
        bool done = false;
        start([&out, &done](error_code ec, size_t n) {
            out = Outcome{ec, n};
            done = true;
        });
        ioc->restart();
        ioc->run();
        if (!done) out.ec = asio::error::operation_aborted;
        return out;
    }

    // Sends `head` and `body`. The time limit applies to each piece of at most kWritePiece
    // bytes, so a large answer to a client that keeps reading is never cut short.
    bool write(std::string_view head, std::string_view body) {
        while (true) {
            std::string_view piece = body.substr(0, kWritePiece);
            body.remove_prefix(piece.size());
            stream.expires_after(shared->options.write_timeout);
            std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                      asio::buffer(piece.data(), piece.size())};
            auto r = run([&](auto h) { asio::async_write(stream, buffers, std::move(h)); });
            if (r.ec) return false;
            if (body.empty()) return true;
            head = {};
        }
    }

    void linger_close() {
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(kLingerTime);
        std::array<char, 16384> sink;
        size_t total = 0;
        while (total < kLingerBytes) {
            auto r = run([&](auto h) { stream.async_read_some(asio::buffer(sink), std::move(h)); });
            if (r.ec) break;
            total += r.bytes;
        }
    }

    void refuse(const Refusal& r) {
        platform::write_stderr_line(r.log_line);
        std::string body = error_envelope(r.error);
        if (write(response_head(r.status, body.size(), true, false, 11), body)) linger_close();
    }

    // Serves requests until the connection ends, fails, times out or is refused.
    void serve();

    std::shared_ptr<Shared> shared;
    std::shared_ptr<asio::io_context> ioc;  // outlives `stream`
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
};

void Connection::serve() {
    const EndpointOptions& opt = shared->options;
    while (true) {
        if (buffer.size() == 0) {
            stream.expires_after(opt.idle_timeout);
            auto r = run(
                [&](auto h) { stream.async_read_some(buffer.prepare(kFirstRead), std::move(h)); });
            if (r.ec) return;
            buffer.commit(r.bytes);
        }
        // From its first byte on, the whole request must arrive within request_timeout.
        const auto deadline = std::chrono::steady_clock::now() + opt.request_timeout;
        stream.expires_at(deadline);

        http::request_parser<http::empty_body> head;
        head.header_limit(static_cast<std::uint32_t>(opt.max_header));
        // The announced length is checked after the caller. (Not boost::none: Beast 1.74 then
        // refuses every Content-Length.)
        head.body_limit(std::numeric_limits<std::uint64_t>::max());
        auto r = run([&](auto h) { http::async_read_header(stream, buffer, head, std::move(h)); });
        if (r.ec == http::error::header_limit) return refuse(header_too_large(opt.max_header));
        if (is_malformed(r.ec)) return refuse(bad_http_request(r.ec.message()));
        if (r.ec) return;

        CallerHeaders fields;
        for (const auto& f : head.get()) {
            switch (f.name()) {
                case http::field::host:
                    fields.host.push_back(view(f.value()));
                    break;
                case http::field::origin:
                    fields.origin.push_back(view(f.value()));
                    break;
                case http::field::authorization:
                    fields.authorization.push_back(view(f.value()));
                    break;
                default:
                    break;
            }
        }
        if (auto refused = check_caller(fields, opt.security)) return refuse(*refused);
        if (auto length = head.content_length(); length && *length > opt.max_body) {
            return refuse(body_too_large(*length, opt.max_body));
        }
        if (head.get().version() >= 11 &&
            beast::iequals(head.get()[http::field::expect], "100-continue")) {
            if (!write("HTTP/1.1 100 Continue\r\n\r\n", {})) return;
            stream.expires_at(deadline);
        }

        http::request_parser<http::string_body> full(std::move(head));
        full.body_limit(opt.max_body);
        r = run([&](auto h) { http::async_read(stream, buffer, full, std::move(h)); });
        if (r.ec == http::error::body_limit)
            return refuse(body_too_large(std::nullopt, opt.max_body));
        if (is_malformed(r.ec)) return refuse(bad_http_request(r.ec.message()));
        if (r.ec) return;

        http::request<http::string_body> request = full.release();
        const bool keep_alive = request.keep_alive();
        const bool head_only = request.method() == http::verb::head;
        unsigned status = 200;
        bool json = true;
        std::string body;
        try {
            switch (request.method()) {
                case http::verb::get:
                    body = identity_json();
                    break;
                case http::verb::post: {
                    std::string_view text = request.body();
                    if (!platform::is_valid_utf8(text)) text = {};
                    body = shared->handler(view(request.target()), text);
                    break;
                }
                default:
                    body = error_envelope(rpc_error(kMethodNotFound, "方法不存在"));
                    break;
            }
        } catch (...) {
            // The caller gets a bare 500; the connection and the service go on.
            status = 500;
            json = false;
            body.clear();
        }
        request.body().clear();
        request.body().shrink_to_fit();

        std::string head_text =
            response_head(status, body.size(), json, keep_alive, request.version());
        if (!write(head_text, head_only ? std::string_view() : std::string_view(body))) return;
        if (!keep_alive) {
            error_code ec;
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
    }
}

// The body of a connection thread. `c` holds the only long-lived references to the connection's
// io_context, which it releases after its stream: every socket object (moved-from ones too) must
// go before the context it belongs to.
void connection_main(std::shared_ptr<Connection> c) {
    std::shared_ptr<Shared> shared = c->shared;
    try {
        bool serving = false;
        {
            std::lock_guard lock(shared->mu);
            serving = !shared->stopping;
            if (serving) shared->live.insert(c.get());
        }
        if (serving) {
            try {
                c->serve();
            } catch (...) {
            }
            std::lock_guard lock(shared->mu);
            shared->live.erase(c.get());
        }
        error_code ec;
        c->stream.socket().close(ec);
    } catch (...) {
    }
    // Handlers that stop() may have posted for this connection die with its context.
    c.reset();
    {
        std::lock_guard lock(shared->mu);
        --shared->open;
    }
    shared->all_closed.notify_all();
}

}  // namespace

struct HttpEndpoint::Impl {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retry{ioc};
    uint16_t port = 0;

    void accept_next() {
        auto conn_ioc = std::make_shared<asio::io_context>(1);
        asio::io_context& target = *conn_ioc;
        // The handler keeps the context alive until the accepted (or moved-from) socket is gone.
        acceptor.async_accept(target, [this, conn_ioc](error_code ec, tcp::socket socket) {
            on_accept(ec, conn_ioc, socket);
        });
    }

    void on_accept(error_code ec, const std::shared_ptr<asio::io_context>& conn_ioc,
                   tcp::socket& socket) {
        if (!acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly instead of spinning.
            retry.expires_after(kAcceptRetry);
            retry.async_wait([this](error_code e) {
                if (!e && acceptor.is_open()) accept_next();
            });
            return;
        }
        const size_t limit = shared->options.security.max_connections;
        size_t open = 0;
        {
            std::lock_guard lock(shared->mu);
            open = shared->open;
            if (open < limit) ++shared->open;
        }
        if (open >= limit) {
            refuse_over_capacity(socket, open, limit);
        } else {
            try {
                auto c = std::make_shared<Connection>(shared, conn_ioc, std::move(socket));
                std::thread(connection_main, std::move(c)).detach();
            } catch (const std::system_error&) {
                // No thread for this connection: it is closed unanswered, the service goes on.
                {
                    std::lock_guard lock(shared->mu);
                    --shared->open;
                }
                shared->all_closed.notify_all();
            }
        }
        accept_next();
    }

    // Answers 503 on the accepting thread without blocking it: the socket is switched to
    // non-blocking mode and only what is already there is read.
    void refuse_over_capacity(tcp::socket& socket, size_t open, size_t limit) {
        Refusal r = over_capacity(open, limit);
        platform::write_stderr_line(r.log_line);
        std::string text = error_envelope(r.error);
        text.insert(0, response_head(r.status, text.size(), true, false, 11));
        error_code ec;
        socket.non_blocking(true, ec);
        std::array<char, 8192> sink;
        for (int i = 0; i < 8 && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
        socket.write_some(asio::buffer(text), ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
        socket.close(ec);
    }
};

HttpEndpoint::HttpEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpEndpoint::~HttpEndpoint() = default;

std::expected<std::unique_ptr<HttpEndpoint>, std::string> HttpEndpoint::bind(
    uint16_t port, EndpointOptions options, PostHandler handler) {
    auto impl = std::make_unique<Impl>();
    impl->shared->options = std::move(options);
    impl->shared->handler = std::move(handler);

    const tcp::endpoint where(asio::ip::address_v4::loopback(), port);
    error_code ec;
    impl->acceptor.open(where.protocol(), ec);
    if (ec) return std::unexpected(os_text(ec));
#ifndef _WIN32
    // Lets a restarted service bind while old connections linger in TIME_WAIT. Not on Windows,
    // where the option would let a second process bind the same port.
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    impl->acceptor.bind(where, ec);
    if (ec) return std::unexpected(os_text(ec));
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(os_text(ec));
    impl->port = impl->acceptor.local_endpoint(ec).port();
    return std::unique_ptr<HttpEndpoint>(new HttpEndpoint(std::move(impl)));
}

uint16_t HttpEndpoint::port() const { return impl_->port; }

void HttpEndpoint::serve() {
    impl_->accept_next();
    impl_->ioc.run();
}

void HttpEndpoint::stop() {
    Impl* impl = impl_.get();
    asio::post(impl->ioc, [impl] {
        error_code ec;
        impl->acceptor.close(ec);
        impl->retry.cancel();
    });
    std::unique_lock lock(impl->shared->mu);
    impl->shared->stopping = true;
    for (Connection* c : impl->shared->live) {
        // Runs on the connection's own thread, inside its next or current step.
        asio::post(*c->ioc, [c] {
            error_code ec;
            c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            c->stream.close();
        });
    }
    impl->shared->all_closed.wait_for(lock, kStopWait, [impl] { return impl->shared->open == 0; });
}

size_t HttpEndpoint::open_connections() const {
    std::lock_guard lock(impl_->shared->mu);
    return impl_->shared->open;
}

}  // namespace vg
