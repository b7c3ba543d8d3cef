// The only translation unit that sees Boost.Beast (Asio is also seen by elastic_threads.cpp).
//
// One io_context serves every connection as a chain of asynchronous steps on its own strand, so a
// connection holds no thread while it is idle or still sending its request: thousands of idle or
// slow connections cost memory only, and a normal call is not queued behind them. The POST
// handler, which may block for as long as a terminal takes to answer, runs inline on the thread
// that read the request (no hand-off between threads on the way to the terminal and back); the
// elastic thread set that runs the io_context (elastic_threads.h) makes sure another thread is
// free meanwhile, or the call is answered 503 at once when no thread can be had.
#include "main/http/endpoint.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "main/http/accept.h"
#include "main/http/elastic_threads.h"
#include "main/http/envelope.h"
#include "main/http/http_guard.h"
#include "platform/buffers.h"
#include "platform/platform.h"

namespace vg {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr size_t kFirstRead = 4096;
constexpr int kStreamSendBuffer = 64 * 1024;
constexpr size_t kWritePiece = size_t{1} << 20;
// After a refusal the rest of the request is read and dropped for a short while, so that the
// close does not reset the connection before the client has read the answer.
constexpr size_t kLingerBytes = size_t{1} << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// Sent with every answer to a GET (the dashboard's above all): a page of another site that framed
// it could have its buttons clicked through by its own visitor.
constexpr std::string_view kNoFraming =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";

std::string_view reason(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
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

// The status line and fields of an answer; the body is sent from its own buffer. No length:
// the body is sent in chunks.
std::string response_head(unsigned status, std::optional<size_t> length, bool json,
                          bool keep_alive, unsigned version, std::string_view extra_fields = {}) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " ";
    h += reason(status);
    h += "\r\n";
    if (json) h += "Content-Type: application/json; charset=utf-8\r\n";
    if (status == 401) h += "WWW-Authenticate: Bearer\r\n";
    h += extra_fields;
    if (length) {
        h += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else {
        h += "Transfer-Encoding: chunked\r\n";
    }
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

// State shared by the endpoint, its connections and the threads running the io_context; lives
// as long as the last of them. The thread set (owner of the io_context) is declared first so that
// it goes last.
struct Shared {
    Shared(EndpointOptions o, PostHandler h)
        : threads(ElasticThreads::create(thread_options(o))),
          options(std::move(o)),
          handler(std::move(h)) {}

    static ElasticThreads::Options thread_options(const EndpointOptions& o) {
        ElasticThreads::Options t;
        t.start_thread = o.start_thread;
        return t;
    }

    std::shared_ptr<ElasticThreads> threads;
    asio::io_context& ioc = threads->io_context();
    EndpointOptions options;
    PostHandler handler;

    std::atomic<uint64_t> refused_callers{0};
    std::atomic<uint64_t> cut_answers{0};
    std::mutex mu;
    std::condition_variable all_closed;
    // Guarded by mu:
    size_t open = 0;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
    // Keeps the io_context running from serve() until stop() is under way and no connection is
    // left: a handler posted into an io_context that has run out of work would wait there,
    // holding its connection and so this state, which owns the io_context.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<bool> stopping{false};  // also read without mu

    void release_work_locked() {
        if (stopping && open == 0) work.reset();
    }
};

// One connection: a chain of asynchronous steps on the connection's strand, each holding the
// connection. At most one step is outstanding at a time.
struct Connection : std::enable_shared_from_this<Connection>, BodyWriter {
    Connection(std::shared_ptr<Shared> s, tcp::socket sock)
        : shared(std::move(s)), stream(std::move(sock)) {}
    ~Connection() {
        {
            std::lock_guard lock(shared->mu);
            shared->live.erase(this);
            --shared->open;
            shared->release_work_locked();
        }
        shared->all_closed.notify_all();
    }

    void start() {
        {
            std::lock_guard lock(shared->mu);
            shared->live.emplace(this, weak_from_this());
        }
        // Writes are tried at once first (send()); one that would block must say so.
        error_code ec;
        stream.socket().non_blocking(true, ec);
        // An answer's last small write (a streamed answer's final chunk) goes at once, not
        // after the client's delayed acknowledgement of the write before it.
        stream.socket().set_option(tcp::no_delay(true), ec);
        read_next(false);
    }

    // On the connection's strand.
    void close() {
        std::lock_guard lock(smu);
        if (events) {
            events->close();
            events.reset();
        }
        if (heartbeat) heartbeat->cancel();
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.close();
    }

  private:
    // After an answer. The requests that follow one another on this thread run as a loop here,
    // not as calls nested in the previous one's (on the strand).
    void next_request() {
        if (looping) {
            again = true;
            return;
        }
        looping = true;
        do {
            again = false;
            read_next(true);
        } while (again);
        looping = false;
    }

    void read_next(bool wait_here) {
        if (buffer.size() > 0) return read_header();
        // An idle connection keeps no large buffer from an earlier request.
        if (buffer.capacity() > 4 * kFirstRead) buffer.shrink_to_fit();
        if (wait_here && request_came()) return read_header();
        // The idle limit is kept by the endpoint's sweep (close_if_idle), not by a timer per
        // wait: arming and cancelling one for every request is a round trip through the
        // io_context each time, and most requests come long before the limit.
        stream.expires_never();
        idle_since.store(now_ticks(), std::memory_order_relaxed);
        stream.async_read_some(buffer.prepare(kFirstRead),
                               [self = shared_from_this()](error_code ec, size_t n) {
                                   self->idle_since.store(0, std::memory_order_relaxed);
                                   if (ec) return;
                                   self->buffer.commit(n);
                                   self->read_header();
                               });
    }

    // Waits on this thread up to next_request_wait for the next request; true when some of it
    // was read. Else (nothing came, the connection ended or failed) the asynchronous read finds
    // out. Only a thread that is free anyway waits (ElasticThreads::enter_wait), and none once
    // the endpoint stops (its close waits on this strand).
    bool request_came() {
        const auto wait = shared->options.next_request_wait;
        if (wait.count() <= 0 || shared->stopping.load(std::memory_order_relaxed) ||
            !shared->threads->enter_wait()) {
            return false;
        }
        const bool readable =
            platform::wait_socket_readable(stream.socket().native_handle(), wait);
        shared->threads->leave_wait();
        if (!readable) return false;
        error_code ec;
        const size_t n = stream.socket().read_some(buffer.prepare(kFirstRead), ec);
        if (ec) return false;
        buffer.commit(n);
        return n > 0;
    }

  public:
    static int64_t now_ticks() {
        return std::chrono::steady_clock::now().time_since_epoch().count();
    }

    // Waiting for a request since this steady_clock tick count, or 0. Read by the sweep.
    std::atomic<int64_t> idle_since{0};

    // On the strand: closes the connection when it has waited for a request for the idle limit
    // (checked again here: a request may have come since the sweep looked).
    void close_if_idle(int64_t limit_ticks) {
        const int64_t since = idle_since.load(std::memory_order_relaxed);
        if (since != 0 && now_ticks() - since >= limit_ticks) close();
    }

  private:

    void read_header() {
        const EndpointOptions& opt = shared->options;
        // From its first byte on, the whole request must arrive within request_timeout.
        deadline = std::chrono::steady_clock::now() + opt.request_timeout;
        cors.clear();
        stream.expires_at(deadline);
        head.emplace();
        head->header_limit(static_cast<std::uint32_t>(opt.max_header));
        // The announced length is checked after the caller. (Not boost::none: Beast 1.74 then
        // refuses every Content-Length.)
        head->body_limit(std::numeric_limits<std::uint64_t>::max());
        // A request that arrived whole is parsed from the buffer: Beast's reads would post their
        // completion, a round trip through the io_context for nothing.
        if (auto ec = parse_buffered(*head, [](auto& p) { return p.is_header_done(); })) {
            return on_header(*ec);
        }
        http::async_read_header(stream, buffer, *head,
                                [self = shared_from_this()](error_code ec, size_t) {
                                    self->on_header(ec);
                                });
    }

    // Feeds the buffered bytes to `parser` until `done(parser)`. The outcome once done or in
    // error; nullopt when more must be read (the parser keeps what it took).
    template <typename Parser, typename Done>
    std::optional<error_code> parse_buffered(Parser& parser, Done done) {
        error_code ec;
        while (buffer.size() > 0 && !done(parser)) {
            const size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_more) return std::nullopt;
            if (ec) return ec;
            if (used == 0) return std::nullopt;
        }
        if (done(parser)) return ec;
        return std::nullopt;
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
                case http::field::unknown:
                    if (beast::iequals(f.name_string(), "Sec-Fetch-Site")) {
                        fields.sec_fetch_site.push_back(view(f.value()));
                    }
                    break;
                default:
                    break;
            }
        }
        fields.target = view(head->get().target());
        fields.version = head->get().version();
        fields.get = head->get().method() == http::verb::get ||
                     head->get().method() == http::verb::head;
        fields.preflight = head->get().method() == http::verb::options &&
                           head->get().count(http::field::access_control_request_method) > 0;
        if (head->get().method() == http::verb::get && opt.get_handler) {
            fields.page = negotiate(accept_of(head->get())) == GetKind::Page;
        }
        cors = cors_fields(fields, opt.security);
        if (auto refused = check_caller(fields, opt.security)) {
            shared->refused_callers.fetch_add(1, std::memory_order_relaxed);
            return refuse(*refused);
        }
        if (auto refused = check_target(fields.target)) return refuse(*refused);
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
        if (auto ec = parse_buffered(*body, [](auto& p) { return p.is_done(); })) {
            return on_body(*ec);
        }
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
        get_answer = request.method() == http::verb::get || head_only;
        status = 200;
        json = true;
        // A CORS preflight (OPTIONS) is answered below like any other.
        if (opt.mcp_handler && request.method() != http::verb::options &&
            is_mcp_path(target_path(view(request.target())))) {
            return handle_mcp();
        }
        switch (request.method()) {
            case http::verb::get:
                if (opt.stream_handler && wants_stream(request)) return open_stream();
                if (opt.get_handler) return handle_get();
                answer = identity_json();
                return send_answer();
            case http::verb::post:
                return handle_post();
            default:
                answer = error_envelope(rpc_error(kMethodNotFound, say<msg::method_not_found>()));
                return send_answer();
        }
    }

    // A thread for a handler, or the 503 answer set up (and false) when none can be had.
    bool enter_handler() {
        if (shared->threads->enter_handler()) return true;
        Refusal r = no_thread_for_request();
        platform::write_stderr_line(r.log_line);
        status = r.status;
        answer = error_envelope(r.error);
        request = {};
        return false;
    }

    // Every Accept field of a request or header, joined as one list.
    template <typename Fields>
    static std::string accept_of(const Fields& fields) {
        std::string accept;
        auto [first, last] = fields.equal_range(http::field::accept);
        for (auto f = first; f != last; ++f) {
            if (!accept.empty()) accept += ", ";
            accept += view(f->value());
        }
        return accept;
    }

    static bool wants_stream(const http::request<http::string_body>& r) {
        return negotiate(accept_of(r)) == GetKind::Stream;
    }

    // A GET for an event stream: the handler opens it on this thread (as for a POST), then the
    // stream is pumped asynchronously: whatever it has is written, else the connection waits
    // for its ready call or the heartbeat, whichever comes first.
    void open_stream() {
        StreamOpening opening;
        run_handler([&] {
            const std::string last_id(view(request["Last-Event-ID"]));
            opening = shared->options.stream_handler(view(request.target()), last_id);
        });
        if (!opening.stream) {
            // A refusal as JSON; empty when no thread could be had or the handler threw, whose
            // answers are set up already.
            if (!opening.answer.empty()) answer = std::move(opening.answer);
            return send_answer();
        }
        keep_alive = false;
        // Little text waits in the kernel for a client that stopped reading: the stream's own
        // bounded queue sees the back-pressure soon and tells the client what it dropped.
        error_code ignored;
        stream.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
        std::lock_guard lock(smu);
        events = std::move(opening.stream);
        out_head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "X-Accel-Buffering: no\r\nConnection: close\r\n" +
            cors + "\r\n";
        heartbeat.emplace(stream.get_executor());
        write_events_locked(": stream open\n\n");
    }

    // An event stream is written on whichever thread has text for it: the poller's, through
    // the ready call, with no hand-off to the io_context (a hundred subscribers would cost a
    // hundred hand-offs a round), or the strand's (the heartbeat, an asynchronous write's
    // completion). smu guards the stream's state and its writes; the *_locked members need it.
    // Lock order: smu, then the stream's own lock (taken inside take(), ended(), close()).

    // Writes `text` (after out_head, if not sent yet) and whatever the stream has next, until
    // nothing is left (the stream then waits for its ready call or the heartbeat) or the socket
    // would block (the rest is written asynchronously, within stall_timeout, and the pump goes
    // on from its completion).
    void write_events_locked(std::string text) {
        std::string_view head_left, text_left;
        while (true) {
            pending = std::move(text);
            last_write = std::chrono::steady_clock::now();
            head_left = out_head;
            text_left = pending;
            error_code ec;
            if (!write_now(head_left, text_left, ec)) {
                if (ec) return end_stream_locked();
                break;
            }
            out_head.clear();
            text = next_events_locked();
            if (text.empty()) return idle_locked();
        }
        writing = true;
        stream.expires_after(shared->options.stall_timeout);
        const std::array<asio::const_buffer, 2> left{
            asio::buffer(head_left.data(), head_left.size()),
            asio::buffer(text_left.data(), text_left.size())};
        asio::async_write(stream, left, [self = shared_from_this()](error_code ec, size_t) {
            std::lock_guard lock(self->smu);
            self->writing = false;
            if (ec || !self->events) return self->end_stream_locked();
            self->stream.expires_never();
            self->out_head.clear();
            self->pending.clear();
            self->pump_locked();
        });
    }

    // What the stream has now; when nothing, its ready call is registered (replacing any
    // earlier one, which `waits` makes stale).
    std::string next_events_locked() {
        std::weak_ptr<Connection> weak = weak_from_this();
        const uint64_t wait = ++waits;
        return events->take([weak, wait] {
            if (auto self = weak.lock()) self->on_ready(wait);
        });
    }

    // Any thread: the stream has text, or has ended.
    void on_ready(uint64_t wait) {
        std::lock_guard lock(smu);
        if (waits == wait) pump_locked();
    }

    void pump_locked() {
        if (!events || writing) return;
        std::string text = next_events_locked();
        if (!text.empty()) return write_events_locked(std::move(text));
        idle_locked();
    }

    // Nothing to write: the stream ends if it has ended, else waits.
    void idle_locked() {
        if (events->ended()) return end_stream_locked();
        if (!heartbeat_armed) arm_heartbeat_locked(shared->options.heartbeat);
    }

    // The heartbeat stays armed for the stream's life rather than being set again after every
    // write (a busy stream writes many times a second; each new setting would cancel a wait and
    // schedule another). When it fires it writes a comment if nothing was written for a whole
    // period, else it waits for the rest of the period since the last write.
    void arm_heartbeat_locked(std::chrono::steady_clock::duration after) {
        heartbeat_armed = true;
        heartbeat->expires_after(after);
        heartbeat->async_wait([self = shared_from_this()](error_code ec) {
            std::lock_guard lock(self->smu);
            self->heartbeat_armed = false;
            if (ec || !self->events) return;
            const auto period = self->shared->options.heartbeat;
            const auto quiet = std::chrono::steady_clock::now() - self->last_write;
            if (self->writing || quiet < period) {
                return self->arm_heartbeat_locked(self->writing ? period : period - quiet);
            }
            ++self->waits;  // a ready call registered before this write is stale
            self->write_events_locked(": keep-alive\n\n");
        });
    }

    void end_stream_locked() {
        if (heartbeat) heartbeat->cancel();
        if (events) {
            events->close();
            events.reset();
        }
        error_code e;
        stream.socket().shutdown(tcp::socket::shutdown_both, e);
        stream.close();
    }

    // A GET for the get handler: run on this thread as a POST is; nothing back: the identity.
    void handle_get() {
        run_handler([&] {
            if (auto a = shared->options.get_handler(view(request.target()), accept_of(request))) {
                status = a->status;
                content_type = std::move(a->content_type);
                json = false;
                answer = std::move(a->body);
            } else {
                answer = identity_json();
            }
        });
        send_answer();
    }

    static bool is_mcp_path(std::string_view path) {
        return path == "/mcp" || path.starts_with("/mcp?");
    }

    void handle_mcp() {
        run_handler([&] {
            std::string_view text = request.body();
            if (!platform::is_valid_utf8(text)) text = {};
            const std::string accept = accept_of(request);
            McpRequest r{view(request.method_string()), view(request["Mcp-Session-Id"]),
                         view(request["MCP-Protocol-Version"]), accept, text};
            McpAnswer a = shared->options.mcp_handler(r);
            status = a.status;
            json = false;
            content_type = std::move(a.content_type);
            extra_fields = std::move(a.fields);
            answer = std::move(a.body);
        });
        send_answer();
    }

    void handle_post() {
        const EndpointOptions& opt = shared->options;
        if (opt.streaming_post_handler) return handle_streaming_post();
        const bool typed = opt.typed_post_handler && !opt.typed_post_accept.empty() &&
                           lists_type(accept_of(request), opt.typed_post_accept);
        run_handler([&] {
            std::string_view text = request.body();
            if (!platform::is_valid_utf8(text)) text = {};
            const std::string_view target = target_path(view(request.target()));
            if (!typed) {
                answer = shared->handler(target, text);
                return;
            }
            HttpAnswer a = opt.typed_post_handler(target, text);
            status = a.status;
            content_type = std::move(a.content_type);
            json = false;
            answer = std::move(a.body);
        });
        send_answer();
    }

    // A POST for the streaming handler. Runs on the connection's strand like every handler, so
    // the pieces' asynchronous writes complete on a strand of their own (wstrand) while the
    // handler's thread waits for them; nothing else touches the socket until the handler is done.
    void handle_streaming_post() {
        run_handler([&] {
            std::string_view text = request.body();
            if (!platform::is_valid_utf8(text)) text = {};
            const std::string accept = accept_of(request);
            HttpAnswer a = shared->options.streaming_post_handler(
                target_path(view(request.target())), text, accept, *this);
            if (streaming) return;
            status = a.status;
            content_type = std::move(a.content_type);
            json = content_type.empty();
            answer = std::move(a.body);
        });
        if (!streaming) return send_answer();
        streaming = false;
        wait_piece();
        {
            std::lock_guard lock(wmu);
            for (std::string& b : spare) platform::give_piece(std::move(b));
            spare.clear();
        }
        if (!chunked) {
            // HTTP/1.0: the pieces were collected; sent whole unless the answer was cut.
            if (!finished) return close_cut();
            json = false;
            return send_answer();
        }
        if (!finished || piece_error) return close_cut();
        // The final chunk; a started answer that sent no piece yet sends its head with it.
        json = false;
        answer = piece_sent ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
        rest = answer;
        write_piece([](Connection& c) { c.after_answer(); });
    }

    void close_cut() {
        if (piece_sent) shared->cut_answers.fetch_add(1, std::memory_order_relaxed);
        answer.clear();
        error_code e;
        stream.socket().shutdown(tcp::socket::shutdown_both, e);
        stream.close();
    }

  public:
    // BodyWriter, on the handler's thread.
    void start(std::string_view type) override {
        streaming = true;
        finished = false;
        piece_sent = false;
        piece_error = false;
        chunked = version >= 11;
        json = false;
        std::string fields = cors;
        fields += "Content-Type: ";
        fields += type;
        fields += "\r\n";
        stream_type = std::string(type);
        if (chunked) {
            out_head = response_head(200, std::nullopt, false, keep_alive, version, fields);
        }
    }

    bool write(std::string& piece) override {
        if (!chunked) {
            answer += piece;
            piece.clear();
            return true;
        }
        if (piece.empty()) return !piece_error_now();
        // Each chunk's closing CRLF goes out with the next chunk's size line (or the final
        // chunk), so that a piece is one write.
        char size[24];
        const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
        std::string head = std::move(out_head);
        out_head.clear();
        if (piece_sent) head += "\r\n";
        head.append(size, end);
        head += "\r\n";
        piece_sent = true;

        std::unique_lock lock(wmu);
        // At most about kMaxQueuedBytes wait to be sent: memory stays a small part of the answer.
        wcv.wait(lock, [this] {
            return queued_bytes < kMaxQueuedBytes || queued.empty() || piece_error;
        });
        if (piece_error) {
            piece.clear();
            return false;
        }
        // Pieces go in order from the writing strand, never from this thread: a write's cost
        // (on loopback, the reader's side of the copy too) then overlaps with making the next
        // piece. The piece's buffer is kept until it is sent and the caller gets a spare one.
        queued_bytes += piece.size();
        queued.push_back({std::move(head), std::move(piece)});
        piece = spare.empty() ? std::string() : std::move(spare.back());
        if (!spare.empty()) spare.pop_back();
        piece.clear();
        if (queued.size() == 1) start_queued();
        return true;
    }

    bool sent_any() const override { return piece_sent; }

    void discard() override {
        if (piece_sent) return;
        streaming = false;
        out_head.clear();
        answer.clear();
    }

    void finish() override {
        wait_piece();
        finished = true;
        if (!chunked) {
            content_type = stream_type;
        }
    }

  private:
    bool piece_error_now() {
        std::lock_guard lock(wmu);
        return piece_error;
    }

    // Waits until every queued piece is sent (or the sending failed).
    void wait_piece() {
        std::unique_lock lock(wmu);
        wcv.wait(lock, [this] { return queued.empty(); });
    }

    // Sends the oldest queued piece from the writing strand, each within write_timeout; the
    // next one follows from its completion. Every asynchronous step of the queue (the writes and
    // the time limit) runs on that strand.
    void start_queued() {
        if (!wstrand) wstrand.emplace(asio::make_strand(shared->ioc));
        asio::post(*wstrand, [self = shared_from_this()] { self->write_front(); });
    }

    // Every piece queued by then goes in one gathered write: under Wine each write is a round
    // trip through the server, so fewer, larger writes send faster.
    void write_front() {
        if (!wtimer) wtimer.emplace(*wstrand);
        std::vector<asio::const_buffer> buffers;
        {
            std::lock_guard lock(wmu);
            for (const Queued& q : queued) {
                buffers.push_back(asio::buffer(q.head));
                buffers.push_back(asio::buffer(q.body));
            }
        }
        const size_t pieces = buffers.size() / 2;
        wtimer->expires_after(shared->options.write_timeout);
        wtimer->async_wait(asio::bind_executor(*wstrand, [self = shared_from_this()](error_code e) {
            if (e) return;
            error_code ignored;
            self->stream.socket().cancel(ignored);  // a client that stopped reading
        }));
        asio::async_write(
            stream.socket(), buffers,
            asio::bind_executor(*wstrand, [self = shared_from_this(), pieces](error_code e,
                                                                                size_t) {
                self->wtimer->cancel();
                bool more = false;
                {
                    std::lock_guard lock(self->wmu);
                    for (size_t i = 0; i < pieces; ++i) {
                        std::string body = std::move(self->queued.front().body);
                        self->queued.pop_front();
                        self->queued_bytes -= body.size();
                        body.clear();
                        if (self->spare.size() < kMaxQueued) self->spare.push_back(std::move(body));
                    }
                    if (e) {
                        self->piece_error = true;
                        self->queued.clear();
                        self->queued_bytes = 0;
                    }
                    more = !self->queued.empty();
                }
                self->wcv.notify_all();
                if (more) self->write_front();
            }));
    }

    void after_answer() {
        if (answer.capacity() > kWritePiece) {
            platform::give_buffer(std::move(answer));  // a large answer's memory is reused
            answer = std::string();
        }
        answer.clear();
        if (!keep_alive) {
            error_code e;
            stream.socket().shutdown(tcp::socket::shutdown_send, e);
            return;
        }
        next_request();
    }

    // Runs `body` as a request's handler on this thread, once the elastic thread set has another
    // thread free (else the 503 answer is set up). A handler that throws leaves a bare 500; the
    // connection and the service go on. The request is released either way.
    template <typename Body>
    void run_handler(Body&& body) {
        if (!enter_handler()) return;
        try {
            body();
        } catch (...) {
            status = 500;
            json = false;
            answer.clear();
        }
        shared->threads->leave_handler();
        request = {};
    }

    void send_answer() {
        std::string fields = cors;
        if (get_answer) fields += kNoFraming;
        fields += extra_fields;
        extra_fields.clear();
        if (!content_type.empty()) {
            fields += "Content-Type: " + content_type + "\r\n";
            content_type.clear();
        }
        out_head = response_head(status, answer.size(), json, keep_alive, version, fields);
        rest = head_only ? std::string_view() : std::string_view(answer);
        write_piece([](Connection& c) { c.after_answer(); });
    }

    // Sends out_head and `rest`, then calls `then`. The time limit applies to each piece of at
    // most kWritePiece bytes, so a large answer to a client that keeps reading is never cut
    // short.
    template <typename Then>
    void write_piece(Then then) {
        std::string_view piece = rest.substr(0, kWritePiece);
        rest.remove_prefix(piece.size());
        send(out_head, piece, shared->options.write_timeout, [then](Connection& c, error_code ec) {
            if (ec) return;
            c.out_head.clear();
            if (c.rest.empty()) return then(c);
            c.write_piece(then);
        });
    }

    // Writes `a` then `b` (both stay valid until `done` runs), then calls done(*this, ec). What
    // the socket takes at once is written on this thread: a small answer then costs no
    // asynchronous write, no completion and no timer. The rest is written asynchronously, each
    // write within `limit`.
    template <typename Done>
    void send(std::string_view a, std::string_view b, std::chrono::steady_clock::duration limit,
              Done done) {
        error_code ignored;  // a fault is met and reported by the asynchronous write
        if (write_now(a, b, ignored)) return done(*this, error_code{});
        stream.expires_after(limit);
        const std::array<asio::const_buffer, 2> left{asio::buffer(a.data(), a.size()),
                                                     asio::buffer(b.data(), b.size())};
        asio::async_write(stream, left, [self = shared_from_this(), done](error_code e, size_t) {
            done(*self, e);
        });
    }

    // Writes what the socket takes of `a` then `b` without waiting and drops it from the views;
    // true when nothing is left. `ec` is set on a fault other than "would block".
    bool write_now(std::string_view& a, std::string_view& b, error_code& ec) {
        const std::array<asio::const_buffer, 2> whole{asio::buffer(a.data(), a.size()),
                                                      asio::buffer(b.data(), b.size())};
        size_t n = stream.socket().write_some(whole, ec);
        if (ec) {
            if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
            n = 0;
        }
        const size_t from_a = std::min(n, a.size());
        a.remove_prefix(from_a);
        b.remove_prefix(n - from_a);
        return a.empty() && b.empty();
    }

    void refuse(const Refusal& r) {
        platform::write_stderr_line(r.log_line);
        answer = error_envelope(r.error);
        out_head = response_head(r.status, answer.size(), true, false, 11, cors);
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
    bool get_answer = false;  // the answer to a GET or HEAD: no other page may frame it
    bool json = true;
    unsigned version = 11;
    unsigned status = 200;
    std::string answer;
    std::string cors;  // CORS fields for a listed Origin, sent with every answer to the request
    std::string content_type;  // of a get handler's answer (JSON answers say it themselves)
    std::string extra_fields;  // more header fields of an MCP answer
    std::string out_head;
    std::string_view rest;
    std::unique_ptr<std::array<char, 16384>> sink;
    size_t lingered = 0;
    bool looping = false;  // next_request's loop is running (on the strand)
    bool again = false;    // a request was answered inside it: the loop reads the next one
    // An event stream being sent (null otherwise), its heartbeat timer, the text being written,
    // and a count of pumps so that a stale ready call does nothing. Guarded by smu once the
    // stream is open, as is out_head then.
    std::mutex smu;
    std::shared_ptr<EventStream> events;
    std::optional<asio::steady_timer> heartbeat;
    std::string pending;
    uint64_t waits = 0;
    bool writing = false;          // an event write is under way
    bool heartbeat_armed = false;  // the heartbeat's wait is pending
    std::chrono::steady_clock::time_point last_write;
    // A streamed POST answer (BodyWriter): set by the handler's thread; piece_error is also set
    // by a piece's write completion, under wmu.
    bool streaming = false;
    bool chunked = false;
    bool finished = false;
    bool piece_sent = false;
    bool piece_error = false;
    std::string stream_type;
    // Pieces not yet sent whole, oldest first (the first is being written), and emptied buffers
    // handed back to the writer. Guarded by wmu, as piece_error is.
    struct Queued {
        std::string head, body;
    };
    static constexpr size_t kMaxQueued = 8;
    static constexpr size_t kMaxQueuedBytes = size_t{1} << 20;
    std::deque<Queued> queued;
    size_t queued_bytes = 0;
    std::vector<std::string> spare;
    std::mutex wmu;
    std::condition_variable wcv;
    std::optional<asio::strand<asio::io_context::executor_type>> wstrand;
    std::optional<asio::steady_timer> wtimer;
};

}  // namespace

// Its asynchronous steps hold it (never a bare `this`): a stop() that timed out may return, and
// the endpoint go, before the last of them has run.
struct HttpEndpoint::Impl : std::enable_shared_from_this<HttpEndpoint::Impl> {
    explicit Impl(std::shared_ptr<Shared> s) : shared(std::move(s)) {}

    std::shared_ptr<Shared> shared;
    // The acceptor, its retry timer and stop()'s close share one strand.
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(shared->ioc);
    tcp::acceptor acceptor{strand};
    asio::steady_timer retry{strand};
    asio::steady_timer sweep{strand};
    bool stopped = false;  // on the strand
    uint16_t port = 0;

    // Every connection waiting for a request longer than idle_timeout is closed. The sweep
    // runs a few times per limit (at most once a second), so a connection goes at most that
    // much later than its limit.
    void sweep_next() {
        const auto limit = shared->options.idle_timeout;
        const auto period = std::clamp<std::chrono::steady_clock::duration>(
            limit / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
        sweep.expires_after(period);
        sweep.async_wait([self = shared_from_this(), this, limit](error_code ec) {
            if (ec || stopped) return;
            const int64_t limit_ticks =
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit).count();
            const int64_t now = Connection::now_ticks();
            std::vector<std::shared_ptr<Connection>> idle;
            {
                std::lock_guard lock(shared->mu);
                for (auto& [c, weak] : shared->live) {
                    const int64_t since = c->idle_since.load(std::memory_order_relaxed);
                    if (since == 0 || now - since < limit_ticks) continue;
                    if (auto sp = weak.lock()) idle.push_back(std::move(sp));
                }
            }
            for (auto& c : idle) {
                auto ex = c->stream.get_executor();
                asio::post(ex, [c = std::move(c), limit_ticks] { c->close_if_idle(limit_ticks); });
            }
            sweep_next();
        });
    }

    void accept_next() {
        acceptor.async_accept(asio::make_strand(shared->ioc),
                              [self = shared_from_this()](error_code ec, tcp::socket socket) {
                                  self->on_accept(ec, socket);
                              });
    }

    void on_accept(error_code ec, tcp::socket& socket) {
        if (!acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly instead of spinning.
            retry.expires_after(kAcceptRetry);
            retry.async_wait([self = shared_from_this()](error_code e) {
                if (!e && self->acceptor.is_open()) self->accept_next();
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

HttpEndpoint::HttpEndpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpEndpoint::~HttpEndpoint() = default;

bool is_listen_address(std::string_view text) {
    // Only the characters of the two forms: Windows' parser would also take "1.2.3.4:80".
    const bool v6 = text.find(':') != std::string_view::npos;
    const std::string_view allowed = v6 ? "0123456789abcdefABCDEF:." : "0123456789.";
    if (text.empty() || text.find_first_not_of(allowed) != std::string_view::npos) return false;
    error_code ec;
    if (v6) {
        (void)asio::ip::make_address_v6(std::string(text), ec);
    } else {
        (void)asio::ip::make_address_v4(std::string(text), ec);
    }
    return !ec;
}

std::expected<std::unique_ptr<HttpEndpoint>, std::string> HttpEndpoint::bind(
    uint16_t port, EndpointOptions options, PostHandler handler) {
    error_code ec;
    const auto address = asio::ip::make_address(options.listen_address, ec);
    if (ec) return std::unexpected(os_text(ec));
    auto impl =
        std::make_shared<Impl>(std::make_shared<Shared>(std::move(options), std::move(handler)));

    const tcp::endpoint where(address, port);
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
    // Held here: the endpoint, and with it the last share of the thread set, may go while this
    // thread still runs the io_context (stop()).
    const std::shared_ptr<ElasticThreads> threads = impl_->shared->threads;
    {
        std::lock_guard lock(impl_->shared->mu);
        if (!impl_->shared->stopping) impl_->shared->work.emplace(threads->io_context().get_executor());
    }
    impl_->accept_next();
    asio::post(impl_->strand, [impl = impl_] { impl->sweep_next(); });
    // Returns once stop() has closed the acceptor and every connection's last step has run.
    threads->serve();
}

void HttpEndpoint::stop() {
    std::shared_ptr<Impl> impl = impl_;
    Shared& shared = *impl->shared;
    {
        std::lock_guard lock(shared.mu);
        shared.stopping = true;
    }
    asio::post(impl->strand, [impl] {
        error_code ec;
        impl->acceptor.close(ec);
        impl->retry.cancel();
        impl->stopped = true;
        impl->sweep.cancel();
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(impl->shared->mu);
            for (auto& [c, weak] : impl->shared->live) {
                if (auto sp = weak.lock()) open.push_back(std::move(sp));
            }
        }
        // A connection whose handler is running closes once the handler is done (same strand).
        // Posted from here, on the io_context, not from stop()'s caller: posted from outside
        // into strands busy ending their connections, Boost 1.74's io_context at times ran out
        // of counted work first and serve() returned with the closes still queued.
        for (auto& c : open) {
            auto ex = c->stream.get_executor();
            asio::post(ex, [c = std::move(c)] { c->close(); });
        }
    });
    std::unique_lock lock(shared.mu);
    shared.all_closed.wait_for(lock, shared.options.stop_wait, [&shared] { return shared.open == 0; });
    // Else the last connection to go lets go of the io_context.
    shared.release_work_locked();
}

uint64_t HttpEndpoint::refused_callers() const {
    return impl_->shared->refused_callers.load(std::memory_order_relaxed);
}

uint64_t HttpEndpoint::cut_answers() const {
    return impl_->shared->cut_answers.load(std::memory_order_relaxed);
}

std::weak_ptr<const void> HttpEndpoint::shared_state() const { return impl_->shared; }

size_t HttpEndpoint::open_connections() const {
    std::lock_guard lock(impl_->shared->mu);
    return impl_->shared->open;
}

}  // namespace vg
