// The simulator's market history and trading engine, driven in process where the clock can be
// moved freely.
#include "sim/market.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "sim/sim_test_util.h"
#include "sim/trading.h"

namespace vg::sim {
namespace {

using test::kFixedNowSeconds;
constexpr int64_t kNowMsc = kFixedNowSeconds * 1000 + 123;

bool same(const std::vector<Rate>& a, const std::vector<Rate>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].time != b[i].time || a[i].open != b[i].open || a[i].high != b[i].high ||
            a[i].low != b[i].low || a[i].close != b[i].close ||
            a[i].tick_volume != b[i].tick_volume)
            return false;
    }
    return true;
}

TEST(SimMarketTest, TheSeedDecidesTheHistory) {
    Market a(make_catalogue(0), 7), b(make_catalogue(0), 7), c(make_catalogue(0), 8);
    size_t eu = *a.find("EURUSD");
    auto bars = a.rates_from_pos(eu, test::kH1, 0, 200, kNowMsc, 100000);
    ASSERT_EQ(bars.size(), 200u);
    EXPECT_TRUE(same(bars, b.rates_from_pos(eu, test::kH1, 0, 200, kNowMsc, 100000)));
    EXPECT_FALSE(same(bars, c.rates_from_pos(eu, test::kH1, 0, 200, kNowMsc, 100000)));
}

// Every longer bar, the forming one included, is the aggregate of its hour bars.
TEST(SimMarketTest, LongerTimeframesAggregateTheirHours) {
    Market m(make_catalogue(0), 1);
    for (const char* name : {"EURUSD", "US500", "BTCUSD"}) {
        size_t sym = *m.find(name);
        for (uint32_t tf : {test::kH4, test::kD1, test::kW1, test::kMN1}) {
            SCOPED_TRACE(std::string(name) + " tf " + std::to_string(tf));
            auto bars = m.rates_from_pos(sym, tf, 0, 4, kNowMsc, 100000);
            ASSERT_EQ(bars.size(), 4u);
            for (const Rate& bar : bars) {
                auto hours = m.rates_range(sym, test::kH1, bar.time, period_end(tf, bar.time) - 1,
                                           kNowMsc, 100000);
                ASSERT_FALSE(hours.empty());
                Rate sum = hours.front();
                sum.time = bar.time;
                sum.tick_volume = 0;
                for (const Rate& h : hours) {
                    sum.high = std::max(sum.high, h.high);
                    sum.low = std::min(sum.low, h.low);
                    sum.close = h.close;
                    sum.tick_volume += h.tick_volume;
                }
                EXPECT_TRUE(same({sum}, {bar})) << bar.time;
            }
        }
    }
}

TEST(SimMarketTest, ClosedSessionsHaveNoBars) {
    Market m(make_catalogue(0), 1);
    const int64_t saturday = 1741392000;  // 2025-03-08 00:00
    const int64_t tuesday = 1741651200;   // 2025-03-11 00:00
    struct Case {
        const char* symbol;
        int64_t from, to;
        size_t hours;
    };
    const Case cases[] = {
        {"EURUSD", saturday, saturday + 86399, 0},
        {"BTCUSD", saturday, saturday + 86399, 24},
        {"US500", tuesday, tuesday + 3599, 0},  // the daily break
        {"US500", tuesday + 3600, tuesday + 86399, 23},
    };
    for (const Case& c : cases) {
        size_t sym = *m.find(c.symbol);
        EXPECT_EQ(m.rates_range(sym, test::kH1, c.from, c.to, kNowMsc, 100000).size(), c.hours)
            << c.symbol << " " << c.from;
        EXPECT_EQ(m.session_open(sym, c.from + 1800), c.hours != 0) << c.symbol;
    }
    // Over a weekend the last tick is Friday's close.
    auto tick = m.last_tick(*m.find("EURUSD"), (saturday + 43200) * 1000);
    ASSERT_TRUE(tick);
    EXPECT_LT(tick->time, saturday);
    EXPECT_GE(tick->time, saturday - 60);
}

// A digest of the default history: the ticks of two busy hours and their M1 bars. Settings that
// are left at their defaults must not change a single tick.
uint64_t history_digest(const Market& m, size_t sym) {
    uint64_t h = 0xCBF29CE484222325ull;
    auto add = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
    };
    auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
    const int64_t from = (kFixedNowSeconds - 7200) * 1000;
    for (const Tick& t : m.ticks_range(sym, from, kNowMsc, kNowMsc)) {
        add(static_cast<uint64_t>(t.time_msc));
        add(bits(t.bid));
        add(bits(t.ask));
    }
    for (const Rate& r : m.rates_range(sym, test::kM1, kFixedNowSeconds - 7200, kFixedNowSeconds,
                                       kNowMsc, 100000)) {
        add(static_cast<uint64_t>(r.time));
        add(bits(r.open) ^ bits(r.high) ^ bits(r.low) ^ bits(r.close));
        add(r.tick_volume);
    }
    return h;
}

TEST(SimMarketTest, DefaultHistoryIsPinned) {
    Market m(make_catalogue(0), 1);
    EXPECT_EQ(history_digest(m, *m.find("EURUSD")), 5036965201210935115u);
    EXPECT_EQ(history_digest(m, *m.find("BTCUSD")), 5139781100584651880u);
}

std::vector<int64_t> times(const std::vector<Tick>& ticks) {
    std::vector<int64_t> out;
    for (const Tick& t : ticks) out.push_back(t.time_msc);
    return out;
}

// Under a tick rate a closed minute has max(4, 60 * rate) ticks at strictly increasing
// milliseconds, keeping the first/last/high/low ticks, and its M1 and H1 bars count them; the
// bar prices are those of the default history. Rates 7 and 1000 give uneven and one-millisecond
// slots.
TEST(SimMarketTest, TickRateFillsEveryMinute) {
    Market plain(make_catalogue(0), 1);
    const int64_t minute = kFixedNowSeconds - 3600 + 17 * 60;
    const int64_t hour = minute - minute % 3600;
    for (uint32_t rate : {1u, 7u, 50u, 1000u}) {
        Market m(make_catalogue(0), 1, rate);
        const uint64_t n = 60 * rate;
        for (const char* name : {"EURUSD", "BTCUSD"}) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(rate) + "/s");
            size_t sym = *m.find(name);
            auto ticks = m.ticks_range(sym, minute * 1000, minute * 1000 + 59999, kNowMsc);
            ASSERT_EQ(ticks.size(), n);
            EXPECT_EQ(ticks.front().time_msc, minute * 1000);
            for (size_t j = 1; j < ticks.size(); ++j)
                ASSERT_LT(ticks[j - 1].time_msc, ticks[j].time_msc) << j;

            auto bar = m.rates_range(sym, test::kM1, minute, minute, kNowMsc, 100000);
            auto plain_bar = plain.rates_range(sym, test::kM1, minute, minute, kNowMsc, 100000);
            ASSERT_EQ(bar.size(), 1u);
            EXPECT_EQ(ticks.front().bid, bar[0].open);
            EXPECT_EQ(ticks.back().bid, bar[0].close);
            auto [lo, hi] = std::minmax_element(ticks.begin(), ticks.end(),
                                                [](auto& a, auto& b) { return a.bid < b.bid; });
            EXPECT_EQ(hi->bid, bar[0].high);
            EXPECT_EQ(lo->bid, bar[0].low);
            Rate expected = plain_bar.at(0);
            expected.tick_volume = n;
            EXPECT_TRUE(same(bar, {expected}));

            auto h1 = m.rates_range(sym, test::kH1, hour, hour, kNowMsc, 100000);
            ASSERT_EQ(h1.size(), 1u);
            EXPECT_EQ(h1[0].tick_volume, 60 * n);
        }
    }
}

// A poller's spans, laid end to end, give the ticks of their union once each, across minute and
// hour borders; both ends of a span are inclusive, and a count-limited read agrees.
TEST(SimMarketTest, TickRateSpansJoinWithoutGapsOrRepeats) {
    const int64_t from = (kFixedNowSeconds - 1800 - 1) * 1000;  // a second before 14:00
    const int64_t to = from + 3000 - 1;
    for (uint32_t rate : {7u, 50u, 1000u}) {
        Market m(make_catalogue(0), 1, rate);
        size_t sym = *m.find("EURUSD");
        auto whole = m.ticks_range(sym, from, to, kNowMsc);
        ASSERT_EQ(whole.size(), 3 * rate) << rate;
        for (int64_t span : {1000, 333, 20, 1}) {
            std::vector<Tick> joined;
            for (int64_t a = from; a <= to; a += span) {
                auto part = m.ticks_range(sym, a, std::min(a + span - 1, to), kNowMsc);
                joined.insert(joined.end(), part.begin(), part.end());
            }
            EXPECT_EQ(times(joined), times(whole)) << rate << "/s in spans of " << span;
        }
        const Tick& t = whole[whole.size() / 2];
        auto exact = m.ticks_range(sym, t.time_msc, t.time_msc, kNowMsc);
        ASSERT_EQ(exact.size(), 1u) << rate;
        EXPECT_EQ(exact[0].bid, t.bid);
        auto counted = m.ticks_from(sym, from, 20, kNowMsc);
        whole.resize(20);
        EXPECT_EQ(times(counted), times(whole)) << rate;
    }
}

// The current tick and the forming bar follow the clock one tick at a time: at 50/s a clock read
// at the end of each 20 ms step sees a new tick, the last one at or before it.
TEST(SimMarketTest, TickRateCurrentTickAndFormingBar) {
    Market m(make_catalogue(0), 1, 50);
    size_t sym = *m.find("EURUSD");
    const int64_t minute = kFixedNowSeconds * 1000;  // a minute's start
    int64_t previous = -1;
    for (int64_t now = minute + 19; now < minute + 1000; now += 20) {
        auto tick = m.last_tick(sym, now);
        ASSERT_TRUE(tick);
        auto upto = m.ticks_range(sym, minute, now, now);
        ASSERT_EQ(upto.size(), static_cast<size_t>((now - minute) / 20 + 1)) << now;
        EXPECT_EQ(tick->time_msc, upto.back().time_msc) << now;
        EXPECT_GT(tick->time_msc, previous) << now;
        previous = tick->time_msc;

        auto bar = m.rates_from_pos(sym, test::kM1, 0, 1, now, 100000);
        ASSERT_EQ(bar.size(), 1u);
        EXPECT_EQ(bar[0].tick_volume, upto.size()) << now;
        EXPECT_EQ(bar[0].close, tick->bid) << now;
    }
    // Nothing after now is served.
    auto later = m.ticks_range(sym, minute, minute + 59999, minute + 500);
    EXPECT_LE(later.back().time_msc, minute + 500);
}

class SimTradeEngineTest : public ::testing::Test {
  protected:
    SimTradeEngineTest() : market_(make_catalogue(0), 1), engine_(market_, TradeConfig{}) {
        engine_.open_account(1, kFixedNowSeconds - 86400);
    }
    Tick tick(int64_t msc) { return *market_.last_tick(*market_.find("EURUSD"), msc); }
    // Moves the clock a minute at a time until `done`; the time reached, or 0.
    template <typename Fn>
    int64_t advance_until(int64_t from_msc, Fn done) {
        for (int64_t t = from_msc; t < from_msc + 2 * 86400 * 1000; t += 60000) {
            engine_.update(t);
            if (done()) return t;
        }
        return 0;
    }

    Market market_;
    TradeEngine engine_;
    const TradeGate gate_{true, true};
};

TEST_F(SimTradeEngineTest, PendingStopFillsAndStopLossCloses) {
    const Tick start = tick(kNowMsc);
    TradeRequest stop = test::market_order("EURUSD", 4, 0.5);  // buy stop
    stop.action = 5;
    stop.price = std::round((start.ask + 0.0005) * 100000) / 100000;
    auto placed = engine_.send(stop, gate_, kNowMsc);
    ASSERT_EQ(placed.retcode, retcode::kPlaced);

    int64_t filled_at = advance_until(kNowMsc, [&] { return engine_.orders_total() == 0; });
    ASSERT_NE(filled_at, 0);
    auto positions = engine_.positions(std::nullopt, filled_at);
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].ticket, placed.order);
    EXPECT_GE(positions[0].price_open, stop.price);  // filled at the ask that reached it
    auto deals = engine_.deals(0, filled_at / 1000);
    ASSERT_EQ(deals.size(), 2u);
    EXPECT_EQ(deals[1].order, placed.order);
    EXPECT_EQ(deals[1].entry, 0u);

    TradeRequest sltp;
    sltp.action = 6;
    sltp.symbol = "EURUSD";
    sltp.position = placed.order;
    sltp.sl = std::round((tick(filled_at).bid - 0.0005) * 100000) / 100000;
    ASSERT_EQ(engine_.send(sltp, gate_, filled_at).retcode, retcode::kDone);

    int64_t stopped_at = advance_until(filled_at, [&] { return engine_.positions_total() == 0; });
    ASSERT_NE(stopped_at, 0);
    deals = engine_.deals(0, stopped_at / 1000);
    ASSERT_EQ(deals.size(), 3u);
    EXPECT_EQ(deals[2].entry, 1u);
    EXPECT_EQ(deals[2].comment.rfind("[sl ", 0), 0u);
    EXPECT_LE(deals[2].price, sltp.sl);
    EXPECT_LT(deals[2].profit, 0);
    EXPECT_DOUBLE_EQ(engine_.figures(stopped_at).balance, 10000 + deals[2].profit);
}

TEST_F(SimTradeEngineTest, PendingOrdersExpire) {
    TradeRequest limit = test::market_order("EURUSD", 2, 0.1);  // buy limit far below
    limit.action = 5;
    limit.price = std::round((tick(kNowMsc).ask - 0.02) * 100000) / 100000;
    limit.type_time = 2;
    limit.expiration = kFixedNowSeconds + 3600;
    ASSERT_EQ(engine_.send(limit, gate_, kNowMsc).retcode, retcode::kPlaced);
    engine_.update((kFixedNowSeconds + 3599) * 1000);
    EXPECT_EQ(engine_.orders_total(), 1u);
    engine_.update((kFixedNowSeconds + 3600) * 1000);
    EXPECT_EQ(engine_.orders_total(), 0u);
    EXPECT_EQ(engine_.deals(0, kFixedNowSeconds + 3600).size(), 1u);  // the deposit only

    limit.expiration = kFixedNowSeconds;  // already over
    EXPECT_EQ(engine_.send(limit, gate_, kNowMsc).retcode, retcode::kInvalidExpiration);
}

TEST_F(SimTradeEngineTest, CloseByNetsTwoOppositePositions) {
    auto buy = engine_.send(test::market_order("EURUSD", 0, 0.3), gate_, kNowMsc);
    auto sell = engine_.send(test::market_order("EURUSD", 1, 0.1), gate_, kNowMsc);
    ASSERT_EQ(buy.retcode, retcode::kDone);
    ASSERT_EQ(sell.retcode, retcode::kDone);
    TradeRequest by;
    by.action = 10;
    by.position = buy.order;
    by.position_by = sell.order;
    auto r = engine_.send(by, gate_, kNowMsc);
    ASSERT_EQ(r.retcode, retcode::kDone);
    auto left = engine_.positions(std::nullopt, kNowMsc);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].ticket, buy.order);
    EXPECT_DOUBLE_EQ(left[0].volume, 0.2);
    // The pair's result is the difference of the two open prices.
    auto deals = engine_.deals(0, kFixedNowSeconds);
    ASSERT_EQ(deals.size(), 5u);
    double expected = std::round((sell.price - buy.price) * 0.1 * 100000 * 100) / 100;
    EXPECT_DOUBLE_EQ(deals[3].profit + deals[4].profit, expected);
}

}  // namespace
}  // namespace vg::sim
