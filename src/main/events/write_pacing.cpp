#include "main/events/write_pacing.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "main/events/feed.h"

namespace vg {

namespace {

constexpr double kCostWeight = 1.0 / 16;  // of a round's figure in the running averages

}  // namespace

bool writes_each_symbol(double write_us, double poll_us, double period_us, size_t symbols) {
    const double passes = static_cast<double>(std::max<size_t>(symbols, 1));
    return !(write_us * passes > std::max(poll_us, period_us / 20));
}

uint64_t write_rounds(double write_us, double poll_us, double period_us, uint64_t max_rounds) {
    // Below a hundredth of the period the writes cost too little to be worth any delay.
    const double budget = std::max(poll_us, period_us / 100);
    const double most = static_cast<double>(std::max<uint64_t>(max_rounds, 1));
    if (!(write_us > budget) || !(budget > 0)) return 1;
    return static_cast<uint64_t>(std::min(std::ceil(write_us / budget), most));
}

// Writing to a stream costs one write a pass. Each symbol is written on its own while all those
// passes cost little (writes_each_symbol); beyond that a round writes once, and once a single
// pass costs more than the polling streams take turns (write_rounds).
void WritePacing::add_round(const EventSettings& settings, double round_poll_us,
                            double round_pass_us, size_t symbols) {
    poll_us += kCostWeight * (round_poll_us - poll_us);
    // A pass writes only the streams whose turn it is: scaled up to all of them.
    write_us += kCostWeight * (round_pass_us * static_cast<double>(write_every) - write_us);
    const double budget = poll_us * static_cast<double>(settings.write_share) / 100;
    const double period_us = static_cast<double>(settings.poll_ms) * 1000;
    write_every = write_rounds(write_us, budget, period_us, settings.max_batch_rounds);
    eager = write_every == 1 && writes_each_symbol(write_us, budget, period_us, symbols);
}

double EventHub::Feed::flush_due(uint64_t round, bool only_news) {
    std::vector<std::shared_ptr<Subscriber>> all;
    {
        std::lock_guard lock(mu);
        if (only_news && next_id == flushed_id) return 0;
        flushed_id = next_id;
        all = subs;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& s : all) {
        if (pacing.due(round, s->slot())) s->flush();
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
        .count();
}

}  // namespace vg
