// HTTP load driver (native): keep-alive JSON-RPC clients against a running service (or against
// vg_bench_serve for the HTTP transfer floor).
//
//   vg_bench_http load <port> <path> <body> <clients> <seconds>
//       every client loops on one keep-alive connection for <seconds> after a short warm-up;
//       latency median and 99th percentile, calls per second.
//   vg_bench_http calls <port> <path> <body> <calls> [pid]
//       one client, <calls> calls one after another; median wall time. With a pid (Linux), the
//       peak resident memory of that process above its resident size before each call
//       (/proc/<pid>/clear_refs resets the peak; /proc/<pid>/status VmRSS and VmHWM).
//   vg_bench_http batch <port> <path> <body> <clients> <rounds>
//       <clients> connections send one call each at the same moment; median time until the
//       last answer of a round.
//   vg_bench_http stream <port> <target> <warm-up seconds> <seconds>
//       one event stream; after the warm-up, the latency of every tick event: its arrival on
//       the wall clock less its time_msc (milliseconds; the terminal's server time is UTC).
// Each prints one JSON object; times in microseconds unless named otherwise. With
// VG_BENCH_MCP_SESSION set, every request carries it as Mcp-Session-Id (calls to /mcp).

#include <atomic>
#include <chrono>
#include <utility>
#include <barrier>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using vg::bench::Clock;
using vg::bench::median;
using vg::bench::quantile;
using vg::bench::us_since;

// One keep-alive connection.
class Client {
  public:
    Client(uint16_t port, std::string path, std::string body) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket_.set_option(tcp::no_delay(true));
        req_.method(http::verb::post);
        req_.target(path);
        req_.version(11);
        req_.set(http::field::host, "127.0.0.1");
        req_.set(http::field::content_type, "application/json");
        req_.keep_alive(true);
        // The MCP endpoint's session, opened by the caller (bench/run).
        if (const char* session = std::getenv("VG_BENCH_MCP_SESSION")) {
            req_.set("Mcp-Session-Id", session);
            req_.set(http::field::accept, "application/json, text/event-stream");
        }
        req_.body() = std::move(body);
        req_.prepare_payload();
    }

    // One exchange; the answer body's size, or nothing on a failure. `ok` tells whether the
    // answer was HTTP 200 and not a JSON-RPC error.
    std::optional<size_t> call(bool* ok) {
        beast::error_code ec;
        http::write(socket_, req_, ec);
        if (ec) return std::nullopt;
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<uint64_t>::max());
        http::read(socket_, buf_, parser, ec);
        if (ec) return std::nullopt;
        const std::string& b = parser.get().body();
        // JSON-RPC failures begin with the error member (members are in ascending order).
        *ok = parser.get().result() == http::status::ok && b.rfind("{\"error\"", 0) != 0;
        return b.size();
    }

  private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buf_;
    http::request<http::string_body> req_;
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
                    bool ok = false;
                    auto r = client.call(&ok);
                    const double us = us_since(t0);
                    if (!r) {
                        ++errors;
                        return;
                    }
                    if (!ok) ++errors;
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
    std::vector<double> times;
    long peak_extra_kib = 0;
    size_t bytes = 0;
    for (int i = 0; i < calls; ++i) {
        std::optional<long> before;
        if (pid > 0 && reset_peak(pid)) before = status_kib(pid, "VmRSS");
        const auto t0 = Clock::now();
        bool ok = false;
        auto r = client.call(&ok);
        times.push_back(us_since(t0));
        if (!r || !ok) return fail("call failed");
        if (std::getenv("VG_BENCH_EACH")) std::fprintf(stderr, "call %d: %.0f us\n", i, times.back());
        bytes = *r;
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
    if (pid > 0) rep.num("peak_extra_bytes", static_cast<double>(peak_extra_kib) * 1024);
    rep.print();
    return 0;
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
                bool ok = false;
                if (!conns[c]->call(&ok) || !ok) ++errors;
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
    std::string buf;
    std::vector<double> lat;
    bool head = true;
    char chunk[65536];
    while (since() < warm_s + seconds) {
        beast::error_code ec;
        const size_t n = socket.read_some(asio::buffer(chunk), ec);
        if (ec) return fail("stream ended: " + ec.message());
        const double now = wall_ms();
        buf.append(chunk, n);
        size_t at = 0;
        if (head) {
            const size_t end = buf.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (!buf.starts_with("HTTP/1.1 200 ")) return fail("stream refused: " + buf);
            head = false;
            at = end + 4;
        }
        for (size_t end; (end = buf.find("\n\n", at)) != std::string::npos; at = end + 2) {
            const std::string_view ev(buf.data() + at, end - at);
            if (!ev.starts_with("event: ticks\n") || since() < warm_s) continue;
            const size_t m = ev.find("\"time_msc\":");
            if (m == std::string_view::npos) return fail("a tick without time_msc");
            lat.push_back(now - std::strtod(ev.data() + m + 11, nullptr));
        }
        buf.erase(0, at);
    }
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
