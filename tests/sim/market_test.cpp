// The simulator's market history and trading engine, driven in process where the clock can be
// moved freely.
#include "sim/market.h"

#include <gtest/gtest.h>

#include <algorithm>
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
