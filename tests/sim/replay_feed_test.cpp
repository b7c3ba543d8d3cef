// A replay folder as the simulator's market: ticks made from bars, timeframes aggregated from
// them, symbols' contract terms, the lockstep clock and fills on the replayed ticks.
#include "sim/replay_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "pipeclient/client/decoders.h"
#include "pipeclient/client/encoders.h"
#include "pipeclient/client/mt5_client.h"
#include "platform/platform.h"
#include "sim/sim_test_util.h"
#include "sim/terminal.h"
#include "support/testutil.h"

namespace vg::sim {
namespace {

constexpr std::string_view kBarHeader =
    "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\r\n";
constexpr int64_t kDay = 1741737600;  // 2025-03-12 00:00

void put(const test::TempDir& dir, std::string_view name, std::string_view text) {
    ASSERT_TRUE(platform::write_file(dir / name, text));
}

// Three EURUSD minutes and one FOO five-minute bar.
void write_folder(const test::TempDir& dir) {
    put(dir, "EURUSD.M1.csv",
        std::string(kBarHeader) +
            "2025.03.12\t00:00:00\t1.08500\t1.08530\t1.08490\t1.08510\t57\t0\t12\r\n"
            "2025.03.12\t00:01:00\t1.08510\t1.08515\t1.08400\t1.08450\t40\t0\t10\r\n"
            "2025.03.12\t01:00:00\t1.08450\t1.08600\t1.08440\t1.08590\t2\t0\t11\r\n");
    put(dir, "EURUSD.H1.csv", std::string(kBarHeader));  // coarser: not read
    put(dir, "FOO.M5.csv",
        std::string(kBarHeader) + "2025.03.12\t00:05:00\t10.00\t10.50\t9.00\t10.20\t8\t0\t3\r\n");
    put(dir, "FOO.ini", "digits=2\ncontract_size=10\nsession=always\n");
    put(dir, "notes.txt", "ignored");
}

TEST(ReplayFeedTest, BarsBecomeTicksAndEveryCoarserTimeframe) {
    test::TempDir dir;
    write_folder(dir);
    auto feed = ReplayFeed::open(dir.path(), make_catalogue(0));
    ASSERT_TRUE(feed) << feed.error();
    ReplayFeed& f = **feed;
    ASSERT_EQ(f.specs().size(), 2u);
    EXPECT_EQ(f.specs()[0].name, "EURUSD");
    EXPECT_EQ(f.specs()[0].description, "Euro vs US Dollar");  // built-in: its own spec
    EXPECT_EQ(f.specs()[1].name, "FOO");
    EXPECT_EQ(f.specs()[1].digits, 2u);
    EXPECT_EQ(f.specs()[1].contract_size, 10);

    // The clock starts at the first tick, applied.
    EXPECT_EQ(f.now_msc(), kDay * 1000);
    ASSERT_TRUE(f.last_tick(0));
    EXPECT_DOUBLE_EQ(f.last_tick(0)->bid, 1.085);
    EXPECT_NEAR(f.last_tick(0)->ask, 1.08512, 1e-9);

    struct Step {
        size_t sym;
        int64_t msc;
        double bid;
    };
    // Open, the nearer extreme, the other, close; FOO's bar interleaved in time order.
    const Step steps[] = {
        {0, kDay * 1000 + 15000, 1.08490},  {0, kDay * 1000 + 30000, 1.08530},
        {0, kDay * 1000 + 45000, 1.08510},  {0, kDay * 1000 + 60000, 1.08510},
        {0, kDay * 1000 + 75000, 1.08515},  {0, kDay * 1000 + 90000, 1.08400},
        {0, kDay * 1000 + 105000, 1.08450}, {1, kDay * 1000 + 300000, 10.00},
        {1, kDay * 1000 + 375000, 10.50},   {1, kDay * 1000 + 450000, 9.00},
        {1, kDay * 1000 + 525000, 10.20},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.msc);
        auto sym = f.step();
        ASSERT_EQ(sym, s.sym);
        EXPECT_EQ(f.now_msc(), s.msc);
        EXPECT_DOUBLE_EQ(f.last_tick(s.sym)->bid, s.bid);
    }
    EXPECT_NEAR(f.last_tick(1)->ask, 10.23, 1e-9);  // the bar's spread in FOO's points
    while (f.step()) {
    }
    EXPECT_TRUE(f.at_end());
    EXPECT_FALSE(f.failed());

    // The M1 bars come back as given.
    auto m1 = f.rates_from_pos(0, test::kM1, 0, 10);
    ASSERT_EQ(m1.size(), 3u);
    EXPECT_EQ(m1[0].time, kDay);
    EXPECT_DOUBLE_EQ(m1[0].high, 1.0853);
    EXPECT_DOUBLE_EQ(m1[0].low, 1.0849);
    EXPECT_EQ(m1[0].tick_volume, 57u);
    EXPECT_EQ(m1[0].spread, 12);
    EXPECT_EQ(m1[2].time, kDay + 3600);
    EXPECT_EQ(m1[2].tick_volume, 4u);  // at least the four ticks made
    // H1 aggregates them; FOO has no bars finer than its file.
    auto h1 = f.rates_range(0, test::kH1, kDay, kDay + 7200);
    ASSERT_EQ(h1.size(), 2u);
    EXPECT_DOUBLE_EQ(h1[0].open, 1.085);
    EXPECT_DOUBLE_EQ(h1[0].close, 1.0845);
    EXPECT_DOUBLE_EQ(h1[0].low, 1.084);
    EXPECT_EQ(h1[0].tick_volume, 97u);
    EXPECT_EQ(h1[0].spread, 10);
    EXPECT_TRUE(f.rates_from_pos(1, test::kM1, 0, 10).empty());
    EXPECT_EQ(f.rates_from_pos(1, 5, 0, 10).size(), 1u);
    EXPECT_EQ(f.ticks_range(0, kDay * 1000, kDay * 1000 + 60000).size(), 5u);
    EXPECT_EQ(f.ticks_from(0, kDay * 1000 + 1, 2).size(), 2u);
}

// Every timeframe's bars, folded up from the finest, are the ticks' own aggregate: at any moment,
// the forming bars included, across a month's and a week's start.
TEST(ReplayFeedTest, EveryTimeframeAggregatesTheTicks) {
    test::TempDir dir;
    std::string text = "<DATE>\t<TIME>\t<BID>\t<ASK>\t<LAST>\t<VOLUME>\t<FLAGS>\n";
    std::vector<std::pair<int64_t, double>> ticks;  // seconds, bid
    const int64_t start = 1740614400;               // Thursday 2025-02-27 00:00
    char line[128];
    for (int64_t t = start, i = 0; t < start + 9 * 86400; t += 433, ++i) {
        const double bid = 1.0 + 0.0001 * static_cast<double>((i * 37) % 101);
        const int64_t day = t / 86400;
        auto ymd = std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{day}}};
        std::snprintf(line, sizeof line, "%04d.%02u.%02u\t%02lld:%02lld:%02lld\t%.5f\t%.5f\t\t\t6\n",
                      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<long long>(t % 86400 / 3600),
                      static_cast<long long>(t % 3600 / 60), static_cast<long long>(t % 60), bid,
                      bid + 0.0001);
        text += line;
        ticks.emplace_back(t, bid);
    }
    put(dir, "EURUSD.ticks.csv", text);
    auto feed = ReplayFeed::open(dir.path(), make_catalogue(0));
    ASSERT_TRUE(feed) << feed.error();
    ReplayFeed& f = **feed;
    const uint32_t tfs[] = {1, 2, 3, 4, 5, 6, 10, 12, 15, 20, 30, 0x4001, 0x4002, 0x4003, 0x4004,
                            0x4006, 0x4008, 0x400C, 0x4018, 0x8001, 0xC001};
    size_t applied = 1;  // the first tick is applied at the start
    for (size_t stop : {ticks.size() / 3, ticks.size() * 2 / 3 + 5, ticks.size()}) {
        while (applied < stop && f.step()) ++applied;
        for (uint32_t tf : tfs) {
            SCOPED_TRACE("tf " + std::to_string(tf) + " after " + std::to_string(applied));
            std::vector<Rate> want;
            for (size_t i = 0; i < applied; ++i) {
                const auto [t, bid] = ticks[i];
                const int64_t p = period_start(tf, t);
                if (want.empty() || want.back().time != p) {
                    Rate r;
                    r.time = p;
                    r.open = r.high = r.low = bid;
                    want.push_back(r);
                }
                Rate& r = want.back();
                r.high = std::max(r.high, bid);
                r.low = std::min(r.low, bid);
                r.close = bid;
                ++r.tick_volume;
            }
            auto got = f.rates_from_pos(0, tf, 0, 100000);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i].time, want[i].time) << i;
                EXPECT_DOUBLE_EQ(got[i].open, want[i].open) << i;
                EXPECT_DOUBLE_EQ(got[i].high, want[i].high) << i;
                EXPECT_DOUBLE_EQ(got[i].low, want[i].low) << i;
                EXPECT_DOUBLE_EQ(got[i].close, want[i].close) << i;
                EXPECT_EQ(got[i].tick_volume, want[i].tick_volume) << i;
                EXPECT_EQ(got[i].spread, 10) << i;
            }
            auto range = f.rates_range(0, tf, want.front().time, want.back().time);
            EXPECT_EQ(range.size(), want.size());
        }
    }
}

// The coarser timeframes are folded from the finest bars only when read, or before the finest
// window drops them: a feed read only at its end answers as one read after every bar, and its
// coarse bars reach back beyond the finest window.
TEST(ReplayFeedTest, CoarseBarsAreTheSameHoweverOftenRead) {
    test::TempDir dir;
    const int64_t start = 1740960000;  // Monday 2025-03-03 00:00
    const int64_t bars = static_cast<int64_t>(ReplayFeed::kKeepBars) + 2000;
    std::string text(kBarHeader);
    char line[160];
    for (int64_t m = 0; m < bars; ++m) {
        const int64_t t = start + m * 60;
        const double open = 1.08 + 0.00001 * static_cast<double>((m * 37) % 101);
        const double close = 1.08 + 0.00001 * static_cast<double>((m * 53) % 97);
        auto ymd = std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{t / 86400}}};
        std::snprintf(line, sizeof line, "%04d.%02u.%02u\t%02lld:%02lld:00\t%.5f\t%.5f\t%.5f\t%.5f\t%lld\t0\t%lld\n",
                      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<long long>(t % 86400 / 3600),
                      static_cast<long long>(t % 3600 / 60), open,
                      std::max(open, close) + 0.00002, std::min(open, close) - 0.00003, close,
                      static_cast<long long>(m % 9), static_cast<long long>(5 + m % 4));
        text += line;
    }
    put(dir, "EURUSD.M1.csv", text);
    auto lazy = ReplayFeed::open(dir.path(), make_catalogue(0));
    auto eager = ReplayFeed::open(dir.path(), make_catalogue(0));
    ASSERT_TRUE(lazy && eager);
    for (int64_t n = 0; (*eager)->step(); ++n)
        if (n % 4 == 0) (void)(*eager)->rates_from_pos(0, 0x4001, 0, 1);
    while ((*lazy)->step()) {
    }
    const uint32_t tfs[] = {1, 2, 5, 15, 30, 0x4001, 0x4004, 0x4018, 0x8001, 0xC001};
    for (uint32_t tf : tfs) {
        SCOPED_TRACE("tf " + std::to_string(tf));
        auto a = (*lazy)->rates_from_pos(0, tf, 0, 200000);
        auto b = (*eager)->rates_from_pos(0, tf, 0, 200000);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i].time, b[i].time) << i;
            EXPECT_EQ(a[i].open, b[i].open) << i;
            EXPECT_EQ(a[i].high, b[i].high) << i;
            EXPECT_EQ(a[i].low, b[i].low) << i;
            EXPECT_EQ(a[i].close, b[i].close) << i;
            EXPECT_EQ(a[i].tick_volume, b[i].tick_volume) << i;
            EXPECT_EQ(a[i].spread, b[i].spread) << i;
        }
        EXPECT_EQ((*lazy)->rates_range(0, tf, 0, start + bars * 60).size(), a.size());
    }
    // The minutes' window and the forming minute.
    EXPECT_EQ((*lazy)->rates_from_pos(0, 1, 0, 200000).size(), ReplayFeed::kKeepBars + 1);
    // Every hour since the start, the ones before the minutes' window included.
    EXPECT_EQ((*lazy)->rates_from_pos(0, 0x4001, 0, 200000).size(),
              static_cast<size_t>((bars + 59) / 60));
}

TEST(ReplayFeedTest, BadFoldersFailTheStartNamingTheSpot) {
    struct Case {
        std::string label, file, text, says;
    };
    const Case cases[] = {
        {"bad header", "EURUSD.M1.csv", "<DATE>\t<TIME>\t<OPEN>\n", "EURUSD.M1.csv:1:"},
        {"bad first row", "EURUSD.ticks.csv",
         "<DATE>\t<TIME>\t<BID>\t<ASK>\t<LAST>\t<VOLUME>\t<FLAGS>\n2025.13.01\t00:00:00\t1\t1\t\t\t6\n",
         "EURUSD.ticks.csv:2:1: <DATE>"},
        {"tick header in a bar file", "EURUSD.M5.csv",
         "<DATE>\t<TIME>\t<BID>\t<ASK>\t<LAST>\t<VOLUME>\t<FLAGS>\n", "needs a bar header"},
        {"bad ini", "FOO.ini", "digits=x\n", "FOO.ini: line 1: bad value for digits"},
        {"no data", "readme.txt", "x", "no <SYMBOL>.ticks.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        put(dir, c.file, c.text);
        if (c.file == "FOO.ini") put(dir, "FOO.M1.csv", std::string(kBarHeader));
        auto feed = ReplayFeed::open(dir.path(), make_catalogue(0));
        ASSERT_FALSE(feed);
        EXPECT_NE(feed.error().find(c.says), std::string::npos) << feed.error();
    }
}

TEST(ReplayFeedTest, ALaterBadRowStopsTheClockThere) {
    test::TempDir dir;
    put(dir, "EURUSD.M1.csv",
        std::string(kBarHeader) +
            "2025.03.12\t00:00:00\t1.08500\t1.08530\t1.08490\t1.08510\t57\t0\t12\r\n"
            "2025.03.12\t00:01:00\t1.08510\tX\t1.08400\t1.08450\t40\t0\t10\r\n");
    auto feed = ReplayFeed::open(dir.path(), make_catalogue(0));
    ASSERT_TRUE(feed) << feed.error();
    int steps = 0;
    while ((*feed)->step()) ++steps;
    EXPECT_EQ(steps, 3);  // the first bar's other three ticks
    ASSERT_TRUE((*feed)->failed());
    EXPECT_EQ((*feed)->failed()->line, 3u);
    EXPECT_FALSE((*feed)->at_end() && !(*feed)->failed());
}

// The terminal on a replay: the lockstep clock and orders filled on the replayed ticks.
class ReplayTerminalTest : public ::testing::Test {
  protected:
    void start(std::string_view m1_rows) {
        put(dir_, "EURUSD.M1.csv", std::string(kBarHeader) + std::string(m1_rows));
        auto feed = ReplayFeed::open(dir_.path(), make_catalogue(0));
        ASSERT_TRUE(feed) << feed.error();
        feed_ = std::move(*feed);
        journal_ = std::make_unique<Journal>(dir_.path());
        TerminalConfig cfg;
        cfg.exe_dir = dir_.path();
        cfg.replay = feed_.get();
        term_ = std::make_unique<Terminal>(settings_, cfg, *journal_);
        term_->log_in(Account{51234567, "demo1234", "VardlenSim-Demo", "Demo"});
    }
    test::TempDir dir_;
    SimSettings settings_;
    std::unique_ptr<ReplayFeed> feed_;
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<Terminal> term_;
};

TEST_F(ReplayTerminalTest, LockstepClockMovesOnlyWhenTold) {
    start("2025.03.12\t00:00:00\t1.08500\t1.08530\t1.08490\t1.08510\t57\t0\t12\r\n"
          "2025.03.12\t00:01:00\t1.08510\t1.08515\t1.08400\t1.08450\t40\t0\t10\r\n");
    EXPECT_EQ(term_->now_msc(), kDay * 1000);
    term_->answer(180, "");
    EXPECT_EQ(term_->now_msc(), kDay * 1000);  // lockstep: answers do not move it

    auto p = term_->replay_steps(2);
    EXPECT_EQ(p.now_msc, kDay * 1000 + 30000);
    EXPECT_FALSE(p.end);
    p = term_->replay_until((kDay + 70) * 1000);
    EXPECT_EQ(p.now_msc, (kDay + 70) * 1000);  // between ticks: the target itself
    EXPECT_DOUBLE_EQ(term_->market().last_tick(0, p.now_msc)->bid, 1.08510);
    p = term_->replay_until(kDay * 1000);  // never back
    EXPECT_EQ(p.now_msc, (kDay + 70) * 1000);
    p = term_->replay_steps(100);
    EXPECT_TRUE(p.end);
    EXPECT_EQ(p.now_msc, (kDay + 105) * 1000);
    EXPECT_FALSE(p.error);
}

// Stepping many ticks at once fills what stepping one tick at a time fills, at the same ticks:
// an order or stop reached mid-run acts before the next tick is applied.
TEST(ReplayTerminalRunTest, ARunOfStepsFillsAsOneStepAtATime) {
    auto deals_after = [](uint64_t per_call) {
        test::TempDir dir;
        put(dir, "EURUSD.M1.csv",
            std::string(kBarHeader) +
                "2025.03.12\t00:00:00\t1.08500\t1.08530\t1.08490\t1.08510\t57\t0\t12\r\n"
                "2025.03.12\t00:01:00\t1.08700\t1.08720\t1.08300\t1.08400\t40\t0\t12\r\n"
                "2025.03.12\t00:02:00\t1.08400\t1.08650\t1.08380\t1.08600\t40\t0\t12\r\n");
        auto feed = ReplayFeed::open(dir.path(), make_catalogue(0));
        EXPECT_TRUE(feed) << feed.error();
        if (!feed) return std::string();
        SimSettings settings;
        Journal journal(dir.path());
        TerminalConfig cfg;
        cfg.exe_dir = dir.path();
        cfg.replay = feed->get();
        Terminal term(settings, cfg, journal);
        term.log_in(Account{51234567, "demo1234", "VardlenSim-Demo", "Demo"});
        auto send = [&](TradeRequest r) { term.answer(cmd::kOrderSend, encode_trade_request(r)); };
        TradeRequest stop = test::market_order("EURUSD", 4, 0.1);  // buy stop over the gap
        stop.action = 5;
        stop.price = 1.08600;
        stop.sl = 1.08390;  // then stopped out in the fall, on the next bar's low
        send(stop);
        TradeRequest limit = test::market_order("EURUSD", 3, 0.1);  // sell limit
        limit.action = 5;
        limit.price = 1.08520;
        limit.tp = 1.08320;
        send(limit);
        TradeRequest sl = test::market_order("EURUSD", 0, 0.1);
        sl.sl = 1.08450;
        send(sl);
        while (!term.replay_steps(per_call).end) {
        }
        return term.answer(cmd::kHistoryDealsGet, encode_history_deals_request(0, 4102444800))
            .payload;
    };
    const std::string one = deals_after(1);
    auto deals = decode_deals(one);
    ASSERT_TRUE(deals);
    // The deposit, the sl position's buy and stop, both pending fills and their exits.
    EXPECT_EQ(deals->size(), 7u);
    for (uint64_t n : {uint64_t{3}, uint64_t{1000}}) EXPECT_EQ(deals_after(n), one) << n;
}

// Orders fill on the first replayed tick that crosses them, at that tick's price; over a gap
// that is the worse one.
TEST(ReplayFillTest, OrdersAndStopsFillOnTheFirstCrossingTick) {
    test::TempDir dir;
    // Minute 1: open 1.08500, low 1.08490 at 15 s (nearer), high 1.08530 at 30 s, close.
    // Minute 2 opens with a gap up to 1.08700, high first, then falls through to 1.08300.
    put(dir, "EURUSD.M1.csv",
        std::string(kBarHeader) +
            "2025.03.12\t00:00:00\t1.08500\t1.08530\t1.08490\t1.08510\t57\t0\t12\r\n"
            "2025.03.12\t00:01:00\t1.08700\t1.08720\t1.08300\t1.08400\t40\t0\t12\r\n");
    auto feed = ReplayFeed::open(dir.path(), make_catalogue(0));
    ASSERT_TRUE(feed) << feed.error();
    ReplayFeed& f = **feed;
    Market market(f.specs(), 1, 0, &f);
    TradeEngine engine(market, TradeConfig{});
    engine.open_account(51234567, kDay - 86400);
    const TradeGate gate{true, true};
    const int64_t t0 = f.now_msc();

    auto pending = [&](uint32_t type, double price) {
        TradeRequest r = test::market_order("EURUSD", type, 0.1);
        r.action = 5;
        r.price = price;
        return r;
    };
    struct Case {
        std::string label;
        TradeRequest request;
        uint32_t fill_entry;  // the deal to look for: 0 in, 1 out
        double price;
        int64_t msc;
    };
    TradeRequest with_sl = test::market_order("EURUSD", 0, 0.1);
    with_sl.sl = 1.08450;
    TradeRequest with_tp = test::market_order("EURUSD", 1, 0.1);
    with_tp.tp = 1.08505;
    const Case cases[] = {
        {"buy stop over the gap: the gapped ask", pending(4, 1.08600), 0, 1.08712, t0 + 60000},
        {"sell limit: the crossing bid", pending(3, 1.08520), 0, 1.08530, t0 + 30000},
        {"buy limit never reached", pending(2, 1.08200), 0, 0, 0},
        {"stop loss through the fall: the bid below it", with_sl, 1, 1.08300, t0 + 90000},
        {"take profit of a sell: the crossing ask", with_tp, 1, 1.08502, t0 + 15000},
    };
    std::vector<int64_t> tickets;
    for (const Case& c : cases) {
        auto res = engine.send(c.request, gate, t0);
        ASSERT_TRUE(res.retcode == 10008 || res.retcode == 10009) << c.label << " " << res.comment;
        if (c.request.action == 1) {  // market orders at the current ask or bid
            EXPECT_DOUBLE_EQ(res.price, c.request.type == 0 ? 1.08512 : 1.085);
        }
        tickets.push_back(res.order);
    }
    while (f.step()) engine.update(f.now_msc());
    auto deals = engine.deals(0, kDay + 86400);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const TradeDeal* found = nullptr;
        for (const auto& d : deals)
            if (d.position_id == tickets[i] && d.entry == c.fill_entry && d.type != 2) found = &d;
        if (c.price == 0) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_NEAR(found->price, c.price, 1e-9);
        EXPECT_EQ(found->time_msc, c.msc);
    }
}

// A fixed slippage moves market deals against the trader by that many points.
TEST(ReplayFillTest, SlippageWorsensMarketDeals) {
    test::TempDir dir;
    put(dir, "EURUSD.M1.csv",
        std::string(kBarHeader) +
            "2025.03.12\t00:00:00\t1.08500\t1.08530\t1.08490\t1.08510\t57\t0\t12\r\n");
    auto feed = ReplayFeed::open(dir.path(), make_catalogue(0));
    ASSERT_TRUE(feed) << feed.error();
    Market market((*feed)->specs(), 1, 0, feed->get());
    struct Case {
        uint32_t slippage, type;
        double price;
    };
    const Case cases[] = {{0, 0, 1.08512}, {0, 1, 1.08500}, {3, 0, 1.08515}, {3, 1, 1.08497}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slippage) + " " + std::to_string(c.type));
        TradeConfig cfg;
        cfg.slippage_points = c.slippage;
        TradeEngine engine(market, cfg);
        engine.open_account(51234567, kDay - 86400);
        auto res = engine.send(test::market_order("EURUSD", c.type, 0.1), TradeGate{true, true},
                               (*feed)->now_msc());
        ASSERT_EQ(res.retcode, 10009u) << res.comment;
        EXPECT_NEAR(res.price, c.price, 1e-9);
    }
}

// The account on the broker's side: positions, orders, deals and balance outlive the terminal,
// written whole after each change, only with keep_account (always in a replay).
TEST(KeepAccountTest, AStartOfTheSameAccountTakesItsStateUp) {
    const Account demo{51234567, "demo1234", "VardlenSim-Demo", "Demo"};
    struct Case {
        std::string label;
        bool keep, replay;
        size_t positions_after_restart;
    };
    const Case cases[] = {
        {"synthetic, not kept", false, false, 0},
        {"synthetic, keep_account=1", true, false, 1},
        {"replay keeps it always", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        put(dir, "EURUSD.M1.csv",
            std::string(kBarHeader) +
                "2025.03.12\t00:00:00\t1.08500\t1.08530\t1.08490\t1.08510\t57\t0\t12\r\n"
                "2025.03.12\t00:01:00\t1.08510\t1.08515\t1.08400\t1.08450\t40\t0\t10\r\n");
        SimSettings settings;
        settings.keep_account = c.keep;
        settings.fixed_now = test::kFixedNowSeconds;
        Journal journal(dir.path());
        auto start = [&](std::unique_ptr<ReplayFeed>& feed) {
            TerminalConfig cfg;
            cfg.exe_dir = dir.path();
            if (c.replay) {
                auto f = ReplayFeed::open(dir.path(), make_catalogue(0));
                EXPECT_TRUE(f);
                feed = std::move(*f);
                cfg.replay = feed.get();
            }
            auto t = std::make_unique<Terminal>(settings, cfg, journal);
            t->log_in(demo);
            return t;
        };
        int64_t clock = 0;
        {
            std::unique_ptr<ReplayFeed> feed;
            auto t = start(feed);
            if (c.replay) t->replay_steps(3);
            auto sent = decode_order_send_result(
                t->answer(cmd::kOrderSend,
                          encode_trade_request(test::market_order("EURUSD", 0, 0.1)))
                    .payload);
            ASSERT_TRUE(sent);
            ASSERT_EQ(sent->retcode, 10009u) << sent->comment;
            clock = t->now_msc();
            EXPECT_FALSE(platform::file_meta(dir / "simulator.account.tmp"));
        }
        std::unique_ptr<ReplayFeed> feed;
        auto t = start(feed);
        auto positions = decode_positions(t->answer(cmd::kPositionsGet, "").payload);
        ASSERT_TRUE(positions);
        EXPECT_EQ(positions->size(), c.positions_after_restart);
        EXPECT_EQ(t->now_msc(), clock);  // a replay goes on where it was
        if (c.positions_after_restart == 1) {
            EXPECT_DOUBLE_EQ(positions->front().volume, 0.1);
        }
    }
}

TEST(KeepAccountTest, ATornOrForeignFileIsNoState) {
    const Market market(make_catalogue(0), 1);
    TradeEngine engine(market, TradeConfig{});
    engine.open_account(51234567, test::kFixedNowSeconds - 86400);
    engine.send(test::market_order("EURUSD", 0, 0.1), TradeGate{true, true},
                test::kFixedNowSeconds * 1000);
    const std::string saved = engine.save_state(42);
    struct Case {
        std::string label, text;
        int64_t login;
        bool taken;
    };
    const Case cases[] = {
        {"whole", saved, 51234567, true},
        {"another login", saved, 51234568, false},
        {"cut short", saved.substr(0, saved.size() / 2), 51234567, false},
        {"empty", "", 51234567, false},
        {"not the format", R"({"format":"x"})", 51234567, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TradeEngine other(market, TradeConfig{});
        other.open_account(c.login, 0);
        int64_t clock = 0;
        EXPECT_EQ(other.load_state(c.text, c.login, &clock), c.taken);
        EXPECT_EQ(other.positions_total(), c.taken ? 1u : 0u);
        if (c.taken) {
            EXPECT_EQ(clock, 42);
            EXPECT_EQ(other.save_state(42), saved);  // round trip
        }
    }
}

}  // namespace
}  // namespace vg::sim
