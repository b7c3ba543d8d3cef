// The backtest report of a replaying session: trades paired from the account's deals, the balance
// and equity the service sampled at each replay step it drove, and the figures computed from them.
// The arithmetic is pure (build_report); the ledger only keeps the samples per session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "pipeclient/client/records.h"

namespace vg {

struct EquitySample {
    int64_t time_msc = 0;  // the replay clock when it was taken
    double balance = 0, equity = 0;
};

// One round trip: a position's entry deal and one deal that closed (part of) it.
struct ReportTrade {
    int64_t position = 0;
    std::string symbol;
    uint32_t type = 0;  // the entry's: 0 buy, 1 sell
    double volume = 0;  // the closing deal's
    int64_t entry_msc = 0, exit_msc = 0;
    double entry_price = 0, exit_price = 0, profit = 0, commission = 0, swap = 0;
    double net() const { return profit + commission + swap; }
};

// Trades in the order of their closing deals. A position still open yields no trade; its time
// counts for exposure through open_spans. Entry commission is shared out by closed volume.
std::vector<ReportTrade> pair_trades(const std::vector<TradeDeal>& deals);

// [entry, exit) of every position in milliseconds; a position still open ends at `end_msc`.
std::vector<std::pair<int64_t, int64_t>> position_spans(const std::vector<TradeDeal>& deals,
                                                        int64_t end_msc);

// Samples of one session: at most one per minute of replay time (the latest), with peak and
// drawdown followed over every sample offered.
class EquityTrack {
  public:
    // Answers false (and keeps nothing) for a sample older than the newest one: the caller then
    // starts a new track, since the replay has started over.
    bool add(const EquitySample& s);
    const std::vector<EquitySample>& samples() const { return samples_; }
    double max_drawdown() const { return max_dd_; }
    double max_drawdown_pct() const { return max_dd_pct_; }

  private:
    std::vector<EquitySample> samples_;
    double peak_ = 0, max_dd_ = 0, max_dd_pct_ = 0;
};

// The samples of every replaying session the service stepped, by session id.
class ReplayLedger {
  public:
    void add(const std::string& id, const EquitySample& s);
    bool has(const std::string& id) const;
    void forget(const std::string& id);
    std::optional<EquityTrack> track(const std::string& id) const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, EquityTrack> tracks_;
};

ReplayLedger& replay_ledger();

// The report as bridge.replay_report answers it: {"trades", "curve", "figures", "from_msc",
// "to_msc", "timeframe"}. `bar_ms` is the stepping timeframe's bar (curve points are the last
// sample of each bar); at most `max_points` points, evenly thinned, first and last kept.
json::Object build_report(const std::vector<TradeDeal>& deals, const EquityTrack& track,
                          int64_t bar_ms, size_t max_points);

}  // namespace vg
