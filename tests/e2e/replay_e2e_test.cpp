// Replay end to end: a bot stepping a simulator that serves recorded history through the
// service's own calls and streams, and the same script giving the same answers twice.
#include <string>
#include <string_view>
#include <vector>

#include "e2e/event_reader.h"
#include "e2e/supervisor_fixture.h"

namespace vg::test {
namespace {

constexpr int64_t kDay = 1741737600;  // Wednesday 2025-03-12 00:00 server time

// `minutes` EURUSD M1 bars from kDay on, rising a point a minute with a dip in minute 5.
std::string eurusd_bars(int minutes) {
    std::string out = "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\r\n";
    char line[128];
    for (int m = 0; m < minutes; ++m) {
        const double open = 1.08500 + 0.0001 * m;
        const double low = m == 5 ? open - 0.0030 : open - 0.00005;
        std::snprintf(line, sizeof line, "2025.03.12\t00:%02d:00\t%.5f\t%.5f\t%.5f\t%.5f\t10\t0\t10\r\n",
                      m, open, open + 0.00012, low, open + 0.0001);
        out += line;
    }
    return out;
}

class ReplayE2e : public SupervisorE2e {
  protected:
    void SetUp() override {
        SupervisorE2e::SetUp();
        folder_ = root_ / "history";
        ASSERT_TRUE(platform::create_dirs(folder_));
        write_file_at(join(folder_, "EURUSD.M1.csv"), eurusd_bars(12));
        start({{"VARDLEN_SIM_REPLAY", folder_}});
    }
    // The body of one call on session `id`, as it came.
    std::string raw(std::string_view id, std::string_view method, std::string_view params) {
        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) +
                                 R"(","params":)" + std::string(params) + "}";
        auto resp = post_rpc(port_, body, "/" + std::string(id) + "/");
        EXPECT_TRUE(resp.has_value()) << method;
        return resp ? resp->body : std::string();
    }
    json::Value on(std::string_view id, std::string_view method, std::string_view params) {
        return json::parse(raw(id, method, params)).value_or(json::Value());
    }
    json::Value step(std::string_view id, std::string_view what) {
        return on(id, "bridge.replay", R"({"id":")" + std::string(id) + "\"," + std::string(what) + "}");
    }

    std::string folder_;
};

// In lockstep a bot moves the clock; every answer is at that clock, and once bridge.replay has
// answered, the stream already holds every tick and trade up to it.
TEST_F(ReplayE2e, SteppingBotSeesExactlyWhatHappenedUpToNow) {
    const json::Value launched = launch("s1");
    ASSERT_TRUE(member(result(launched), "ok").is_bool()) << json::to_string(launched) << stderr_text();
    const json::Value first = result(on("s1", "mt5.symbol_info_tick", R"({"symbol":"EURUSD"})"));
    EXPECT_EQ(member(first, "time_msc").as_int(), kDay * 1000);
    EXPECT_DOUBLE_EQ(member(first, "bid").as_double(), 1.085);

    EventReader r;
    ASSERT_TRUE(r.open(port_, "/s1/?ticks=EURUSD&trades"));
    // A buy with a stop loss that the dip of minute 5 takes out.
    const json::Value bought = on("s1", "mt5.order_send",
        R"({"request":{"action":1,"symbol":"EURUSD","volume":0.1,"type":0,"sl":1.0840}})");
    ASSERT_EQ(member(result(bought), "retcode").as_int(), 10009) << json::to_string(bought);
    EXPECT_DOUBLE_EQ(member(result(bought), "price").as_double(), 1.0851);  // the tick's ask

    std::vector<int64_t> streamed;
    int64_t stop_deal_msc = 0;  // the stop loss's deal, as the stream showed it
    for (int minute = 1; minute <= 12; ++minute) {
        SCOPED_TRACE(minute);
        const json::Value at =
            result(step("s1", R"("until_server_s":)" + std::to_string(kDay + 60 * minute)));
        const int64_t now = member(at, "now_msc").as_int();
        EXPECT_EQ(now, (kDay + 60 * minute) * 1000);
        const int64_t last = member(result(on("s1", "mt5.symbol_info_tick", R"({"symbol":"EURUSD"})")),
                                    "time_msc").as_int();
        EXPECT_LE(last, now);
        // The stream holds the ticks up to `last` and, from minute 6 on, the stop's deal.
        const bool stop_due = minute >= 6;
        while (streamed.empty() || streamed.back() < last || (stop_due && stop_deal_msc == 0)) {
            auto e = r.next();
            ASSERT_TRUE(e.has_value()) << "no event up to " << last;
            if (e->event == "ticks") {
                streamed.push_back(member(e->data, "time_msc").as_int());
                EXPECT_LE(streamed.back(), now);
            } else if (e->event == "trades" && has(e->data, "deal") &&
                       member(member(e->data, "deal"), "entry").as_int() == 1) {
                stop_deal_msc = member(member(e->data, "deal"), "time_msc").as_int();
                EXPECT_TRUE(stop_due) << "the stop is hit in minute 5";
            }
        }
        EXPECT_EQ(streamed.back(), last);
    }
    EXPECT_TRUE(member(result(step("s1", R"("steps":1)")), "end").as_bool());
    // Ticks the stream missed nothing of: four a minute from the stream's start.
    EXPECT_EQ(streamed.size(), 4u * 12 - 1);
    EXPECT_EQ(stop_deal_msc, (kDay + 5 * 60) * 1000 + 30000);
    const json::Value deals = result(on("s1", "mt5.history_deals_get",
                                        R"({"from_server_s":0,"to_server_s":4102444800})"));
    const json::Array& list = member(deals, "deals").as_array();
    ASSERT_EQ(list.size(), 3u) << json::to_string(deals);  // deposit, buy, stop loss
    EXPECT_DOUBLE_EQ(member(list[2], "price").as_double(), 1.08500 + 0.0005 - 0.0030);
    // Minute 5 goes to its high first, then to its low at half the minute.
    EXPECT_EQ(member(list[2], "time_msc").as_int(), (kDay + 5 * 60) * 1000 + 30000);
}

// The same data and the same requests give byte-identical answers, and the same events.
TEST_F(ReplayE2e, SameScriptSameAnswers) {
    auto run = [&](std::string_view id, std::vector<std::string>& answers,
                   std::vector<std::string>& events) {
        ASSERT_TRUE(member(result(launch(id)), "ok").as_bool()) << stderr_text();
        EventReader r;
        ASSERT_TRUE(r.open(port_, "/" + std::string(id) + "/?ticks=EURUSD"));
        answers.push_back(raw(id, "mt5.order_send",
            R"({"request":{"action":5,"symbol":"EURUSD","volume":0.2,"type":4,"price":1.0855,"tp":1.0858}})"));
        for (int i = 0; i < 10; ++i) {
            std::string moved = raw(id, "bridge.replay", R"({"id":")" + std::string(id) + R"(","steps":4})");
            answers.push_back(moved);
            answers.push_back(raw(id, "mt5.symbol_info_tick", R"({"symbol":"EURUSD"})"));
            answers.push_back(raw(id, "mt5.positions_get", "{}"));
            answers.push_back(raw(id, "mt5.account_info", "{}"));
        }
        answers.push_back(raw(id, "mt5.history_deals_get", R"({"from_server_s":0,"to_server_s":4102444800})"));
        for (int i = 0; i < 40; ++i) {
            auto e = r.next();
            ASSERT_TRUE(e.has_value());
            events.push_back(e->event + " " + std::to_string(e->id) + " " + json::to_string(e->data));
        }
    };
    std::vector<std::string> a1, e1, a2, e2;
    run("s1", a1, e1);
    run("s2", a2, e2);
    ASSERT_EQ(a1.size(), a2.size());
    for (size_t i = 0; i < a1.size(); ++i) EXPECT_EQ(a1[i], a2[i]) << i;
    EXPECT_EQ(e1, e2);
    ASSERT_FALSE(e1.empty());
    EXPECT_TRUE(e1.front().starts_with("ticks 1 ")) << e1.front();  // a replay's ids start fixed
}

// A malformed file fails the launch, and the launch's error carries the journal's line that
// names the file, the line and the column.
TEST_F(ReplayE2e, MalformedFileFailsTheLaunchSayingWhere) {
    write_file_at(join(folder_, "GBPUSD.ticks.csv"),
                  "<DATE>\t<TIME>\t<BID>\t<ASK>\t<LAST>\t<VOLUME>\t<FLAGS>\r\n"
                  "2025.03.12\t00:00:00\t1.25\t1,26\t\t\t6\r\n");
    const json::Value r = launch("s1");
    EXPECT_EQ(error_code(r), -32000);
    EXPECT_TRUE(error_message(r).starts_with("终端进程在就绪前已退出")) << json::to_string(r);
    const json::Value& line = member(member(member(r, "error"), "data"), "journal");
    ASSERT_TRUE(line.is_string()) << json::to_string(r);
    EXPECT_NE(line.as_string().find("GBPUSD.ticks.csv:2:26: <ASK> \"1,26\" is not a price"),
              std::string::npos)
        << line.as_string();
}

// A bad row met later stops the clock there; bridge.replay then says where, as the start would.
TEST_F(ReplayE2e, ABadRowLaterStopsTheClockThere) {
    std::string bars = eurusd_bars(3);
    bars += "2025.03.12\t00:03:00\t1.08530\tx\t1.08520\t1.08540\t10\t0\t10\r\n";
    write_file_at(join(folder_, "EURUSD.M1.csv"), bars);
    ASSERT_TRUE(member(result(launch("s1")), "ok").is_bool()) << stderr_text();
    const json::Value r = step("s1", R"("steps":100)");
    EXPECT_EQ(error_code(r), -32000);
    EXPECT_NE(error_message(r).find("EURUSD.M1.csv:5:29: <HIGH> \"x\" is not a price"),
              std::string::npos)
        << json::to_string(r);
    // The clock stays at the last good tick.
    const json::Value tick = result(on("s1", "mt5.symbol_info_tick", R"({"symbol":"EURUSD"})"));
    EXPECT_EQ(member(tick, "time_msc").as_int(), (kDay + 2 * 60) * 1000 + 45000);
}

// Against a terminal that is not replaying the call is refused with its reason.
TEST_F(ReplayE2e, RefusedWhereThereIsNoReplay) {
    service_->kill();
    start();  // without the replay folder
    ASSERT_TRUE(member(result(launch("s1")), "ok").as_bool()) << stderr_text();
    const json::Value r = step("s1", R"("steps":1)");
    EXPECT_EQ(error_code(r), -32000);
    EXPECT_NE(error_message(r).find("没有在回放"), std::string::npos) << json::to_string(r);
}

}  // namespace
}  // namespace vg::test

namespace vg::test {
namespace {

// A scripted run and its report against figures worked out by hand. Bars open a point above the
// last one's open and close where the next opens; the spread is one point; 0.1 lot of EURUSD is
// 1.00 a point. Buy at minute 0 (ask 1.08510), close at minute 3 (bid 1.08530): +2.00; sell at
// minute 3 (bid 1.08530), close at minute 6 (ask 1.08570): -4.00.
TEST_F(ReplayE2e, ReportOfAScriptedRun) {
    ASSERT_TRUE(member(result(launch("s1")), "ok").is_bool()) << stderr_text();
    auto deal = [&](int type, int64_t position) {
        std::string req = R"({"request":{"action":1,"symbol":"EURUSD","volume":0.1,"type":)" +
                          std::to_string(type);
        if (position) req += R"(,"position":)" + std::to_string(position);
        const json::Value r = result(on("s1", "mt5.order_send", req + "}}"));
        EXPECT_EQ(member(r, "retcode").as_int(), 10009) << json::to_string(r);
        return member(r, "order").as_int();
    };
    // Before any step the service has nothing to report.
    EXPECT_EQ(error_code(on("s1", "bridge.replay_report", R"({"id":"s1"})")), -32000);
    const int64_t buy = deal(0, 0);
    int64_t sell = 0;
    for (int minute = 1; minute <= 12; ++minute) {
        step("s1", R"("until_server_s":)" + std::to_string(kDay + 60 * minute));
        if (minute == 3) {
            deal(1, buy);
            sell = deal(1, 0);
        }
        if (minute == 6) deal(0, sell);
    }
    const json::Value report = on("s1", "bridge.replay_report", R"({"id":"s1"})");
    const json::Value& r = result(report);
    ASSERT_TRUE(r.is_object()) << json::to_string(report);
    const json::Array& trades = member(r, "trades").as_array();
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(member(trades[0], "side").as_string(), "buy");
    EXPECT_EQ(member(trades[0], "entry_msc").as_int(), kDay * 1000);
    EXPECT_EQ(member(trades[0], "exit_msc").as_int(), (kDay + 180) * 1000);
    EXPECT_DOUBLE_EQ(member(trades[0], "entry_price").as_double(), 1.08510);
    EXPECT_DOUBLE_EQ(member(trades[1], "exit_price").as_double(), 1.08570);
    EXPECT_EQ(member(trades[1], "side").as_string(), "sell");

    // Equity at the steps: 9999 (start), 10000, 10001, 10002 (minute 3), 10000, 9999, 9998, then
    // flat at 9998 through minute 12.
    const json::Array& curve = member(r, "curve").as_array();
    ASSERT_EQ(curve.size(), 13u);
    EXPECT_NEAR(member(curve[0], "equity").as_double(), 9999, 1e-6);
    EXPECT_NEAR(member(curve[3], "equity").as_double(), 10002, 1e-6);
    EXPECT_NEAR(member(curve[12], "balance").as_double(), 9998, 1e-6);

    struct Row {
        const char* key;
        double want;
    };
    const json::Value& f = member(r, "figures");
    for (const Row& row : {Row{"net_profit", -2}, Row{"gross_profit", 2}, Row{"gross_loss", -4},
                           Row{"profit_factor", 0.5}, Row{"max_drawdown", 4},
                           Row{"max_drawdown_pct", 100.0 * 4 / 10002}, Row{"trades", 2},
                           Row{"win_rate", 0.5}, Row{"average_trade", -1},
                           Row{"exposure", 0.5}}) {  // 6 of the 12 minutes
        SCOPED_TRACE(row.key);
        EXPECT_NEAR(member(f, row.key).to_double(), row.want, 1e-6);
    }
    EXPECT_TRUE(member(f, "sharpe").is_null());  // one day: no daily returns to compare

    // Thinned on request, the ends kept.
    const json::Value thinned = on("s1", "bridge.replay_report", R"({"id":"s1","max_points":5})");
    const json::Value& thin = result(thinned);
    ASSERT_EQ(member(thin, "curve").as_array().size(), 5u);
    EXPECT_EQ(member(member(thin, "curve").as_array()[4], "time_msc").as_int(), (kDay + 720) * 1000);
    EXPECT_EQ(error_code(on("s1", "bridge.replay_report", R"({"id":"s1","timeframe":"W1"})")), -32602);

    // The page is the report's own, not the dashboard; it asks for the report itself.
    auto page = http_request(port_, "GET", "/s1/report", {}, {{"Accept", "text/html"}});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("bridge.replay_report"), std::string::npos);
    EXPECT_TRUE(page->header("Content-Type").starts_with("text/html")) << page->header("Content-Type");
    EXPECT_NE(page->body.find("<title>Backtest report"), std::string::npos);

    // A session started afresh under the same id has no record of the last one's.
    ASSERT_TRUE(member(result(on("s1", "bridge.shutdown", R"({"id":"s1"})")), "ok").as_bool());
    ASSERT_TRUE(member(result(launch("s1")), "ok").is_bool()) << stderr_text();
    const json::Value fresh = on("s1", "bridge.replay_report", R"({"id":"s1"})");
    EXPECT_EQ(error_code(fresh), -32000) << json::to_string(fresh);
}

}  // namespace
}  // namespace vg::test
