// Load against the running service with a simulator session (CTest label "load"):
//   - many keep-alive clients making mixed small calls for a while: no error, and no threads,
//     descriptors or memory left behind;
//   - thousands of connections opened at once: a normal call still answers, nothing leaks;
//   - hundreds of clients trickling their headers: a normal call still answers;
//   - connections beyond VARDLEN_MAX_CONNECTIONS: 503 with the error envelope.
// Sizes and durations come from the environment so that the README figures can be measured
// with larger ones: VG_LOAD_SECONDS (30), VG_LOAD_CLIENTS (64), VG_LOAD_CONNECTIONS (2000
// natively, 500 under Wine), VG_LOAD_SLOW_CLIENTS (500). Every measured figure is printed as a
// "[figure]" line.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "reliability/rel_support.h"
#include "support/http_client.h"
#include "support/sim_fixture.h"

namespace vg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::call;
using test::HttpConnection;
using test::LiveService;
using test::make_request;
using test::ProcessResources;
using test::report_figure;

uint64_t env_number(const char* name, uint64_t def) {
    auto v = platform::get_env(name);
    if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos) return def;
    return std::stoull(*v);
}

std::string ms(Clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", std::chrono::duration<double, std::milli>(d).count());
    return buf;
}

// A service with an attached simulator; resources of the service process on demand.
class LoadFixture : public ::testing::Test {
  protected:
    void start(test::EnvOverrides env = {}) {
        sim_ = std::make_unique<test::SimProcess>(test::install_sim(dirs_ / "sim"));
        ASSERT_TRUE(sim_->started()) << sim_->error();
        service_ = std::make_unique<LiveService>(std::move(env));
        ASSERT_TRUE(service_->ready()) << service_->runner().stderr_text();
        ASSERT_TRUE(test::attach(port(), sim_->exe()));
        pid_ = test::linux_pid_of_service(service_->runner(), service_->term_root());
        ASSERT_TRUE(pid_.has_value()) << "the service's process is not found in /proc";
    }
    uint16_t port() const { return service_->port(); }
    ProcessResources resources() {
        auto r = test::process_resources(*pid_);
        EXPECT_TRUE(r.has_value());
        return r.value_or(ProcessResources{});
    }
    // The resources once they have stayed the same for a moment (threads of connections that
    // just closed have ended).
    ProcessResources settled() {
        ProcessResources last = resources();
        int same = 0;
        test::wait_until(
            [&] {
                const ProcessResources now = resources();
                same = now.threads == last.threads && now.descriptors == last.descriptors ? same + 1
                                                                                          : 0;
                last = now;
                return same >= 40;
            },
            30s);
        return last;
    }
    std::string resources_text(const ProcessResources& r) {
        return std::to_string(r.threads) + " threads, " + std::to_string(r.descriptors) +
               " descriptors, " + std::to_string(r.rss_kib / 1024) + " MiB resident";
    }
    // Waits until the threads and descriptors are back at (or below) `base`; a few more
    // descriptors may remain open in caches of the runtime.
    void expect_back_to(const ProcessResources& base, std::string_view what) {
        ProcessResources now;
        bool back = test::wait_until(
            [&] {
                now = resources();
                return now.threads <= base.threads && now.descriptors <= base.descriptors + 4;
            },
            60s);
        report_figure(std::string(what) + ", service afterwards", resources_text(now));
        EXPECT_TRUE(back) << "before: " << resources_text(base)
                          << "; after: " << resources_text(now);
    }
    bool normal_call(std::string_view what, std::chrono::milliseconds timeout = 60s) {
        const auto t0 = Clock::now();
        auto a =
            call(port(), "/", "mt5.symbol_info_tick", json::Object{{"symbol", "EURUSD"}}, timeout);
        report_figure(std::string(what) + ", a normal call", ms(Clock::now() - t0));
        return a && a->ok();
    }

    test::TempDir dirs_;
    std::unique_ptr<test::SimProcess> sim_;
    std::unique_ptr<LiveService> service_;
    std::optional<uint32_t> pid_;
};

// Many keep-alive clients, mixed small calls: no error; threads, descriptors and memory come
// back after the run.
TEST_F(LoadFixture, KeepAliveClientsMixedCalls) {
    // A small quarantine keeps AddressSanitizer's freed memory from looking like growth; each
    // thread's own part of it too, which fills over the run: under load the service has some 40
    // threads, and their default 1 MiB each once read as 54 MiB of growth.
    start({{"ASAN_OPTIONS",
            "quarantine_size_mb=8:thread_local_quarantine_size_kb=64:detect_leaks=0"}});
    const uint64_t clients = env_number("VG_LOAD_CLIENTS", 64);
    const auto duration = std::chrono::seconds(env_number("VG_LOAD_SECONDS", 30));
    const std::string calls[] = {
        test::rpc_body("bridge.status"),
        test::rpc_body("mt5.symbol_info_tick", json::Object{{"symbol", "EURUSD"}}),
        test::rpc_body("mt5.account_info"),
        test::rpc_body("mt5.positions_total"),
        test::rpc_body("mt5.symbol_info", json::Object{{"symbol", "GBPUSD"}}),
        test::rpc_body("mt5.copy_rates_from_pos",
                       json::Object{{"symbol", "EURUSD"}, {"tf", "M1"}, {"count", 10}}),
    };

    auto run = [&](uint64_t n, Clock::duration length, std::vector<double>* latencies,
                   std::atomic<uint64_t>& done, std::atomic<uint64_t>& errors) {
        std::vector<std::thread> threads;
        std::mutex mu;
        const auto end = Clock::now() + length;
        for (uint64_t i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                HttpConnection c;
                std::vector<double> mine;
                if (!c.connect(port())) {
                    ++errors;
                    return;
                }
                for (uint64_t k = i; Clock::now() < end; ++k) {
                    const std::string& body = calls[k % std::size(calls)];
                    const auto t0 = Clock::now();
                    bool ok = c.send(make_request("POST", "/", body));
                    auto r = ok ? c.read_response(30s) : std::nullopt;
                    ok = r && r->status == 200 && r->body.find("\"result\"") != std::string::npos;
                    if (!ok) {
                        ++errors;
                        c.close();
                        if (!c.connect(port())) return;
                        continue;
                    }
                    ++done;
                    if (latencies) {
                        mine.push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    }
                }
                if (latencies) {
                    std::lock_guard lock(mu);
                    latencies->insert(latencies->end(), mine.begin(), mine.end());
                }
            });
        }
        for (auto& t : threads) t.join();
    };
    // Warm-up, a third as long: the pool grown, the allocator's caches filled. Memory is then
    // compared from its end to the end of the measured run.
    std::atomic<uint64_t> warm_done{0}, warm_errors{0};
    run(clients, std::max<Clock::duration>(5s, duration / 3), nullptr, warm_done, warm_errors);
    EXPECT_EQ(warm_errors.load(), 0u);
    const ProcessResources base = settled();
    report_figure("keep-alive load, service before", resources_text(base));

    std::vector<double> latencies;
    std::atomic<uint64_t> done{0}, errors{0};
    const auto t0 = Clock::now();
    run(clients, duration, &latencies, done, errors);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
    };
    char line[160];
    std::snprintf(line, sizeof line,
                  "%llu calls in %.0f s (%.0f/s), %llu errors, median %.1f ms, p99 %.1f ms",
                  static_cast<unsigned long long>(done.load()), seconds, done / seconds,
                  static_cast<unsigned long long>(errors.load()), pct(0.5), pct(0.99));
    report_figure(std::to_string(clients) + " keep-alive clients, mixed calls", line);
    EXPECT_EQ(errors.load(), 0u);
    EXPECT_GT(done.load(), 0u);

    expect_back_to(base, "keep-alive load");
    const ProcessResources after = resources();
    const int64_t growth_kib =
        static_cast<int64_t>(after.rss_kib) - static_cast<int64_t>(base.rss_kib);
    report_figure("keep-alive load, resident memory growth",
                  std::to_string(growth_kib / 1024) + " MiB");
    // Well below what a leak of even a few hundred bytes per call over the run would add.
    EXPECT_LT(growth_kib, 48 * 1024)
        << "before: " << resources_text(base) << "; after: " << resources_text(after);
    EXPECT_TRUE(service_->runner().running());
}

// Thousands of connections opened at once (and left idle): a normal call still answers, and
// when they close, nothing is left behind.
TEST_F(LoadFixture, ManyConnectionsAtOnce) {
    const uint64_t n = env_number("VG_LOAD_CONNECTIONS", test::kWindowsBuild ? 500 : 2000);
    start(
        {{"VARDLEN_MAX_CONNECTIONS", std::to_string(n + 100)}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_TRUE(normal_call("before the connections"));
    const ProcessResources base = settled();

    std::vector<std::unique_ptr<HttpConnection>> conns;
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        auto c = std::make_unique<HttpConnection>();
        ASSERT_TRUE(c->connect(port())) << "connection " << i;
        conns.push_back(std::move(c));
    }
    report_figure(std::to_string(n) + " connections opened", ms(Clock::now() - t0));
    EXPECT_TRUE(normal_call(std::to_string(n) + " connections open"));
    report_figure(std::to_string(n) + " connections open, service", resources_text(resources()));
    // A request on one of the held connections is served too.
    ASSERT_TRUE(conns.back()->send(make_request("POST", "/", test::rpc_body("bridge.status"))));
    auto r = conns.back()->read_response(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);

    conns.clear();
    expect_back_to(base, std::to_string(n) + " connections");
    EXPECT_TRUE(normal_call("after the connections closed"));
}

// Hundreds of clients sending their headers a byte at a time: a normal call still answers.
TEST_F(LoadFixture, SlowClientsTricklingHeaders) {
    const uint64_t n = env_number("VG_LOAD_SLOW_CLIENTS", 500);
    start(
        {{"VARDLEN_MAX_CONNECTIONS", std::to_string(n + 100)}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    const ProcessResources base = settled();
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (uint64_t i = 0; i < n; ++i) {
        auto c = std::make_unique<HttpConnection>();
        ASSERT_TRUE(c->connect(port()));
        ASSERT_TRUE(c->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
        conns.push_back(std::move(c));
    }
    // Several rounds of one more byte on every connection, with normal calls in between.
    for (int round = 0; round < 5; ++round) {
        for (auto& c : conns) c->send("a", 2s);
        EXPECT_TRUE(normal_call(std::to_string(n) + " slow clients trickling"));
    }
    conns.clear();
    expect_back_to(base, std::to_string(n) + " slow clients");
}

// Beyond VARDLEN_MAX_CONNECTIONS a connection gets 503 with the JSON error envelope at once;
// once connections close, calls are served again.
TEST_F(LoadFixture, ConnectionsBeyondTheCapGet503) {
    start({{"VARDLEN_MAX_CONNECTIONS", "8"}});
    std::vector<std::unique_ptr<HttpConnection>> held;
    // Wait until the service counts all of them (they are accepted one by one).
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<HttpConnection>());
        ASSERT_TRUE(held.back()->connect(port()));
        ASSERT_TRUE(held.back()->send(make_request("GET", "/", "")));
        ASSERT_TRUE(held.back()->read_response(10s).has_value());
    }
    auto r = test::http_request(port(), "POST", "/", test::rpc_body("bridge.status"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->values("Content-Type"),
              std::vector<std::string>{"application/json; charset=utf-8"});
    auto v = json::parse(r->body);
    ASSERT_TRUE(v.has_value()) << r->body;
    EXPECT_EQ(json::to_string(*v->find("error")->find("code")), "-32000");
    EXPECT_NE(service_->runner().stderr_text().find("[bridge] 拒绝连接：已有 8 个连接"),
              std::string::npos);

    held.clear();
    EXPECT_TRUE(test::wait_until([&] {
        auto a = call(port(), "/", "bridge.status", json::Object{}, 5s);
        return a && a->ok();
    }));
}

}  // namespace
}  // namespace vg
