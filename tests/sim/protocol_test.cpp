// The simulator program served to the project's own client: every command, with believable and
// mutually consistent values. The clock is frozen (kFixedNow), so prices hold still.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "sim/sim_test_util.h"
#include "support/sim_fixture.h"
#include "support/testutil.h"

namespace vg::test {
namespace {

// Client exchanges give up after 8 s in this program, so that a silent simulator fails a test
// quickly instead of after the default minute. Read once, on the first exchange.
const bool kShortPipeTimeout = [] {
    platform::set_env("VARDLEN_PIPE_TIMEOUT_MS", "8000");
    return true;
}();

// One simulator for the tests that only read.
class SimProtocolTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        sim_ = new SimProcess(install_sim(dir_->path()), {"/portable", kFixedNowArg});
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_TRUE(sim_->started()) << sim_->error();
        ASSERT_TRUE(sim_->wait_logged_in());
        auto c = sim_->connect();
        ASSERT_TRUE(c) << c.error().display();
        client_ = std::move(*c);
    }

    static TempDir* dir_;
    static SimProcess* sim_;
    Mt5Client client_;
};
TempDir* SimProtocolTest::dir_ = nullptr;
SimProcess* SimProtocolTest::sim_ = nullptr;

TEST_F(SimProtocolTest, HandshakeTerminalAndAccount) {
    EXPECT_EQ(client_.build(), 4410);

    auto t = client_.terminal_info();
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->build, 4410);
    EXPECT_EQ(t->name, "Vardlen Simulator");
    EXPECT_EQ(t->company, "VardlenSim Ltd.");
    EXPECT_EQ(t->path, dir_->path());
    EXPECT_EQ(t->data_path, dir_->path());
    EXPECT_FALSE(t->commondata_path.empty());
    EXPECT_EQ(t->maxbars, 100000);
    EXPECT_TRUE(t->connected);
    EXPECT_TRUE(t->trade_allowed);  // no common.ini
    EXPECT_FALSE(t->tradeapi_disabled);

    auto a = client_.account_info();
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->login, kSimDefault.login);
    EXPECT_EQ(a->server, kSimDefault.server);
    EXPECT_EQ(a->currency, "USD");
    EXPECT_EQ(a->company, "VardlenSim Ltd.");
    EXPECT_FALSE(a->name.empty());
    EXPECT_EQ(a->leverage, 100);
    EXPECT_EQ(a->margin_mode, 2);  // retail hedging
    EXPECT_EQ(a->currency_digits, 2);
    EXPECT_FALSE(a->fifo_close);
    EXPECT_TRUE(a->trade_allowed);
    EXPECT_TRUE(a->trade_expert);
    EXPECT_EQ(a->balance, 10000.0);
    EXPECT_EQ(a->equity, 10000.0);
    EXPECT_EQ(a->margin, 0.0);
    EXPECT_EQ(a->margin_free, 10000.0);
}

TEST_F(SimProtocolTest, SymbolCatalogue) {
    struct Expect {
        const char* name;
        uint32_t digits;
        double contract, vmin, vstep;
        const char* base;
        const char* profit;
    };
    const Expect cases[] = {
        {"EURUSD", 5, 100000, 0.01, 0.01, "EUR", "USD"},
        {"GBPUSD", 5, 100000, 0.01, 0.01, "GBP", "USD"},
        {"USDJPY", 3, 100000, 0.01, 0.01, "USD", "JPY"},
        {"USDCHF", 5, 100000, 0.01, 0.01, "USD", "CHF"},
        {"AUDUSD", 5, 100000, 0.01, 0.01, "AUD", "USD"},
        {"USDCAD", 5, 100000, 0.01, 0.01, "USD", "CAD"},
        {"NZDUSD", 5, 100000, 0.01, 0.01, "NZD", "USD"},
        {"XAUUSD", 2, 100, 0.01, 0.01, "XAU", "USD"},
        {"US500", 2, 1, 0.1, 0.1, "USD", "USD"},
        {"BTCUSD", 2, 1, 0.01, 0.01, "BTC", "USD"},
    };
    auto total = client_.symbols_total();
    ASSERT_TRUE(total);
    auto all = client_.symbols_get();
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ(all->size(), *total);
    std::map<std::string, SymbolInfo> by_name;
    for (const auto& s : *all) by_name[s.symbol] = s;

    for (const Expect& e : cases) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(by_name.count(e.name));
        const SymbolInfo& s = by_name[e.name];
        EXPECT_EQ(s.digits, e.digits);
        EXPECT_DOUBLE_EQ(s.point, std::pow(10.0, -static_cast<double>(e.digits)));
        EXPECT_EQ(s.trade_contract_size, e.contract);
        EXPECT_EQ(s.volume_min, e.vmin);
        EXPECT_EQ(s.volume_step, e.vstep);
        EXPECT_GT(s.volume_max, s.volume_min);
        EXPECT_EQ(s.currency_base, e.base);
        EXPECT_EQ(s.currency_profit, e.profit);
        EXPECT_FALSE(s.description.empty());
        EXPECT_GT(s.bid, 0);
        EXPECT_GT(s.ask, s.bid);
        EXPECT_GT(s.trade_tick_value, 0);
        EXPECT_NE(s.trade_fill_flags, 0u);
        EXPECT_TRUE(s.visible);

        // The record's prices are the current tick's.
        auto tick = client_.symbol_info_tick(e.name);
        ASSERT_TRUE(tick && *tick);
        EXPECT_EQ((*tick)->bid, s.bid);
        EXPECT_EQ((*tick)->ask, s.ask);
        EXPECT_LE((*tick)->time, kFixedNowSeconds);
    }

    auto unknown = client_.symbol_info("NOSUCH");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->has_value());
    auto no_tick = client_.symbol_info_tick("NOSUCH");
    ASSERT_TRUE(no_tick);
    EXPECT_FALSE(no_tick->has_value());
}

TEST_F(SimProtocolTest, SymbolSelectTogglesVisibility) {
    auto off = client_.symbol_select("USDCAD", false);
    ASSERT_TRUE(off);
    EXPECT_TRUE(*off);
    EXPECT_FALSE(client_.symbol_info("USDCAD").value()->visible);
    EXPECT_TRUE(client_.symbol_select("USDCAD", true).value());
    EXPECT_TRUE(client_.symbol_info("USDCAD").value()->visible);
    EXPECT_FALSE(client_.symbol_select("NOSUCH", true).value());
}

bool same_bar(const Rate& a, const Rate& b) {
    return a.time == b.time && a.open == b.open && a.high == b.high && a.low == b.low &&
           a.close == b.close && a.tick_volume == b.tick_volume && a.spread == b.spread;
}

TEST_F(SimProtocolTest, RatesFromPositionAndRangeAgree) {
    auto h1 = client_.copy_rates_from_pos("EURUSD", kH1, 0, 48);
    ASSERT_TRUE(h1) << h1.error().display();
    ASSERT_EQ(h1->size(), 48u);
    for (size_t i = 1; i < h1->size(); ++i) EXPECT_LT((*h1)[i - 1].time, (*h1)[i].time);
    // Position 0 is the forming bar of 14:00, and it ends at the current price.
    EXPECT_EQ(h1->back().time, kFixedNowSeconds - 30 * 60);
    auto tick = client_.symbol_info_tick("EURUSD").value();
    EXPECT_EQ(h1->back().close, tick->bid);

    auto range = client_.copy_rates_range("EURUSD", kH1, h1->front().time, h1->back().time);
    ASSERT_TRUE(range);
    ASSERT_EQ(range->size(), h1->size());
    for (size_t i = 0; i < h1->size(); ++i) EXPECT_TRUE(same_bar((*range)[i], (*h1)[i])) << i;

    // Start 2: the same bars as positions 2.. of the first answer.
    auto shifted = client_.copy_rates_from_pos("EURUSD", kH1, 2, 10);
    ASSERT_TRUE(shifted);
    ASSERT_EQ(shifted->size(), 10u);
    EXPECT_TRUE(same_bar(shifted->back(), (*h1)[h1->size() - 3]));
}

TEST_F(SimProtocolTest, MinuteBarsAndTicksAddUpToTheHour) {
    // The complete hour 13:00-14:00 as one H1 bar, 60 M1 bars and its ticks.
    const int64_t hour = kFixedNowSeconds - 90 * 60;
    auto h1 = client_.copy_rates_range("EURUSD", kH1, hour, hour).value();
    ASSERT_EQ(h1.size(), 1u);
    auto m1 = client_.copy_rates_range("EURUSD", kM1, hour, hour + 3599).value();
    ASSERT_EQ(m1.size(), 60u);
    Rate sum = m1.front();
    sum.time = hour;
    sum.tick_volume = 0;
    for (const Rate& b : m1) {
        sum.high = std::max(sum.high, b.high);
        sum.low = std::min(sum.low, b.low);
        sum.close = b.close;
        sum.tick_volume += b.tick_volume;
        sum.spread = std::min(sum.spread, b.spread);
    }
    EXPECT_TRUE(same_bar(sum, h1[0]));

    const Rate& last_minute = m1.back();
    auto ticks = client_.copy_ticks_range("EURUSD", last_minute.time, last_minute.time + 59, 2);
    ASSERT_TRUE(ticks);
    ASSERT_EQ(ticks->size(), last_minute.tick_volume);
    EXPECT_EQ(ticks->front().bid, last_minute.open);
    EXPECT_EQ(ticks->back().bid, last_minute.close);
    for (const Tick& t : *ticks) {
        EXPECT_GE(t.bid, last_minute.low);
        EXPECT_LE(t.bid, last_minute.high);
        EXPECT_GT(t.ask, t.bid);
        EXPECT_EQ(t.time, t.time_msc / 1000);
    }
    auto first = client_.copy_ticks_from("EURUSD", last_minute.time, 3, 2);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*first)[i].time_msc, (*ticks)[i].time_msc);
}

TEST_F(SimProtocolTest, EveryTimeframeEndsAtTheCurrentPrice) {
    const double bid = client_.symbol_info_tick("XAUUSD").value()->bid;
    for (uint32_t tf : {kM1, kM5, kM15, kM30, kH1, kH4, kD1, kW1, kMN1}) {
        SCOPED_TRACE(tf);
        auto bars = client_.copy_rates_from_pos("XAUUSD", tf, 0, 5);
        ASSERT_TRUE(bars);
        ASSERT_EQ(bars->size(), 5u);
        EXPECT_EQ(bars->back().close, bid);
        EXPECT_LE(bars->back().time, kFixedNowSeconds);
        for (const Rate& b : *bars) {
            EXPECT_LE(b.low, std::min(b.open, b.close));
            EXPECT_GE(b.high, std::max(b.open, b.close));
        }
    }
}

TEST_F(SimProtocolTest, SeriesLimits) {
    struct Case {
        const char* what;
        std::vector<Rate> bars;
        size_t expected;
    };
    const Case cases[] = {
        {"across maxbars", client_.copy_rates_from_pos("EURUSD", kH1, 99990, 100).value(), 10},
        {"beyond maxbars", client_.copy_rates_from_pos("EURUSD", kH1, 100000, 10).value(), 0},
        {"negative count", client_.copy_rates_from_pos("EURUSD", kH1, 0, -1).value(), 0},
        {"not a timeframe", client_.copy_rates_from_pos("EURUSD", 7, 0, 10).value(), 0},
        {"unknown symbol", client_.copy_rates_from_pos("NOSUCH", kH1, 0, 10).value(), 0},
        {"before the history", client_.copy_rates_range("EURUSD", kD1, 0, 900000000).value(), 0},
        {"from after to", client_.copy_rates_range("EURUSD", kH1, kFixedNowSeconds, 0).value(), 0},
        {"a weekend", client_.copy_rates_range("EURUSD", kH1, 1741392000, 1741564799).value(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.bars.size(), c.expected) << c.what;

    auto future = client_.copy_ticks_from("EURUSD", kFixedNowSeconds + 3600, 10, 2);
    ASSERT_TRUE(future);
    EXPECT_TRUE(future->empty());
}

// Trading changes the account: each test has a simulator of its own.
class SimTradingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_ = std::make_unique<SimProcess>(
            install_sim(dir_.path()),
            std::vector<std::string>{"/portable", kFixedNowArg, "--sim-market-closed=US500"});
        ASSERT_TRUE(sim_->started()) << sim_->error();
        ASSERT_TRUE(sim_->wait_logged_in());
        auto c = sim_->connect();
        ASSERT_TRUE(c) << c.error().display();
        client_ = std::move(*c);
    }

    TempDir dir_;
    std::unique_ptr<SimProcess> sim_;
    Mt5Client client_;
};

TEST_F(SimTradingTest, MarketOrderOpensAndClosesAPosition) {
    const Tick tick = *client_.symbol_info_tick("EURUSD").value();
    TradeRequest buy = market_order("EURUSD", 0, 0.1);
    buy.magic = 77;
    buy.comment = "first";

    auto check = client_.order_check(buy);
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_EQ(check->retcode, 0u);
    EXPECT_EQ(check->comment, "Done");
    EXPECT_NEAR(check->margin, 0.1 * 100000 * tick.ask / 100, 0.01);
    EXPECT_EQ(client_.positions_total().value(), 0u);  // a check places nothing

    auto sent = client_.order_send(buy);
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(sent->retcode, 10009u);
    EXPECT_EQ(sent->comment, "Request executed");
    EXPECT_EQ(sent->price, tick.ask);
    EXPECT_EQ(sent->volume, 0.1);
    EXPECT_GT(sent->deal, 0);
    EXPECT_GT(sent->order, 0);

    EXPECT_EQ(client_.positions_total().value(), 1u);
    auto positions = client_.positions_get("EURUSD").value();
    ASSERT_EQ(positions.size(), 1u);
    const TradePosition& p = positions[0];
    EXPECT_EQ(p.ticket, sent->order);
    EXPECT_EQ(p.type, 0u);
    EXPECT_EQ(p.magic, 77);
    EXPECT_EQ(p.volume, 0.1);
    EXPECT_EQ(p.price_open, tick.ask);
    EXPECT_EQ(p.price_current, tick.bid);
    const double spread_cost = std::round((tick.bid - tick.ask) * 0.1 * 100000 * 100) / 100;
    EXPECT_DOUBLE_EQ(p.profit, spread_cost);
    EXPECT_EQ(p.time, kFixedNowSeconds);
    EXPECT_TRUE(client_.positions_get("GBPUSD").value().empty());

    auto account = client_.account_info().value();
    EXPECT_DOUBLE_EQ(account.profit, spread_cost);
    EXPECT_DOUBLE_EQ(account.equity, 10000 + spread_cost);
    EXPECT_NEAR(account.margin, check->margin, 0.01);

    TradeRequest close = market_order("EURUSD", 1, 0.1);
    close.position = p.ticket;
    auto closed = client_.order_send(close);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->retcode, 10009u);
    EXPECT_EQ(closed->price, tick.bid);
    EXPECT_EQ(client_.positions_total().value(), 0u);

    auto deals = client_.history_deals_get(0, kFixedNowSeconds).value();
    ASSERT_EQ(deals.size(), 3u);
    EXPECT_EQ(deals[0].type, 2u);  // the deposit
    EXPECT_EQ(deals[0].profit, 10000.0);
    EXPECT_EQ(deals[1].entry, 0u);
    EXPECT_EQ(deals[1].position_id, p.ticket);
    EXPECT_EQ(deals[1].magic, 77);
    EXPECT_EQ(deals[1].comment, "first");
    EXPECT_EQ(deals[2].type, 1u);
    EXPECT_EQ(deals[2].entry, 1u);
    EXPECT_EQ(deals[2].position_id, p.ticket);
    EXPECT_DOUBLE_EQ(deals[2].profit, spread_cost);
    // Deals are found by their time only.
    EXPECT_EQ(client_.history_deals_get(kFixedNowSeconds, kFixedNowSeconds).value().size(), 2u);
    EXPECT_TRUE(client_.history_deals_get(0, 0).value().empty());

    account = client_.account_info().value();
    EXPECT_DOUBLE_EQ(account.balance, 10000 + spread_cost);
    EXPECT_EQ(account.margin, 0.0);
}

TEST_F(SimTradingTest, PendingOrderIsPlacedModifiedAndRemoved) {
    const Tick tick = *client_.symbol_info_tick("EURUSD").value();
    auto price = [](double v) { return std::round(v * 100000) / 100000; };
    TradeRequest place = market_order("EURUSD", 2, 0.2);  // buy limit
    place.action = 5;
    place.price = price(tick.ask - 0.005);
    place.sl = price(tick.ask - 0.01);
    place.type_filling = 2;

    auto placed = client_.order_send(place);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->retcode, 10008u);
    EXPECT_EQ(placed->comment, "Order placed");
    EXPECT_EQ(client_.orders_total().value(), 1u);
    auto orders = client_.orders_get(std::nullopt).value();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].ticket, placed->order);
    EXPECT_EQ(orders[0].type, 2u);
    EXPECT_EQ(orders[0].state, 1u);
    EXPECT_EQ(orders[0].price_open, place.price);
    EXPECT_EQ(orders[0].sl, place.sl);
    EXPECT_EQ(orders[0].volume_initial, 0.2);
    EXPECT_EQ(orders[0].price_current, tick.ask);
    EXPECT_TRUE(client_.orders_get("GBPUSD").value().empty());

    TradeRequest modify;
    modify.action = 7;
    modify.order = placed->order;
    modify.price = price(tick.ask - 0.006);
    auto modified = client_.order_send(modify);
    ASSERT_TRUE(modified);
    EXPECT_EQ(modified->retcode, 10009u);
    orders = client_.orders_get("EURUSD").value();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].price_open, modify.price);
    EXPECT_EQ(orders[0].sl, 0.0);  // the request's stops replace the old ones
    EXPECT_EQ(client_.order_send(modify).value().retcode, 10025u);  // nothing left to change

    TradeRequest remove;
    remove.action = 8;
    remove.order = placed->order;
    EXPECT_EQ(client_.order_send(remove).value().retcode, 10009u);
    EXPECT_EQ(client_.orders_total().value(), 0u);
    EXPECT_EQ(client_.order_send(remove).value().retcode, 10013u);
}

TEST_F(SimTradingTest, RejectedRequestsCarryTheirRetcodes) {
    const Tick eu = *client_.symbol_info_tick("EURUSD").value();
    auto with = [](TradeRequest r, auto change) {
        change(r);
        return r;
    };
    struct Case {
        const char* what;
        TradeRequest request;
        uint32_t retcode;
        const char* comment;
    };
    const Case cases[] = {
        {"volume off the step", market_order("EURUSD", 0, 0.123), 10014, "Invalid volume"},
        {"volume below the minimum", market_order("EURUSD", 0, 0.001), 10014, "Invalid volume"},
        {"volume above the maximum", market_order("EURUSD", 0, 101), 10014, "Invalid volume"},
        {"stop loss above the bid",
         with(market_order("EURUSD", 0, 0.1), [&](auto& r) { r.sl = eu.bid + 0.001; }), 10016,
         "Invalid stops"},
        {"take profit above the ask of a sell",
         with(market_order("EURUSD", 1, 0.1), [&](auto& r) { r.tp = eu.ask + 0.001; }), 10016,
         "Invalid stops"},
        {"margin beyond the equity", market_order("XAUUSD", 0, 50), 10019, "No money"},
        {"unknown symbol", market_order("NOSUCH", 0, 0.1), 10013, "Invalid request"},
        {"fill mode the symbol lacks",
         with(market_order("BTCUSD", 0, 0.1), [](auto& r) { r.type_filling = 1; }), 10030,
         "Unsupported filling mode"},
        {"buy limit above the ask",
         with(market_order("EURUSD", 2, 0.1),
              [&](auto& r) {
                  r.action = 5;
                  r.price = std::round((eu.ask + 0.001) * 100000) / 100000;
              }),
         10015, "Invalid price"},
        {"pending type on a market deal", market_order("EURUSD", 2, 0.1), 10035,
         "Invalid order type"},
        {"closing an unknown position",
         with(market_order("EURUSD", 1, 0.1), [](auto& r) { r.position = 42; }), 10036,
         "Position doesn't exist"},
        {"price moved beyond the deviation",
         with(market_order("EURUSD", 0, 0.1), [&](auto& r) { r.price = eu.ask - 0.001; }), 10004,
         "Requote"},
        {"market closed", market_order("US500", 0, 1), 10018, "Market closed"},
        {"unknown action", with(TradeRequest{}, [](auto& r) { r.action = 99; }), 10013,
         "Invalid request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto check = client_.order_check(c.request);
        ASSERT_TRUE(check) << check.error().display();
        EXPECT_EQ(check->retcode, c.retcode);
        auto sent = client_.order_send(c.request);
        ASSERT_TRUE(sent) << sent.error().display();
        EXPECT_EQ(sent->retcode, c.retcode);
        EXPECT_EQ(sent->comment, c.comment);
        EXPECT_EQ(sent->deal, 0);
        EXPECT_EQ(sent->order, 0);
    }
    EXPECT_EQ(client_.positions_total().value(), 0u);
    EXPECT_EQ(client_.orders_total().value(), 0u);

    // A deal within the deviation is filled at the market price.
    TradeRequest near = market_order("EURUSD", 0, 0.1);
    near.price = eu.ask - 0.00005;
    near.deviation = 10;
    EXPECT_EQ(client_.order_send(near).value().retcode, 10009u);
}

}  // namespace
}  // namespace vg::test
