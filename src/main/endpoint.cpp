// The only translation unit that sees Boost.Beast and Asio.
//
// All socket I/O runs on one thread (the caller of serve()) with one io_context: reading
// requests, the caller checks, refusals and writing answers. Only the POST handler, which may
// block for as long as a terminal takes to answer, runs on a worker thread. A connection holds
// no thread while it is idle or still sending its request, so thousands of idle or slow
// connections cost memory only, and a normal call is not queued behind them.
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
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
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
// A worker thread without a task for this long ends; a busy service keeps its threads.
constexpr auto kWorkerLinger = std::chrono::seconds(5);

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

// Threads for the POST handler: an idle thread takes the next task, and a new thread is started
// when none is idle, so a handler that blocks never delays another. Threads end after
// kWorkerLinger without work. Each thread holds the pool, so the pool outlives the endpoint
// while a handler is still running.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
  public:
    void run(std::function<void()> task) {
        std::unique_lock lock(mu_);
        tasks_.push_back(std::move(task));
        if (idle_ >= tasks_.size()) {
            cv_.notify_one();
            return;
        }
        try {
            std::thread(&WorkerPool::loop, shared_from_this()).detach();
            ++threads_;
        } catch (const std::system_error&) {
            // No new thread: a running one takes the task when it is free. With none at all the
            // task is dropped, which closes its connection unanswered; the service goes on.
            if (threads_ == 0) {
                std::function<void()> dropped = std::move(tasks_.back());
                tasks_.pop_back();
                lock.unlock();
            }
        }
    }

    // Idle threads end now; busy ones when their task is done.
    void shutdown() {
        std::lock_guard lock(mu_);
        quitting_ = true;
        cv_.notify_all();
    }

  private:
    static void loop(std::shared_ptr<WorkerPool> self) { self->work(); }

    void work() {
        std::unique_lock lock(mu_);
        while (true) {
            ++idle_;
            cv_.wait_for(lock, kWorkerLinger, [this] { return !tasks_.empty() || quitting_; });
            --idle_;
            if (tasks_.empty()) break;
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
            }
            task = nullptr;  // what the task holds is released outside the lock
            lock.lock();
        }
        --threads_;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_:
    std::deque<std::function<void()>> tasks_;
    size_t idle_ = 0;
    size_t threads_ = 0;
    bool quitting_ = false;
};

struct Connection;

// State shared by the endpoint, its connections and the handlers running for them; lives as
// long as the last of them. The io_context is declared first so that it goes last.
struct Shared {
    asio::io_context ioc{1};
    EndpointOptions options;
    PostHandler handler;
    std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>();

    std::mutex mu;
    std::condition_variable all_closed;
    // Guarded by mu:
    size_t open = 0;
    bool stopping = false;
    std::unordered_set<Connection*> live;
};

// One connection: a chain of asynchronous steps on the I/O thread, each holding the connection,
// with one hop to a worker thread for the POST handler. At most one step is outstanding at a
// time, so the members need no lock: while the handler runs, nothing else touches the stream.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(std::shared_ptr<Shared> s, tcp::socket sock)
        : shared(std::move(s)), stream(std::move(sock)) {
        std::lock_guard lock(shared->mu);
        shared->live.insert(this);
    }
    ~Connection() {
        {
            std::lock_guard lock(shared->mu);
            shared->live.erase(this);
            --shared->open;
        }
        shared->all_closed.notify_all();
    }

    void start() { next_request(); }

  private:
    void next_request() {
        if (buffer.size() > 0) return read_header();
        // An idle connection keeps no large buffer from an earlier request.
        if (buffer.capacity() > 4 * kFirstRead) buffer.shrink_to_fit();
        stream.expires_after(shared->options.idle_timeout);
        stream.async_read_some(buffer.prepare(kFirstRead),
                               [self = shared_from_this()](error_code ec, size_t n) {
                                   if (ec) return;
                                   self->buffer.commit(n);
                                   self->read_header();
                               });
    }

    void read_header() {
        const EndpointOptions& opt = shared->options;
        // From its first byte on, the whole request must arrive within request_timeout.
        deadline = std::chrono::steady_clock::now() + opt.request_timeout;
        stream.expires_at(deadline);
        head.emplace();
        head->header_limit(static_cast<std::uint32_t>(opt.max_header));
        // The announced length is checked after the caller. (Not boost::none: Beast 1.74 then
        // refuses every Content-Length.)
        head->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(stream, buffer, *head,
                                [self = shared_from_this()](error_code ec, size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(error_code ec) {
        const EndpointOptions& opt = shared->options;
        if (ec == http::error::header_limit) return refuse(header_too_large(opt.max_header));
        if (is_malformed(ec)) return refuse(bad_http_request(ec.message()));
        if (ec) return;

        CallerHeaders fields;
        for (const auto& f : head->get()) {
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
        if (auto length = head->content_length(); length && *length > opt.max_body) {
            return refuse(body_too_large(*length, opt.max_body));
        }
        if (head->get().version() >= 11 &&
            beast::iequals(head->get()[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream.expires_after(opt.write_timeout);
            asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](error_code e, size_t) {
                                  if (!e) self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        stream.expires_at(deadline);
        body.emplace(std::move(*head));
        head.reset();
        body->body_limit(shared->options.max_body);
        http::async_read(stream, buffer, *body, [self = shared_from_this()](error_code ec, size_t) {
            self->on_body(ec);
        });
    }

    void on_body(error_code ec) {
        const EndpointOptions& opt = shared->options;
        if (ec == http::error::body_limit) return refuse(body_too_large(std::nullopt, opt.max_body));
        if (is_malformed(ec)) return refuse(bad_http_request(ec.message()));
        if (ec) return;

        request = body->release();
        body.reset();
        keep_alive = request.keep_alive();
        version = request.version();
        head_only = request.method() == http::verb::head;
        status = 200;
        json = true;
        switch (request.method()) {
            case http::verb::get:
                answer = identity_json();
                return send_answer();
            case http::verb::post:
                shared->workers->run([self = shared_from_this()] { self->handle_post(); });
                return;
            default:
                answer = error_envelope(rpc_error(kMethodNotFound, "方法不存在"));
                return send_answer();
        }
    }

    // On a worker thread.
    void handle_post() {
        try {
            std::string_view text = request.body();
            if (!platform::is_valid_utf8(text)) text = {};
            answer = shared->handler(view(request.target()), text);
        } catch (...) {
            // The caller gets a bare 500; the connection and the service go on.
            status = 500;
            json = false;
            answer.clear();
        }
        request = {};
        // Back to the I/O thread, unless the endpoint is stopping: then serve() may already
        // have returned, and the connection ends here.
        std::lock_guard lock(shared->mu);
        if (shared->stopping) return;
        asio::post(shared->ioc, [self = shared_from_this()] { self->send_answer(); });
    }

    void send_answer() {
        out_head = response_head(status, answer.size(), json, keep_alive, version);
        rest = head_only ? std::string_view() : std::string_view(answer);
        write_piece([](Connection& c) {
            c.answer.clear();
            if (c.answer.capacity() > kWritePiece) c.answer.shrink_to_fit();
            if (!c.keep_alive) {
                error_code e;
                c.stream.socket().shutdown(tcp::socket::shutdown_send, e);
                return;
            }
            c.next_request();
        });
    }

    // Sends out_head and `rest`, then calls `then`. The time limit applies to each piece of at
    // most kWritePiece bytes, so a large answer to a client that keeps reading is never cut
    // short.
    template <typename Then>
    void write_piece(Then then) {
        std::string_view piece = rest.substr(0, kWritePiece);
        rest.remove_prefix(piece.size());
        stream.expires_after(shared->options.write_timeout);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(out_head.data(), out_head.size()),
                                                  asio::buffer(piece.data(), piece.size())};
        asio::async_write(stream, buffers,
                          [self = shared_from_this(), then](error_code ec, size_t) {
                              if (ec) return;
                              self->out_head.clear();
                              if (self->rest.empty()) return then(*self);
                              self->write_piece(then);
                          });
    }

    void refuse(const Refusal& r) {
        platform::write_stderr_line(r.log_line);
        answer = error_envelope(r.error);
        out_head = response_head(r.status, answer.size(), true, false, 11);
        rest = answer;
        write_piece([](Connection& c) { c.linger(); });
    }

    void linger() {
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(kLingerTime);
        sink = std::make_unique<std::array<char, 16384>>();
        linger_more();
    }

    void linger_more() {
        stream.async_read_some(asio::buffer(*sink),
                               [self = shared_from_this()](error_code ec, size_t n) {
                                   self->lingered += n;
                                   if (!ec && self->lingered < kLingerBytes) self->linger_more();
                               });
    }

  public:
    std::shared_ptr<Shared> shared;  // outlives `stream`
    beast::tcp_stream stream;

  private:
    beast::flat_buffer buffer;
    std::chrono::steady_clock::time_point deadline;
    std::optional<http::request_parser<http::empty_body>> head;
    std::optional<http::request_parser<http::string_body>> body;
    http::request<http::string_body> request;
    bool keep_alive = false;
    bool head_only = false;
    bool json = true;
    unsigned version = 11;
    unsigned status = 200;
    std::string answer;
    std::string out_head;
    std::string_view rest;
    std::unique_ptr<std::array<char, 16384>> sink;
    size_t lingered = 0;
};

}  // namespace

struct HttpEndpoint::Impl {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    tcp::acceptor acceptor{shared->ioc};
    asio::steady_timer retry{shared->ioc};
    uint16_t port = 0;

    void accept_next() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            on_accept(ec, socket);
        });
    }

    void on_accept(error_code ec, tcp::socket& socket) {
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
            std::make_shared<Connection>(shared, std::move(socket))->start();
        }
        accept_next();
    }

    // Answers 503 without waiting: the socket is switched to non-blocking mode and only what is
    // already there is read.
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

HttpEndpoint::~HttpEndpoint() {
    if (impl_) impl_->shared->workers->shutdown();
}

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
    // Returns once stop() has closed the acceptor and every connection's last step has run.
    impl_->shared->ioc.run();
}

void HttpEndpoint::stop() {
    Impl* impl = impl_.get();
    Shared& shared = *impl->shared;
    {
        // Set before the acceptor closes, so that serve() cannot return while a handler still
        // means to hand its answer back to the I/O thread.
        std::lock_guard lock(shared.mu);
        shared.stopping = true;
    }
    asio::post(shared.ioc, [impl] {
        error_code ec;
        impl->acceptor.close(ec);
        impl->retry.cancel();
        std::lock_guard lock(impl->shared->mu);
        for (Connection* c : impl->shared->live) {
            // A connection whose handler is running is not touched by it until the handler
            // returns, and then it only drops the connection.
            c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            c->stream.close();
        }
    });
    std::unique_lock lock(shared.mu);
    shared.all_closed.wait_for(lock, kStopWait, [&shared] { return shared.open == 0; });
}

size_t HttpEndpoint::open_connections() const {
    std::lock_guard lock(impl_->shared->mu);
    return impl_->shared->open;
}

}  // namespace vg
