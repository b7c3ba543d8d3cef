// The backtest report's arithmetic on small hand-made deals and samples.
#include <gtest/gtest.h>

#include "main/report/page.h"
#include "main/report/replay_report.h"

namespace vg {
namespace {

constexpr int64_t kT0 = 1741737600000;  // 2025-03-12 00:00 server time, in milliseconds
constexpr int64_t kMin = 60000, kDay = 86400000;

TradeDeal deal(int64_t ticket, int64_t position, uint32_t type, uint32_t entry, double volume,
               double price, int64_t t, double profit = 0, double commission = 0) {
    TradeDeal d;
    d.ticket = ticket;
    d.position_id = position;
    d.type = type;
    d.entry = entry;
    d.volume = volume;
    d.price = price;
    d.time_msc = t;
    d.profit = profit;
    d.commission = commission;
    d.symbol = "EURUSD";
    return d;
}

EquityTrack track(std::initializer_list<EquitySample> samples) {
    EquityTrack t;
    for (const EquitySample& s : samples) EXPECT_TRUE(t.add(s));
    return t;
}

double num(const json::Object& o, const char* key) { return o.at(key).to_double(); }

// A partial close, a close-by, a balance deal and a position left open: trades, exposure and
// the money figures.
TEST(ReplayReport, TradesAndFiguresFromDeals) {
    const std::vector<TradeDeal> deals = {
        deal(1, 0, 2, 0, 0, 0, kT0, 10000),                        // the deposit: no trade
        deal(2, 10, 0, 0, 0.2, 1.1000, kT0 + 1 * kMin, 0, -1.0),  // buy 0.2, commission 1
        deal(3, 10, 1, 1, 0.1, 1.1010, kT0 + 3 * kMin, 10.0),     // half out: +10
        deal(4, 20, 1, 0, 0.1, 1.1010, kT0 + 4 * kMin),           // sell 0.1
        deal(5, 10, 1, 1, 0.1, 1.0990, kT0 + 5 * kMin, -10.0),    // the rest out: -10
        deal(6, 20, 0, 3, 0.1, 1.1000, kT0 + 6 * kMin, 10.0),     // out by: +10
        deal(7, 30, 0, 0, 0.1, 1.1000, kT0 + 8 * kMin),           // still open at the end
    };
    const EquityTrack t = track({{kT0, 10000, 10000}, {kT0 + 10 * kMin, 10009, 10012}});
    const json::Object r = build_report(deals, t, kMin, 2000);

    const json::Array& trades = r.at("trades").as_array();
    ASSERT_EQ(trades.size(), 3u);
    const json::Object& first = trades[0].as_object();
    EXPECT_EQ(first.at("side").as_string(), "buy");
    EXPECT_EQ(first.at("entry_msc").as_int(), kT0 + kMin);
    EXPECT_EQ(first.at("exit_msc").as_int(), kT0 + 3 * kMin);
    EXPECT_DOUBLE_EQ(num(first, "entry_price"), 1.1000);
    EXPECT_DOUBLE_EQ(num(first, "exit_price"), 1.1010);
    EXPECT_DOUBLE_EQ(num(first, "commission"), -0.5);  // half the entry's, for half the volume
    EXPECT_DOUBLE_EQ(num(first, "net"), 9.5);
    EXPECT_EQ(trades[1].as_object().at("position").as_int(), 10);
    EXPECT_EQ(trades[2].as_object().at("side").as_string(), "sell");

    const json::Object& f = r.at("figures").as_object();
    struct Row {
        const char* key;
        double want;
    };
    // Nets: 9.5, -10.5, 10.
    for (const Row& row : {Row{"net_profit", 9.0}, Row{"gross_profit", 19.5}, Row{"gross_loss", -10.5},
                           Row{"profit_factor", 19.5 / 10.5}, Row{"trades", 3},
                           Row{"win_rate", 2.0 / 3}, Row{"average_trade", 3.0},
                           // open 1–6 min (10: 1–5, 20: 4–6) and 8–10 min of 10 minutes
                           Row{"exposure", 0.7}}) {
        SCOPED_TRACE(row.key);
        EXPECT_NEAR(num(f, row.key), row.want, 1e-12);
    }
    EXPECT_TRUE(f.at("sharpe").is_null());  // one day only
}

// Daily returns, the Sharpe ratio and drawdown, with the curve one point per bar.
TEST(ReplayReport, SharpeDrawdownAndCurve) {
    // The first sample opens day 1; a sample at midnight closes the day before.
    const EquityTrack t = track({{kT0, 10000, 10000},
                                 {kT0 + kDay / 2, 10000, 10050},
                                 {kT0 + kDay, 10100, 10100},
                                 {kT0 + 2 * kDay, 9999, 9999},
                                 {kT0 + 3 * kDay, 10200, 10200}});
    const json::Object r = build_report({}, t, kDay, 2000);
    const json::Object& f = r.at("figures").as_object();
    // Returns 10100/10000-1, 9999/10100-1, 10200/9999-1: mean / sample deviation × √252.
    EXPECT_NEAR(num(f, "sharpe"), 6.943281816052001, 1e-9);
    EXPECT_DOUBLE_EQ(num(f, "max_drawdown"), 101);
    EXPECT_NEAR(num(f, "max_drawdown_pct"), 1.0, 1e-12);  // 101 below the peak of 10100
    EXPECT_TRUE(f.at("profit_factor").is_null());
    EXPECT_TRUE(f.at("win_rate").is_null());
    EXPECT_NEAR(num(f, "exposure"), 0.0, 0);
    // Points: the start, then the close of each day (the half-day sample is folded in).
    const json::Array& curve = r.at("curve").as_array();
    ASSERT_EQ(curve.size(), 4u);
    EXPECT_EQ(curve[1].as_object().at("time_msc").as_int(), kT0 + kDay);
    EXPECT_EQ(r.at("from_msc").as_int(), kT0);
    EXPECT_EQ(r.at("to_msc").as_int(), kT0 + 3 * kDay);
}

// At most max_points, evenly spread, the first and the last kept.
TEST(ReplayReport, CurveIsThinnedEvenly) {
    EquityTrack t;
    for (int m = 0; m < 10; ++m) t.add({kT0 + m * kMin, 10000, 10000.0 + m});
    const json::Object r = build_report({}, t, kMin, 4);
    const json::Array& curve = r.at("curve").as_array();
    ASSERT_EQ(curve.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(curve[i].as_object().at("equity").to_double(), 10000.0 + 3 * i) << i;
    }
}

// One sample a minute is kept (the latest), the start aside; drawdown follows every sample;
// an older sample is refused.
TEST(ReplayReport, TrackKeepsTheLatestOfEachMinute) {
    EquityTrack t;
    EXPECT_TRUE(t.add({kT0, 10000, 10000}));
    EXPECT_TRUE(t.add({kT0 + 10000, 10000, 9900}));
    EXPECT_TRUE(t.add({kT0 + 20000, 10000, 9990}));
    EXPECT_TRUE(t.add({kT0 + kMin, 10000, 10010}));  // closes the first minute
    EXPECT_TRUE(t.add({kT0 + kMin + 1, 10000, 10020}));
    ASSERT_EQ(t.samples().size(), 3u);
    EXPECT_DOUBLE_EQ(t.samples()[1].equity, 10010);
    EXPECT_DOUBLE_EQ(t.max_drawdown(), 100);
    EXPECT_FALSE(t.add({kT0, 1, 1}));
}

// Which GET targets are a session's report page; any other page request gets the dashboard.
TEST(ReplayReport, ReportPageTargets) {
    struct Case {
        std::string_view target;
        std::optional<std::string_view> id;
    };
    for (const Case& c : {Case{"/s1/report", "s1"}, Case{"/s1/report?timeframe=H1", "s1"},
                          Case{"/s1/report#x", "s1"}, Case{"/report", std::nullopt},
                          Case{"//report", std::nullopt}, Case{"/a/b/report", std::nullopt},
                          Case{"/s1/reports", std::nullopt}, Case{"/", std::nullopt},
                          Case{"/s1/", std::nullopt}}) {
        EXPECT_EQ(report_target(c.target), c.id) << c.target;
    }
}

}  // namespace
}  // namespace vg
