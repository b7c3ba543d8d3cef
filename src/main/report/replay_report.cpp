#include "main/report/replay_report.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace vg {

namespace {

constexpr uint32_t kEntryIn = 0, kEntryOut = 1, kEntryInOut = 2, kEntryOutBy = 3;
constexpr uint32_t kDealBuy = 0, kDealSell = 1;
constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kDayMs = 86400000;

bool trading_deal(const TradeDeal& d) { return d.type == kDealBuy || d.type == kDealSell; }

// The bar (by its close, in bars since 1970) a sample at `t` closes: a sample at a bar's open
// time is the previous bar's close.
int64_t closing_bar(int64_t t, int64_t bar_ms) {
    return t / bar_ms + (t % bar_ms > 0 ? 1 : 0);
}

json::Value number_or_null(std::optional<double> v) {
    return v && std::isfinite(*v) ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

std::vector<ReportTrade> pair_trades(const std::vector<TradeDeal>& deals) {
    struct Entry {
        const TradeDeal* deal;
    };
    std::unordered_map<int64_t, Entry> entries;
    std::vector<ReportTrade> out;
    for (const TradeDeal& d : deals) {
        if (!trading_deal(d)) continue;
        if (d.entry == kEntryIn) {
            entries.emplace(d.position_id, Entry{&d});
            continue;
        }
        if (d.entry != kEntryOut && d.entry != kEntryOutBy && d.entry != kEntryInOut) continue;
        auto it = entries.find(d.position_id);
        if (it == entries.end()) continue;  // its entry lies before the deals asked for
        const TradeDeal& in = *it->second.deal;
        ReportTrade t;
        t.position = d.position_id;
        t.symbol = d.symbol;
        t.type = in.type;
        t.volume = d.volume;
        t.entry_msc = in.time_msc;
        t.exit_msc = d.time_msc;
        t.entry_price = in.price;
        t.exit_price = d.price;
        t.profit = d.profit;
        const double share = in.volume > 0 ? std::min(1.0, d.volume / in.volume) : 1.0;
        t.commission = d.commission + d.fee + (in.commission + in.fee) * share;
        t.swap = d.swap;
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::pair<int64_t, int64_t>> position_spans(const std::vector<TradeDeal>& deals,
                                                        int64_t end_msc) {
    struct Open {
        int64_t from;
        double volume;
    };
    std::unordered_map<int64_t, Open> open;
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const TradeDeal& d : deals) {
        if (!trading_deal(d)) continue;
        if (d.entry == kEntryIn) {
            open.emplace(d.position_id, Open{d.time_msc, d.volume});
        } else if (auto it = open.find(d.position_id); it != open.end()) {
            it->second.volume -= d.volume;
            if (it->second.volume <= 1e-9) {
                spans.emplace_back(it->second.from, d.time_msc);
                open.erase(it);
            }
        }
    }
    for (const auto& [id, o] : open) spans.emplace_back(o.from, std::max(o.from, end_msc));
    return spans;
}

bool EquityTrack::add(const EquitySample& s) {
    if (!samples_.empty() && s.time_msc < samples_.back().time_msc) return false;
    peak_ = samples_.empty() ? s.equity : std::max(peak_, s.equity);
    const double dd = peak_ - s.equity;
    max_dd_ = std::max(max_dd_, dd);
    if (peak_ > 0) max_dd_pct_ = std::max(max_dd_pct_, 100.0 * dd / peak_);
    // One sample per minute of replay time is kept: the latest of its minute.
    if (!samples_.empty() && closing_bar(samples_.back().time_msc, kMinuteMs) ==
                                 closing_bar(s.time_msc, kMinuteMs) &&
        samples_.size() > 1) {
        samples_.back() = s;
    } else {
        samples_.push_back(s);
    }
    return true;
}

void ReplayLedger::add(const std::string& id, const EquitySample& s) {
    std::lock_guard lock(mu_);
    EquityTrack& t = tracks_[id];
    if (!t.add(s)) {
        t = EquityTrack{};
        t.add(s);
    }
}

bool ReplayLedger::has(const std::string& id) const {
    std::lock_guard lock(mu_);
    return tracks_.contains(id);
}

void ReplayLedger::forget(const std::string& id) {
    std::lock_guard lock(mu_);
    tracks_.erase(id);
}

std::optional<EquityTrack> ReplayLedger::track(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return std::nullopt;
    return it->second;
}

ReplayLedger& replay_ledger() {
    static ReplayLedger ledger;
    return ledger;
}

json::Object build_report(const std::vector<TradeDeal>& deals, const EquityTrack& track,
                          int64_t bar_ms, size_t max_points) {
    const std::vector<EquitySample>& samples = track.samples();
    const int64_t from = samples.empty() ? 0 : samples.front().time_msc;
    const int64_t to = samples.empty() ? 0 : samples.back().time_msc;

    const std::vector<ReportTrade> trades = pair_trades(deals);
    json::Array trade_list;
    double net = 0, gross_profit = 0, gross_loss = 0;
    size_t wins = 0;
    for (const ReportTrade& t : trades) {
        const double n = t.net();
        net += n;
        if (n > 0) {
            gross_profit += n;
            ++wins;
        } else if (n < 0) {
            gross_loss += n;
        }
        json::Object o;
        o["position"] = t.position;
        o["symbol"] = t.symbol;
        o["type"] = static_cast<uint64_t>(t.type);
        o["side"] = t.type == kDealBuy ? "buy" : "sell";
        o["volume"] = t.volume;
        o["entry_msc"] = t.entry_msc;
        o["entry_price"] = t.entry_price;
        o["exit_msc"] = t.exit_msc;
        o["exit_price"] = t.exit_price;
        o["profit"] = t.profit;
        o["commission"] = t.commission;
        o["swap"] = t.swap;
        o["net"] = n;
        trade_list.emplace_back(std::move(o));
    }

    // The curve: the last sample of each closed bar, and the first sample as the start.
    std::vector<const EquitySample*> points;
    for (const EquitySample& s : samples) {
        if (!points.empty() && points.size() > 1 &&
            closing_bar(points.back()->time_msc, bar_ms) == closing_bar(s.time_msc, bar_ms)) {
            points.back() = &s;
        } else {
            points.push_back(&s);
        }
    }
    json::Array curve;
    auto point = [&](const EquitySample& s) {
        json::Object o;
        o["time_msc"] = s.time_msc;
        o["balance"] = s.balance;
        o["equity"] = s.equity;
        curve.emplace_back(std::move(o));
    };
    if (points.size() <= max_points || max_points < 2) {
        for (const EquitySample* s : points) point(*s);
    } else {
        const size_t n = points.size();
        for (size_t i = 0; i < max_points; ++i) {
            const size_t k = (i * (n - 1) + (max_points - 1) / 2) / (max_points - 1);
            point(*points[k]);
        }
    }

    // Daily returns: the equity at the end of each server day against the day before's (the
    // first day against the first sample).
    std::vector<double> returns;
    if (!samples.empty()) {
        auto day_of = [](int64_t t) { return (t - 1) / kDayMs; };  // midnight closes the day before
        double base = samples.front().equity, last = base;
        int64_t day = day_of(samples.front().time_msc);
        bool moved = false;
        for (size_t i = 1; i < samples.size(); ++i) {
            const int64_t d = day_of(samples[i].time_msc);
            if (d != day && moved) {
                if (base != 0) returns.push_back(last / base - 1);
                base = last;
                moved = false;
            }
            day = d;
            last = samples[i].equity;
            moved = true;
        }
        if (moved && base != 0) returns.push_back(last / base - 1);
    }
    std::optional<double> sharpe;
    if (returns.size() >= 2) {
        double mean = 0;
        for (double r : returns) mean += r;
        mean /= static_cast<double>(returns.size());
        double var = 0;
        for (double r : returns) var += (r - mean) * (r - mean);
        var /= static_cast<double>(returns.size() - 1);
        if (var > 0) sharpe = mean / std::sqrt(var) * std::sqrt(252.0);
    }

    // Exposure: the union of the positions' open spans within the replayed time.
    std::optional<double> exposure;
    if (to > from) {
        auto spans = position_spans(deals, to);
        std::sort(spans.begin(), spans.end());
        int64_t covered = 0, reach = from;
        for (auto [a, b] : spans) {
            a = std::max(a, reach);
            b = std::min(b, to);
            if (b > a) {
                covered += b - a;
                reach = b;
            }
        }
        exposure = static_cast<double>(covered) / static_cast<double>(to - from);
    }

    const size_t n = trades.size();
    json::Object figures;
    figures["net_profit"] = net;
    figures["gross_profit"] = gross_profit;
    figures["gross_loss"] = gross_loss;
    figures["profit_factor"] =
        number_or_null(gross_loss < 0 ? std::optional(gross_profit / -gross_loss) : std::nullopt);
    figures["max_drawdown"] = track.max_drawdown();
    figures["max_drawdown_pct"] = track.max_drawdown_pct();
    figures["trades"] = static_cast<uint64_t>(n);
    figures["win_rate"] =
        number_or_null(n ? std::optional(static_cast<double>(wins) / static_cast<double>(n)) : std::nullopt);
    figures["average_trade"] =
        number_or_null(n ? std::optional(net / static_cast<double>(n)) : std::nullopt);
    figures["sharpe"] = number_or_null(sharpe);
    figures["exposure"] = number_or_null(exposure);
    figures["start_equity"] = samples.empty() ? json::Value(nullptr) : json::Value(samples.front().equity);
    figures["end_equity"] = samples.empty() ? json::Value(nullptr) : json::Value(samples.back().equity);

    json::Object out;
    out["from_msc"] = from;
    out["to_msc"] = to;
    out["trades"] = std::move(trade_list);
    out["curve"] = std::move(curve);
    out["figures"] = std::move(figures);
    return out;
}

}  // namespace vg
