// The replay's free run against the bare reading of its file, in one run: a month of EURUSD M1
// bars (ticks made from them, four a bar), applied with ten open positions carrying stops that
// the account checks on every tick, against the reader merely parsing the same file.
//
// Usage: vg_bench_replay [rounds] [days]
// Prints one JSON object: ticks per second of each (medians over the rounds) and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/replay_feed.h"
#include "sim/replay_file.h"
#include "pipeclient/client/encoders.h"
#include "pipeclient/client/mt5_client.h"
#include "sim/journal.h"
#include "sim/startup.h"
#include "sim/terminal.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kStart = 1740960000;  // Monday 2025-03-03 00:00

std::string month_of_bars(int days) {
    std::string out = "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\r\n";
    double p = 1.08;
    uint64_t h = 88172645463325252ull;
    char line[160];
    for (int64_t m = 0; m < int64_t{days} * 1440; ++m) {
        h ^= h << 13, h ^= h >> 7, h ^= h << 17;
        double move = (static_cast<double>(h % 41) - 20) * 0.00001;
        double open = p, close = std::max(0.5, p + move);
        double high = std::max(open, close) + static_cast<double>(h % 7) * 0.00001;
        double low = std::min(open, close) - static_cast<double>((h >> 8) % 7) * 0.00001;
        int64_t t = kStart + m * 60;
        int64_t day = t / 86400, s = t % 86400;
        // Days to civil (2025-03 only spans one or two months; compute exactly).
        auto ymd = std::chrono::year_month_day{
            std::chrono::sys_days{std::chrono::days{day}}};
        std::snprintf(line, sizeof line, "%04d.%02u.%02u\t%02lld:%02lld:00\t%.5f\t%.5f\t%.5f\t%.5f\t%u\t0\t%u\r\n",
                      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<long long>(s / 3600),
                      static_cast<long long>(s % 3600 / 60), open, high, low, close,
                      static_cast<unsigned>(20 + h % 50), static_cast<unsigned>(8 + h % 5));
        out += line;
        p = close;
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    namespace vs = vg::sim;
    namespace platform = vg::platform;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int days = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    const std::string dir = platform::path_join(
        platform::from_fs_path(std::filesystem::temp_directory_path()),
        "vg_bench_replay_" + std::to_string(platform::current_pid()));
    if (!platform::create_dirs(dir)) return 1;
    const std::string file = platform::path_join(dir, "EURUSD.M1.csv");
    if (!platform::write_file(file, month_of_bars(days))) return 1;

    std::vector<double> parse_rate, run_rate, setup_s;
    uint64_t ticks = 0;
    for (int r = 0; r < rounds; ++r) {
        // The bare reading: every bar parsed, four ticks' worth each.
        auto t0 = Clock::now();
        auto reader = vs::ReplayReader::open_file(file);
        if (!reader) return 1;
        vs::ReplayBar b;
        uint64_t bars = 0;
        while (reader->next_bar(b).value_or(false)) ++bars;
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        parse_rate.push_back(static_cast<double>(bars * 4) / s);

        // The free run: the simulator's terminal applying the ticks, the account looking at each.
        t0 = Clock::now();
        auto feed = vs::ReplayFeed::open(dir, vs::make_catalogue(0));
        if (!feed) {
            std::fprintf(stderr, "vg_bench_replay: %s\n", feed.error().c_str());
            return 1;
        }
        vs::SimSettings settings;
        vs::Journal journal("");
        vs::TerminalConfig cfg;
        cfg.replay = feed->get();
        vs::Terminal terminal(settings, cfg, journal);
        terminal.log_in(vs::builtin_accounts().front());
        for (int i = 0; i < 10; ++i) {
            vg::TradeRequest q;
            q.action = 1;
            q.symbol = "EURUSD";
            q.type = static_cast<uint32_t>(i % 2);
            q.volume = 0.01;
            q.sl = i % 2 == 0 ? 0.5 : 1.9;
            q.tp = i % 2 == 0 ? 1.9 : 0.5;
            terminal.answer(vg::cmd::kOrderSend, vg::encode_trade_request(q));
        }
        const auto t1 = Clock::now();
        terminal.replay_steps(UINT64_MAX);
        s = std::chrono::duration<double>(Clock::now() - t1).count();
        ticks = static_cast<uint64_t>(bars) * 4;
        run_rate.push_back(static_cast<double>(ticks) / s);
        setup_s.push_back(std::chrono::duration<double>(t1 - t0).count());
        auto positions = terminal.answer(vg::cmd::kPositionsTotal, "");
        if (positions.payload.size() >= 4 && static_cast<unsigned char>(positions.payload[0]) != 10)
            std::fprintf(stderr, "vg_bench_replay: not ten positions\n");
    }
    (void)platform::remove_all(dir);
    double p = median(parse_rate), f = median(run_rate);
    std::printf("{\"ticks\": %llu, \"parse_ticks_per_s\": %.0f, \"free_run_ticks_per_s\": %.0f, "
                "\"ratio\": %.3f, \"setup_ms\": %.2f}\n",
                static_cast<unsigned long long>(ticks), p, f, f / p, median(setup_s) * 1000);
    return 0;
}
