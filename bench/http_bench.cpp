// HTTP load driver (native): keep-alive JSON-RPC clients against a running service (or against
// vg_bench_serve for the HTTP transfer floor).
//
//   vg_bench_http load <port> <path> <body> <clients> <seconds>
//       every client loops on one keep-alive connection for <seconds> after a short warm-up;
//       latency median and 99th percentile, calls per second.
//   vg_bench_http calls <port> <path> <body> <calls> [pid]
//       one client, <calls> calls one after another; median wall time to the body's last byte
//       and the body's size (de-chunked), over the calls that succeeded. A failed call (no
//       answer, an error answer, or an answer that ends before its framing says, such as a
//       chunked body without its final chunk) is counted in `errors` (those that broke off in
//       `broken`), the connection is opened again and the run goes on; the exit code is 1 when
//       any call failed. With a pid (Linux), the peak resident memory of that process above its
//       resident size before each call (/proc/<pid>/clear_refs resets the peak;
//       /proc/<pid>/status VmRSS and VmHWM), after one call that is not counted (what the
//       service sets up once, such as helper threads, is not a call's memory).
//   vg_bench_http batch <port> <path> <body> <clients> <rounds>
//       <clients> connections send one call each at the same moment; median time until the
//       last answer of a round.
//   vg_bench_http stream <port> <target> <warm-up seconds> <seconds>
//       one event stream; after the warm-up, the latency of every tick event: its arrival on
//       the wall clock less its time_msc (milliseconds; the terminal's server time is UTC).
// Answers are read in either framing (Content-Length or chunked), or up to the connection's end
// when they have neither. Each prints one JSON object; times in microseconds unless named
// otherwise. With VG_BENCH_MCP_SESSION set, every request carries it as Mcp-Session-Id (calls
// to /mcp).

#include <algorithm>
#include <atomic>
#include <utility>  // before Boost.Asio: its headers use std::exchange
#include <barrier>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using vg::bench::Clock;
using vg::bench::median;
using vg::bench::quantile;
using vg::bench::us_since;

// Reads HTTP/1.x answers from a socket: the head, then the body in whichever framing it has
// (Content-Length, chunked, or up to the end of the connection when it has neither). The body
// goes to a sink in the pieces it arrives in, de-chunked and straight from the receive buffer:
// the reader's cost is part of every figure and of the floors, so it never copies a body whole
// and never walks it byte by byte (chunk data is skipped by its size).
class AnswerReader {
  public:
    struct Head {
        int status = 0;
        bool chunked = false;
        std::optional<uint64_t> length;
        bool close = false;  // the connection ends after this answer
    };
    // How a body read ended: its framing said it was complete, or the sink asked to stop.
    enum class End { Complete, Stopped };

    explicit AnswerReader(tcp::socket& s) : s_(s), buf_(kBufBytes) {}

    std::expected<Head, std::string> head() {
        for (;;) {
            auto status_line = line();
            if (!status_line) return std::unexpected(status_line.error());
            Head h;
            const std::string_view sl = *status_line;
            if (!sl.starts_with("HTTP/1.") || sl.size() < 12 || sl[8] != ' ') {
                return std::unexpected("not an HTTP/1.x status line: " + std::string(sl.substr(0, 80)));
            }
            const bool http10 = sl[7] == '0';
            h.status = std::atoi(std::string(sl.substr(9, 3)).c_str());
            bool keep_alive = false;
            for (;;) {
                auto field = line();
                if (!field) return std::unexpected(field.error());
                if (field->empty()) break;
                const size_t colon = field->find(':');
                if (colon == std::string_view::npos) continue;
                const std::string_view name = field->substr(0, colon);
                const std::string_view value = trim(field->substr(colon + 1));
                if (iequals(name, "content-length")) {
                    uint64_t n = 0;
                    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                    if (ec != std::errc() || p != value.data() + value.size()) {
                        return std::unexpected("a bad Content-Length: " + std::string(value));
                    }
                    h.length = n;
                } else if (iequals(name, "transfer-encoding")) {
                    // Chunked only when it is the last coding; any other ends at the close.
                    const size_t comma = value.rfind(',');
                    h.chunked = iequals(trim(comma == std::string_view::npos
                                                 ? value
                                                 : value.substr(comma + 1)),
                                        "chunked");
                    if (!h.chunked) h.close = true;
                } else if (iequals(name, "connection")) {
                    if (has_token(value, "close")) h.close = true;
                    if (has_token(value, "keep-alive")) keep_alive = true;
                }
            }
            if (h.status >= 100 && h.status < 200 && h.status != 101) continue;  // interim
            if (http10 && !keep_alive) h.close = true;
            if (h.chunked) h.length.reset();  // the chunks frame it, not a length
            if (h.status == 204 || h.status == 304) h.length = 0;
            if (!h.chunked && !h.length) h.close = true;  // ends with the connection
            return h;
        }
    }

    // The body of the answer `h` heads; sink(std::string_view) -> bool, false to stop.
    template <class Sink>
    std::expected<End, std::string> body(const Head& h, Sink&& sink) {
        if (h.length) return deliver(*h.length, sink);
        if (!h.chunked) return deliver_to_close(sink);
        for (;;) {
            auto size_line = line();
            if (!size_line) return std::unexpected("in a chunk size line: " + size_line.error());
            // hex size, then optional whitespace and extensions (;name[=value]), ignored
            const std::string_view sl = *size_line;
            uint64_t n = 0;
            auto [p, ec] = std::from_chars(sl.data(), sl.data() + sl.size(), n, 16);
            const std::string_view rest = trim(sl.substr(p - sl.data()));
            if (ec != std::errc() || p == sl.data() || (!rest.empty() && rest[0] != ';')) {
                return std::unexpected("a bad chunk size line: " + std::string(sl.substr(0, 80)));
            }
            if (n == 0) {
                for (;;) {  // trailer fields up to the empty line
                    auto trailer = line();
                    if (!trailer) return std::unexpected("in the trailer: " + trailer.error());
                    if (trailer->empty()) return End::Complete;
                }
            }
            auto got = deliver(n, sink);
            if (!got || *got == End::Stopped) return got;
            auto crlf = line();
            if (!crlf) return std::unexpected("after a chunk: " + crlf.error());
            if (!crlf->empty()) return std::unexpected("a chunk longer than its size line says");
        }
    }

  private:
    static constexpr size_t kBufBytes = 256 * 1024;

    static bool iequals(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    }
    static std::string_view trim(std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    }
    static bool has_token(std::string_view list, std::string_view token) {
        while (!list.empty()) {
            const size_t comma = list.find(',');
            if (iequals(trim(list.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        return false;
    }

    // More bytes into the buffer after the unread ones; an error at the connection's end.
    std::expected<void, std::string> fill() {
        if (begin_ == end_) begin_ = end_ = 0;
        if (end_ == buf_.size()) {
            if (begin_ == 0) return std::unexpected("a line longer than the read buffer");
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);  // a partial line
            end_ -= begin_;
            begin_ = 0;
        }
        beast::error_code ec;
        const size_t n = s_.read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), ec);
        if (ec == asio::error::eof) eof_ = true;
        if (ec) return std::unexpected(eof_ ? "the connection closed" : ec.message());
        end_ += n;
        return {};
    }

    // The next line without its line end (CRLF, or a bare LF).
    std::expected<std::string_view, std::string> line() {
        size_t scanned = begin_;
        for (;;) {
            const char* nl = static_cast<const char*>(
                std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
            if (nl) {
                std::string_view l(buf_.data() + begin_, nl - (buf_.data() + begin_));
                begin_ = nl - buf_.data() + 1;
                if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
                return l;
            }
            const size_t had = end_ - begin_;
            if (auto f = fill(); !f) return std::unexpected(f.error());
            scanned = begin_ + had;
        }
    }

    template <class Sink>
    std::expected<End, std::string> deliver(uint64_t n, Sink& sink) {
        while (n > 0) {
            if (begin_ == end_) {
                if (auto f = fill(); !f) return std::unexpected("in a body: " + f.error());
            }
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n, end_ - begin_));
            const std::string_view piece(buf_.data() + begin_, take);
            begin_ += take;
            n -= take;
            if (!sink(piece)) return End::Stopped;
        }
        return End::Complete;
    }

    template <class Sink>
    std::expected<End, std::string> deliver_to_close(Sink& sink) {
        for (;;) {
            if (begin_ < end_) {
                const std::string_view piece(buf_.data() + begin_, end_ - begin_);
                begin_ = end_;
                if (!sink(piece)) return End::Stopped;
            }
            if (auto f = fill(); !f) {
                if (eof_) return End::Complete;
                return std::unexpected(f.error());
            }
        }
    }

    tcp::socket& s_;
    std::vector<char> buf_;
    size_t begin_ = 0, end_ = 0;  // the unread bytes
    bool eof_ = false;
};

// One keep-alive connection; it reconnects for the next call after an answer that ended it or
// after a failure.
class Client {
  public:
    // One exchange's outcome. A failure is a transport one: no answer, or an answer that ended
    // before its framing said it was complete (`broken`).
    struct Answer {
        size_t bytes = 0;  // the body's size, de-chunked
        bool ok = false;   // HTTP 200 and not a JSON-RPC error
    };
    struct Failure {
        std::string what;
        bool broken = false;  // the answer began but did not end
    };

    Client(uint16_t port, const std::string& path, const std::string& body)
        : port_(port), socket_(io_) {
        request_ = "POST " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
        // The MCP endpoint's session, opened by the caller (bench/run).
        if (const char* session = std::getenv("VG_BENCH_MCP_SESSION")) {
            request_ += "Mcp-Session-Id: " + std::string(session) +
                        "\r\nAccept: application/json, text/event-stream\r\n";
        }
        request_ += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        connect();
    }

    std::expected<Answer, Failure> call() {
        if (!socket_.is_open()) {
            try {
                connect();
            } catch (const std::exception& e) {
                return std::unexpected(Failure{std::string("connect: ") + e.what()});
            }
        }
        beast::error_code ec;
        asio::write(socket_, asio::buffer(request_), ec);
        if (ec) return drop(Failure{"write: " + ec.message()});
        auto h = reader_->head();
        if (!h) return drop(Failure{h.error()});
        Answer a;
        char first[8];
        size_t have = 0;
        auto end = reader_->body(*h, [&](std::string_view piece) {
            if (have < sizeof first) {
                const size_t n = std::min(sizeof first - have, piece.size());
                std::memcpy(first + have, piece.data(), n);
                have += n;
            }
            a.bytes += piece.size();
            return true;
        });
        if (!end) return drop(Failure{end.error(), true});
        if (h->close) socket_.close(ec);
        // JSON-RPC failures begin with the error member (members are in ascending order).
        a.ok = h->status == 200 && std::string_view(first, have) != "{\"error\"";
        return a;
    }

  private:
    void connect() {
        socket_ = tcp::socket(io_);
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        socket_.set_option(tcp::no_delay(true));
        reader_.emplace(socket_);
    }
    std::unexpected<Failure> drop(Failure f) {
        beast::error_code ec;
        socket_.close(ec);
        return std::unexpected(std::move(f));
    }

    uint16_t port_;
    asio::io_context io_;
    tcp::socket socket_;
    std::optional<AnswerReader> reader_;
    std::string request_;
};

std::optional<long> status_kib(long pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string want = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(want, 0) == 0) return std::strtol(line.c_str() + want.size(), nullptr, 10);
    }
    return std::nullopt;
}

bool reset_peak(long pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

int fail(const std::string& what) {
    std::fprintf(stderr, "vg_bench_http: %s\n", what.c_str());
    return 1;
}

int run_load(uint16_t port, const std::string& path, const std::string& body, int clients,
             double seconds) {
    std::vector<std::vector<double>> lat(clients);
    std::atomic<long> errors{0};
    std::atomic<int> phase{0};  // 0 warm-up, 1 measured, 2 stop
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            try {
                Client client(port, path, body);
                while (phase.load() < 2) {
                    const int p = phase.load();
                    const auto t0 = Clock::now();
                    auto r = client.call();
                    const double us = us_since(t0);
                    if (!r) {
                        ++errors;
                        return;
                    }
                    if (!r->ok) ++errors;
                    if (p == 1 && phase.load() == 1) lat[c].push_back(us);
                }
            } catch (const std::exception&) {
                ++errors;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    phase = 1;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    phase = 2;
    const double elapsed = us_since(t0) / 1e6;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    vg::bench::Report rep;
    rep.num("clients", clients);
    rep.num("calls", static_cast<double>(all.size()));
    rep.num("calls_per_s", static_cast<double>(all.size()) / elapsed);
    rep.num("median_us", median(all));
    rep.num("p99_us", quantile(all, 0.99));
    rep.num("errors", static_cast<double>(errors.load()));
    rep.print();
    return errors.load() == 0 ? 0 : 1;
}

int run_calls(uint16_t port, const std::string& path, const std::string& body, int calls,
              long pid) {
    Client client(port, path, body);
    std::vector<double> times;  // of the calls that succeeded
    long peak_extra_kib = 0;
    size_t bytes = 0;
    long errors = 0, broken = 0;
    // With a pid, one call first that is neither timed nor measured: what the service sets up
    // once for such calls (helper threads, kept buffers) is not the call's memory.
    if (pid > 0) (void)client.call();
    for (int i = 0; i < calls; ++i) {
        std::optional<long> before;
        if (pid > 0 && reset_peak(pid)) before = status_kib(pid, "VmRSS");
        const auto t0 = Clock::now();
        auto r = client.call();
        const double us = us_since(t0);
        if (!r || !r->ok) {
            ++errors;
            if (!r && r.error().broken) ++broken;
            std::fprintf(stderr, "vg_bench_http: call %d failed: %s\n", i,
                         r ? "an error answer" : r.error().what.c_str());
        } else {
            times.push_back(us);
            bytes = r->bytes;
        }
        if (std::getenv("VG_BENCH_EACH")) std::fprintf(stderr, "call %d: %.0f us\n", i, us);
        if (before) {
            if (auto hwm = status_kib(pid, "VmHWM")) {
                peak_extra_kib = std::max(peak_extra_kib, *hwm - *before);
            }
        }
    }
    vg::bench::Report rep;
    rep.num("median_us", median(times));
    rep.num("min_us", quantile(times, 0));
    rep.num("body_bytes", static_cast<double>(bytes));
    rep.num("errors", static_cast<double>(errors));
    rep.num("broken", static_cast<double>(broken));
    if (pid > 0) rep.num("peak_extra_bytes", static_cast<double>(peak_extra_kib) * 1024);
    rep.print();
    return errors == 0 ? 0 : 1;
}

int run_batch(uint16_t port, const std::string& path, const std::string& body, int clients,
              int rounds) {
    std::vector<std::unique_ptr<Client>> conns;
    for (int c = 0; c < clients; ++c) conns.push_back(std::make_unique<Client>(port, path, body));
    std::vector<double> times;
    std::atomic<long> errors{0};
    Clock::time_point start;
    std::barrier sync(clients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int r = 0; r < rounds + 1; ++r) {
                sync.arrive_and_wait();  // start together
                auto a = conns[c]->call();
                if (!a || !a->ok) ++errors;
                sync.arrive_and_wait();  // all answered
            }
        });
    }
    for (int r = 0; r < rounds + 1; ++r) {
        sync.arrive_and_wait();
        start = Clock::now();
        sync.arrive_and_wait();
        if (r > 0) times.push_back(us_since(start));  // round 0 opens the pool's connections
    }
    for (auto& t : threads) t.join();
    vg::bench::Report rep;
    rep.num("clients", clients);
    rep.num("median_us", median(times));
    rep.num("errors", static_cast<double>(errors.load()));
    rep.print();
    return errors.load() == 0 ? 0 : 1;
}

int run_stream(uint16_t port, const std::string& target, double warm_s, double seconds) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    asio::write(socket, asio::buffer(req));
    auto wall_ms = [] {
        return std::chrono::duration<double, std::milli>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto start = Clock::now();
    auto since = [&] { return us_since(start) / 1e6; };
    AnswerReader reader(socket);
    auto h = reader.head();
    if (!h) return fail("stream: " + h.error());
    if (h->status != 200) return fail("stream refused: HTTP " + std::to_string(h->status));
    std::string buf;
    std::vector<double> lat;
    bool bad = false;
    auto end = reader.body(*h, [&](std::string_view piece) {
        const double now = wall_ms();
        buf.append(piece);
        size_t at = 0;
        for (size_t end; (end = buf.find("\n\n", at)) != std::string::npos; at = end + 2) {
            const std::string_view ev(buf.data() + at, end - at);
            if (!ev.starts_with("event: ticks\n") || since() < warm_s) continue;
            const size_t m = ev.find("\"time_msc\":");
            if (m == std::string_view::npos) {
                bad = true;
                return false;
            }
            lat.push_back(now - std::strtod(ev.data() + m + 11, nullptr));
        }
        buf.erase(0, at);
        return since() < warm_s + seconds;
    });
    if (bad) return fail("a tick without time_msc");
    if (!end) return fail("stream ended: " + end.error());
    if (*end == AnswerReader::End::Complete) return fail("stream ended early");
    std::string out = "{\"events\": " + std::to_string(lat.size()) + ", \"latencies_ms\": [";
    for (size_t i = 0; i < lat.size(); ++i) {
        char num[32];
        std::snprintf(num, sizeof num, "%s%.3f", i ? "," : "", lat[i]);
        out += num;
    }
    std::printf("%s]}\n", out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if (a.size() >= 6 && a[0] == "load") {
            return run_load(std::atoi(a[1].c_str()), a[2], a[3], std::atoi(a[4].c_str()),
                            std::atof(a[5].c_str()));
        }
        if (a.size() >= 5 && a[0] == "calls") {
            return run_calls(std::atoi(a[1].c_str()), a[2], a[3], std::atoi(a[4].c_str()),
                             a.size() > 5 ? std::atol(a[5].c_str()) : 0);
        }
        if (a.size() >= 5 && a[0] == "stream") {
            return run_stream(std::atoi(a[1].c_str()), a[2], std::atof(a[3].c_str()),
                              std::atof(a[4].c_str()));
        }
        if (a.size() >= 6 && a[0] == "batch") {
            return run_batch(std::atoi(a[1].c_str()), a[2], a[3], std::atoi(a[4].c_str()),
                             std::atoi(a[5].c_str()));
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return fail("usage: see the top of bench/http_bench.cpp");
}
