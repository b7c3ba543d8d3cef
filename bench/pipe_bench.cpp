// Pipe and writer floors, measured against a running simulator with the project's own client:
//   - the raw round trip of a small command (symbol_info_tick) and of the large list answers
//     (100,000 bars, 100,000 ticks, every symbol), no HTTP and no JSON;
//   - the time to write the same bars and ticks as JSON text with a plain std::to_chars loop
//     into one pre-sized buffer (the least any JSON writer can cost), and, for comparison, the
//     service's own list writers.
//
// Usage: vg_bench_pipe <terminal64.exe path> [rounds] [small_calls] [ticks_from]
// Prints one JSON object (times in microseconds, medians over the rounds).

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/buffers.h"
#include "methods/params.h"
#include "methods/record_json.h"
#include "pipeclient/client/encoders.h"
#include "pipeclient/client/mt5_client.h"
#include "pipeclient/protocol/naming.h"
#include "tochars_floor.h"

namespace {

using vg::bench::Clock;
using vg::bench::median;
using vg::bench::us_since;

using vg::bench::kBars;
using vg::bench::kTicks;

int fail(const std::string& what) {
    std::fprintf(stderr, "vg_bench_pipe: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: vg_bench_pipe <terminal64.exe path> [rounds] [small] [from]");
    const std::string exe = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    const int small_calls = argc > 3 ? std::atoi(argv[3]) : 500;
    const int64_t ticks_from = argc > 4 ? std::atoll(argv[4]) : 1738540800;  // 2025-02-03

    vg::Mt5Client client;
    if (auto r = client.initialize(vg::compute_pipe_name(exe)); !r) return fail(r.error().display());
    const uint32_t h1 = *vg::tf_const("H1");

    const std::string tick_req = vg::encode_string("EURUSD");
    const std::string rates_req = vg::encode_copy_rates_from_pos_request("EURUSD", h1, 0, kBars);
    const std::string ticks_req =
        vg::encode_copy_ticks_from_request("EURUSD", ticks_from, kTicks, 2);

    // Decoded lists for the writers; also a warm-up of the simulator's first requests.
    auto rates = client.copy_rates_from_pos("EURUSD", h1, 0, kBars);
    if (!rates) return fail(rates.error().display());
    auto ticks = client.copy_ticks_from("EURUSD", ticks_from, kTicks, 2);
    if (!ticks) return fail(ticks.error().display());
    if (rates->size() != kBars || ticks->size() != kTicks) {
        return fail("short lists: " + std::to_string(rates->size()) + " bars, " +
                    std::to_string(ticks->size()) + " ticks");
    }

    std::vector<double> small, big_rates, big_ticks, symbols, w_rates, w_ticks, s_rates, s_ticks;
    size_t rates_payload = 0, ticks_payload = 0, symbols_payload = 0;
    size_t rates_json = 0, ticks_json = 0;
    auto buf = std::make_unique<char[]>(static_cast<size_t>(kBars) * 256);
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> calls;
        calls.reserve(small_calls);
        for (int i = 0; i < small_calls; ++i) {
            const auto t0 = Clock::now();
            auto a = client.send(vg::cmd::kSymbolInfoTick, tick_req);
            calls.push_back(us_since(t0));
            if (!a) return fail(a.error().display());
        }
        small.push_back(median(calls));

        auto t0 = Clock::now();
        auto a = client.send(vg::cmd::kCopyRatesFromPos, rates_req);
        big_rates.push_back(us_since(t0));
        if (!a) return fail(a.error().display());
        rates_payload = a->size();
        vg::platform::give_buffer(std::move(*a));  // as the service does once decoded

        t0 = Clock::now();
        a = client.send(vg::cmd::kCopyTicksFrom, ticks_req);
        big_ticks.push_back(us_since(t0));
        if (!a) return fail(a.error().display());
        ticks_payload = a->size();
        vg::platform::give_buffer(std::move(*a));  // as the service does once decoded

        t0 = Clock::now();
        a = client.send(vg::cmd::kSymbolsGet, "");
        symbols.push_back(us_since(t0));
        if (!a) return fail(a.error().display());
        symbols_payload = a->size();
        vg::platform::give_buffer(std::move(*a));  // as the service does once decoded

        t0 = Clock::now();
        rates_json = vg::bench::tochars_rates(*rates, buf.get());
        w_rates.push_back(us_since(t0));
        t0 = Clock::now();
        ticks_json = vg::bench::tochars_ticks(*ticks, buf.get());
        w_ticks.push_back(us_since(t0));

        t0 = Clock::now();
        vg::json::Fragment f = vg::rates_text(*rates);
        s_rates.push_back(us_since(t0));
        t0 = Clock::now();
        vg::json::Fragment g = vg::ticks_text(*ticks);
        s_ticks.push_back(us_since(t0));
    }

    // Small calls from eight connections at once, each on its own thread, for about a second
    // per round: the terminal side's throughput at the concurrency of the HTTP load runs.
    std::vector<double> rates8;
    for (int round = 0; round < std::min(rounds, 3); ++round) {
        std::vector<vg::Mt5Client> clients(8);
        for (auto& c : clients) {
            if (auto r = c.initialize(vg::compute_pipe_name(exe)); !r) {
                return fail(r.error().display());
            }
        }
        std::atomic<long> calls{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        const auto t0 = Clock::now();
        for (auto& c : clients) {
            threads.emplace_back([&c, &calls, &stop, &tick_req] {
                while (!stop.load()) {
                    if (!c.send(vg::cmd::kSymbolInfoTick, tick_req)) return;
                    ++calls;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        stop = true;
        for (auto& t : threads) t.join();
        rates8.push_back(static_cast<double>(calls.load()) / (us_since(t0) / 1e6));
    }

    vg::bench::Report rep;
    rep.num("pipe_small_us", median(small));
    rep.num("pipe_small_8_calls_per_s", median(rates8));
    rep.num("pipe_rates_us", median(big_rates));
    rep.num("pipe_ticks_us", median(big_ticks));
    rep.num("pipe_symbols_us", median(symbols));
    rep.num("tochars_rates_us", median(w_rates));
    rep.num("tochars_ticks_us", median(w_ticks));
    rep.num("writer_rates_us", median(s_rates));
    rep.num("writer_ticks_us", median(s_ticks));
    rep.num("rates_payload_bytes", static_cast<double>(rates_payload));
    rep.num("ticks_payload_bytes", static_cast<double>(ticks_payload));
    rep.num("symbols_payload_bytes", static_cast<double>(symbols_payload));
    rep.num("rates_json_bytes", static_cast<double>(rates_json));
    rep.num("ticks_json_bytes", static_cast<double>(ticks_json));
    rep.print();
    return 0;
}
