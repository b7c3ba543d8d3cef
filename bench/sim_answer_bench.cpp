// The simulator's own share of a large answer: the time its terminal takes to make the answer
// payload, measured in process with no pipe, so that a floor for an end-to-end figure can count
// the terminal's work apart from the transfer. Same settings as the benchmark's simulator.
// The same answers made in pieces, as the simulator's pipe sends them, are timed too: to the
// first piece (what a reader waits before records arrive) and to the last.
//
// Usage: vg_bench_sim_answer [rounds] [ticks_from] [extra symbols] [now]
// Prints one JSON object (microseconds, medians over the rounds): sim_<answer>_us for the whole
// answer, sim_<answer>_first_piece_us and sim_<answer>_pieces_us for the answer in pieces.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "bench_util.h"
#include "pipeclient/client/encoders.h"
#include "platform/buffers.h"
#include "pipeclient/client/mt5_client.h"
#include "sim/journal.h"
#include "sim/settings.h"
#include "sim/terminal.h"

namespace {

namespace bench = vg::bench;
constexpr uint32_t kH1 = 0x4001;

// Notes when the first piece came and how many bytes came in all.
struct TimedSink final : vg::sim::AnswerSink {
    bench::Clock::time_point first{};
    size_t bytes = 0;
    bool begin(uint32_t, size_t) override { return true; }
    bool put(std::string_view piece) override {
        if (bytes == 0) first = bench::Clock::now();
        bytes += piece.size();
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const int64_t ticks_from = argc > 2 ? std::atoll(argv[2]) : 1738540800;
    const std::string extra = argc > 3 ? argv[3] : "10000";
    const std::string now = argc > 4 ? argv[4] : "2025-03-12T14:30";

    vg::sim::SimSettings settings;
    const std::pair<std::string, std::string> given[] = {{"extra_symbols", extra}, {"now", now}};
    for (const auto& [k, v] : given) {
        if (auto bad = vg::sim::apply_setting(settings, k, v)) {
            std::fprintf(stderr, "vg_bench_sim_answer: %s\n", bad->c_str());
            return 1;
        }
    }
    vg::sim::Journal journal("");
    vg::sim::Terminal terminal(settings, vg::sim::TerminalConfig{}, journal);

    const std::string rates_req =
        vg::encode_copy_rates_from_pos_request("EURUSD", kH1, 0, bench::kBars);
    const std::string ticks_req =
        vg::encode_copy_ticks_from_request("EURUSD", ticks_from, bench::kTicks, 2);
    struct Case {
        const char* key;
        uint32_t command;
        const std::string* request;
    };
    const std::string none;
    const Case cases[] = {{"sim_rates_us", vg::cmd::kCopyRatesFromPos, &rates_req},
                          {"sim_ticks_us", vg::cmd::kCopyTicksFrom, &ticks_req},
                          {"sim_symbols_us", vg::cmd::kSymbolsGet, &none}};
    bench::Report rep;
    for (const Case& c : cases) {
        std::vector<double> times;
        size_t bytes = 0;
        terminal.answer(c.command, *c.request);  // warm-up, as the benchmark's first calls
        for (int r = 0; r < rounds; ++r) {
            const auto t0 = bench::Clock::now();
            vg::sim::Answer a = terminal.answer(c.command, *c.request);
            times.push_back(bench::us_since(t0));
            bytes = a.payload.size();
            vg::platform::give_buffer(std::move(a.payload));  // as the simulator's server does
        }
        if (bytes < 1000) {
            std::fprintf(stderr, "vg_bench_sim_answer: %s answered only %zu bytes\n", c.key, bytes);
            return 1;
        }
        rep.num(c.key, bench::median(times));

        std::vector<double> firsts, alls;
        for (int r = 0; r < rounds; ++r) {
            TimedSink sink;
            const auto t0 = bench::Clock::now();
            if (terminal.answer_in_pieces(c.command, *c.request, sink) != std::optional(true) ||
                sink.bytes != bytes) {
                std::fprintf(stderr, "vg_bench_sim_answer: %s in pieces is not the answer\n",
                             c.key);
                return 1;
            }
            alls.push_back(bench::us_since(t0));
            firsts.push_back(std::chrono::duration<double, std::micro>(sink.first - t0).count());
        }
        const std::string stem(c.key, std::string_view(c.key).size() - 3);  // less "_us"
        rep.num(stem + "_first_piece_us", bench::median(firsts));
        rep.num(stem + "_pieces_us", bench::median(alls));
    }
    rep.print();
    return 0;
}
