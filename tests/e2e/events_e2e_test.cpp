// Event streams end to end: the real service polling simulator terminals and streaming ticks,
// trades, account and session events, with resumption, back-pressure, caller checks and the
// final "end".
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/event_reader.h"
#include "e2e/supervisor_fixture.h"

namespace vg::test {
namespace {

int64_t msc_of(const json::Value& tick) { return member(tick, "time_msc").as_int(); }

class EventsE2e : public SupervisorE2e {
  protected:
    void start_with_ticks(EnvOverrides extra = {}) {
        extra.push_back({"VARDLEN_SIM_TICK_RATE", "50"});
        extra.push_back({"VARDLEN_SIM_ALWAYS_OPEN", "1"});  // ticks and trading on any day
        start(std::move(extra));
        ASSERT_TRUE(member(result(launch("s1", kLongWait)), "ok").as_bool()) << stderr_text();
    }
    json::Value call_on(std::string_view method, std::string_view params) {
        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) +
                                  R"(","params":)" + std::string(params) + "}";
        auto resp = post_rpc(port_, body, "/s1/");
        if (!resp) return {};
        return json::parse(resp->body).value_or(json::Value());
    }
    // The ticks of `symbol` the terminal holds for [from_msc, to_msc].
    std::vector<int64_t> history(std::string_view symbol, int64_t from_msc, int64_t to_msc) {
        const json::Value r = call_on(
            "mt5.copy_ticks_range", R"({"symbol":")" + std::string(symbol) +
                                        R"(","from_server_s":)" + std::to_string(from_msc / 1000) +
                                        R"(,"to_server_s":)" + std::to_string(to_msc / 1000) + "}");
        std::vector<int64_t> out;
        for (const json::Value& t : member(result(r), "ticks").as_array()) {
            if (msc_of(t) >= from_msc && msc_of(t) <= to_msc) out.push_back(msc_of(t));
        }
        return out;
    }
    // Every streamed tick of each symbol is the terminal's, in order, none missing or twice.
    void expect_whole(const std::map<std::string, std::vector<int64_t>>& streamed) {
        for (const auto& [symbol, times] : streamed) {
            SCOPED_TRACE(symbol);
            ASSERT_FALSE(times.empty());
            EXPECT_EQ(times, history(symbol, times.front(), times.back()));
        }
    }
};

// The value of an unlabelled series in the service's metrics; nullopt when absent.
std::optional<double> metric(uint16_t port, std::string_view name) {
    auto resp = http_request(port, "GET", "/", "", {{"Accept", "text/plain;version=0.0.4"}});
    if (!resp || resp->status != 200) return std::nullopt;
    const std::string prefix = "\n" + std::string(name) + " ";
    const size_t at = resp->body.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    return std::stod(resp->body.substr(at + prefix.size()));
}

// A stream of three symbols holds exactly the ticks the terminal has for that span, in order,
// with increasing ids; the minute bar that closes meanwhile arrives once, as the terminal has it.
TEST_F(EventsE2e, TicksArriveWholeAndInOrderBarsWhenClosed) {
    start_with_ticks();
    EventReader r;
    // List entries may be percent-encoded.
    ASSERT_TRUE(r.open(port_, "/s1/?ticks=EURUSD,GBPUSD,%55SDJPY&bars=EURUSD:M1"));
    std::map<std::string, std::vector<int64_t>> streamed;
    std::vector<json::Value> bars;
    uint64_t last_id = 0;
    const auto start = std::chrono::steady_clock::now();
    // 30 s at least, and until a minute has closed (at most 70 s).
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30) ||
           (bars.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(70))) {
        auto e = r.next();
        ASSERT_TRUE(e.has_value());
        EXPECT_GT(e->id, last_id);
        last_id = e->id;
        if (e->event == "bars") {
            bars.push_back(e->data);
            continue;
        }
        ASSERT_EQ(e->event, "ticks");
        streamed[member(e->data, "symbol").as_string()].push_back(msc_of(e->data));
    }
    EXPECT_EQ(streamed.size(), 3u);
    for (const auto& [symbol, times] : streamed) EXPECT_GT(times.size(), 500u) << symbol;
    expect_whole(streamed);

    ASSERT_FALSE(bars.empty());
    EXPECT_LE(bars.size(), 2u);
    const json::Value& bar = bars.front();
    EXPECT_EQ(member(bar, "symbol").as_string(), "EURUSD");
    EXPECT_EQ(member(bar, "tf").as_string(), "M1");
    const int64_t t = member(bar, "time").as_int();
    const json::Value held = call_on(
        "mt5.copy_rates_range", R"({"symbol":"EURUSD","tf":"M1","from_server_s":)" +
                                    std::to_string(t) + R"(,"to_server_s":)" + std::to_string(t) + "}");
    const json::Value& list = member(result(held), "bars");
    ASSERT_TRUE(list.is_array() && list.as_array().size() == 1u) << json::to_string(held);
    for (std::string_view k : {"open", "high", "low", "close", "tick_volume"}) {
        EXPECT_EQ(json::to_string(member(bar, k)), json::to_string(member(list.as_array()[0], k)))
            << k;
    }
}

// Orders, deals, positions and the account as trading goes on; the session's state at once.
TEST_F(EventsE2e, TradingShowsInTradesAndAccountEvents) {
    start_with_ticks();
    EventReader r;
    ASSERT_TRUE(r.open(port_, "/s1/?trades&account&session"));
    auto session = r.until("session");
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(member(session->data, "state").as_string(), "up");
    EXPECT_EQ(member(session->data, "boot").as_string(), "authorized");
    EXPECT_TRUE(member(session->data, "connected").as_bool());

    const json::Value tick = result(call_on("mt5.symbol_info_tick", R"({"symbol":"EURUSD"})"));
    const double below = std::floor(member(tick, "bid").as_double() * 1000 - 20) / 1000;
    const json::Value pending = call_on(
        "mt5.order_send", R"({"request":{"action":5,"symbol":"EURUSD","volume":0.1,"type":2,"price":)" +
                              std::to_string(below) + "}}");
    ASSERT_EQ(member(result(pending), "retcode").as_int(), 10008) << json::to_string(pending);
    std::vector<SseEvent> seen;
    auto placed = r.until("trades", &seen);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(member(placed->data, "change").as_string(), "added");
    EXPECT_EQ(member(member(placed->data, "order"), "ticket").as_int(),
              member(result(pending), "order").as_int());

    const json::Value bought = call_on(
        "mt5.order_send", R"({"request":{"action":1,"symbol":"EURUSD","volume":0.2,"type":0}})");
    ASSERT_EQ(member(result(bought), "retcode").as_int(), 10009) << json::to_string(bought);
    std::vector<std::string> kinds;
    while (kinds.size() < 2) {
        auto e = r.until("trades", &seen);
        ASSERT_TRUE(e.has_value());
        for (std::string_view kind : {"deal", "position"}) {
            if (has(e->data, kind)) kinds.emplace_back(kind);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"deal", "position"}));
    bool margin_seen = false;
    while (!margin_seen) {
        auto e = r.until("account", &seen);
        ASSERT_TRUE(e.has_value());
        margin_seen = member(e->data, "margin").as_double() > 0;
    }
}

// A client that reconnects with Last-Event-ID gets what it missed; one whose id is no longer
// held gets "reset".
TEST_F(EventsE2e, ResumeLosesNothingAndTooOldResets) {
    start_with_ticks();
    std::map<std::string, std::vector<int64_t>> streamed;
    uint64_t last_id = 0;
    {
        EventReader r;
        ASSERT_TRUE(r.open(port_, "/s1/?ticks=EURUSD"));
        for (int i = 0; i < 20; ++i) {
            auto e = r.next();
            ASSERT_TRUE(e.has_value());
            streamed["EURUSD"].push_back(msc_of(e->data));
            last_id = e->id;
        }
    }
    // Ticks go on while nobody reads.
    const int64_t gone_at = streamed["EURUSD"].back();
    ASSERT_TRUE(wait_until([&] {
        return msc_of(result(call_on("mt5.symbol_info_tick", R"({"symbol":"EURUSD"})"))) >
               gone_at + 1000;
    }));
    EventReader again;
    ASSERT_TRUE(again.open(port_, "/s1/?ticks=EURUSD", {{"Last-Event-ID", std::to_string(last_id)}}));
    for (int i = 0; i < 80; ++i) {
        auto e = again.next();
        ASSERT_TRUE(e.has_value());
        ASSERT_EQ(e->event, "ticks");
        EXPECT_EQ(e->id, last_id + 1);
        last_id = e->id;
        streamed["EURUSD"].push_back(msc_of(e->data));
    }
    expect_whole(streamed);

    EventReader stale;
    ASSERT_TRUE(stale.open(port_, "/s1/?ticks=EURUSD,GBPUSD", {{"Last-Event-ID", "1"}}));
    auto first = stale.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->event, "reset");
}

// A subscriber that stops reading gets "lagged" once it reads again; another on the same
// session meanwhile loses nothing.
TEST_F(EventsE2e, StalledSubscriberLagsOthersLoseNothing) {
    start_with_ticks({{"VARDLEN_STREAM_QUEUE", "400"}});
    EventReader stalled, steady;
    ASSERT_TRUE(stalled.open(port_, "/s1/?ticks=EURUSD,GBPUSD,USDJPY"));
    ASSERT_TRUE(steady.open(port_, "/s1/?ticks=EURUSD,GBPUSD,USDJPY"));
    std::map<std::string, std::vector<int64_t>> streamed;
    // The stalled one's kernel buffers fill, then its queue overflows.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (std::chrono::steady_clock::now() < end) {
        auto e = steady.next();
        ASSERT_TRUE(e.has_value());
        ASSERT_EQ(e->event, "ticks");
        streamed[member(e->data, "symbol").as_string()].push_back(msc_of(e->data));
    }
    expect_whole(streamed);
    auto lagged = stalled.until("lagged", nullptr, milliseconds(30000));
    ASSERT_TRUE(lagged.has_value());
    EXPECT_GT(member(lagged->data, "dropped").as_int(), 0);
    auto after = stalled.next();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->event, "ticks");
}

// Many streams on one session take turns once writing all of them every round costs more than
// the polling; each still gets every event, in order, none twice.
TEST_F(EventsE2e, ManyStreamsOnOneSessionLoseNothing) {
    // Writes may take a hundredth of the polling: the streams surely take turns, on any machine.
    start_with_ticks({{"VARDLEN_EVENT_WRITE_SHARE", "1"}});
    constexpr size_t kStreams = 40;
    std::vector<EventReader> readers(kStreams);
    for (EventReader& r : readers) ASSERT_TRUE(r.open(port_, "/s1/?ticks=EURUSD,GBPUSD,USDJPY"));
    // The last stream opened is read for 5 s of ticks, every other one up to the same event.
    std::vector<std::vector<SseEvent>> got(kStreams);
    std::vector<SseEvent>& last = got.back();
    while (last.empty() || msc_of(last.back().data) - msc_of(last.front().data) < 5000) {
        auto e = readers.back().next();
        ASSERT_TRUE(e.has_value());
        last.push_back(std::move(*e));
    }
    for (size_t i = 0; i + 1 < kStreams; ++i) {
        while (got[i].empty() || got[i].back().id < last.back().id) {
            auto e = readers[i].next();
            ASSERT_TRUE(e.has_value()) << "stream " << i;
            got[i].push_back(std::move(*e));
        }
    }
    for (size_t i = 0; i < kStreams; ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        std::map<std::string, std::vector<int64_t>> streamed;
        for (size_t j = 0; j < got[i].size(); ++j) {
            ASSERT_EQ(got[i][j].event, "ticks");
            // Only these ticks are published on the session: ids leave no gap.
            if (j > 0) {
                ASSERT_EQ(got[i][j].id, got[i][j - 1].id + 1);
            }
            streamed[member(got[i][j].data, "symbol").as_string()].push_back(msc_of(got[i][j].data));
        }
        expect_whole(streamed);
    }
}

// Refusals come before anything streams: callers the service refuses, and what it cannot
// stream, answered as JSON; a GET without the Accept stays the identity.
TEST_F(EventsE2e, RefusalsStreamNothing) {
    start({{"VARDLEN_TOKEN", "tok-123"}});
    const Headers token = {{"Authorization", "Bearer tok-123"}};
    auto launched = http_request(
        port_, "POST", "/",
        R"({"jsonrpc":"2.0","id":1,"method":"bridge.launch","params":{"id":"s1","login":)" +
            std::to_string(kLogin) + R"(,"password":")" + std::string(kPassword) +
            R"(","server":")" + std::string(kServer) + R"("}})",
        token);
    ASSERT_TRUE(launched && launched->body.find(R"("ok":true)") != std::string::npos)
        << (launched ? launched->body : "no answer") << stderr_text();
    struct Case {
        std::string target;
        Headers headers;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/s1/?ticks=EURUSD", {}, 401, ""},
        {"/s1/?ticks=EURUSD", {{"Authorization", "Bearer tok-123"}, {"Origin", "http://evil.example"}},
         403, ""},
        {"/s1/?ticks=NOPE", token, 200, "未知品种 NOPE"},
        {"/s1/?ticks=GBPUSD%2CUSDJPY", token, 200, "未知品种 GBPUSD,USDJPY"},
        {"/s1/?bars=EURUSD:H7", token, 200, "未知周期: H7"},
        {"/s1/?news", token, 200, "未知事件主题: news"},
        {"/s1/", token, 200, "缺事件主题（ticks=品种,…、bars=品种:周期,…、trades、account、session）"},
        {"/s9/?ticks=EURUSD", token, 200, "会话 s9 不存在（先 bridge.launch）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Headers h = c.headers;
        h.emplace_back("Accept", "text/event-stream");
        auto resp = http_request(port_, "GET", c.target, "", h);
        ASSERT_TRUE(resp.has_value());
        EXPECT_EQ(resp->status, c.status);
        EXPECT_TRUE(resp->header("Content-Type").starts_with("application/json"));
        if (!c.message.empty()) {
            EXPECT_EQ(error_message(json::parse(resp->body).value_or(json::Value())), c.message);
        }
    }
    auto identity = http_request(port_, "GET", "/s1/?ticks=EURUSD", "", token);
    ASSERT_TRUE(identity.has_value());
    EXPECT_NE(identity->body.find(R"("bridge":"vardlen-gate")"), std::string::npos);
}

// Ending a session ends its streams with "end", then closes them: a shutdown, and for the
// attached session a detach or an attach that replaces it (what the streams saw was that
// terminal's).
TEST_F(EventsE2e, EndingOrReplacingTheSessionEndsItsStreams) {
    start_with_ticks();
    const std::string attach = R"({"path":)" + json::to_string(json::Value(exe_of("s1"))) + "}";
    struct Case {
        std::string_view target, method;
        std::string params;
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {"/default/?ticks=EURUSD", "bridge.detach", "{}", "detach"},
        {"/default/?ticks=EURUSD", "bridge.attach", attach, "detach"},
        // Last: it ends the terminal the others attach to.
        {"/s1/?ticks=EURUSD&session", "bridge.shutdown", R"({"id":"s1"})", "shutdown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        if (c.target.starts_with("/default/")) {
            ASSERT_TRUE(member(result(call("bridge.attach", attach)), "ok").as_bool());
        }
        EventReader r;
        ASSERT_TRUE(r.open(port_, c.target));
        ASSERT_TRUE(r.until("ticks").has_value());
        EXPECT_TRUE(member(result(call(c.method, c.params)), "ok").as_bool());
        auto end = r.until("end");
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(member(end->data, "reason").as_string(), c.reason);
        EXPECT_TRUE(r.closed(milliseconds(10000)));
    }
}

// A launch that replaces a dead session keeps its streams when the account stays (the ticks
// of the gap come from the history) and ends them when the account changes. A healthy session
// is reused, whatever account is asked for: nothing is replaced.
TEST_F(EventsE2e, RelaunchEndsStreamsOnlyForAnotherAccount) {
    start_with_ticks();
    EventReader r;
    ASSERT_TRUE(r.open(port_, "/s1/?ticks=EURUSD"));
    auto first = r.until("ticks");
    ASSERT_TRUE(first.has_value());
    const json::Value reused = launch("s1", kSimDemo2.login, kSimDemo2.password, kSimDemo2.server);
    EXPECT_TRUE(member(result(reused), "reused").as_bool()) << json::to_string(reused);
    auto kill_terminal = [&] {
        for (uint32_t pid : terminals_under(dir_of("s1"))) {
            kill_pid_tree(pid, platform::process_image_path(pid).value_or(""));
        }
        ASSERT_TRUE(wait_until([&] { return terminals_under(dir_of("s1")).empty(); }, seconds(30)));
    };

    kill_terminal();
    const int64_t killed_at = msc_of(first->data);
    ASSERT_TRUE(member(result(launch("s1", kLongWait)), "ok").as_bool()) << stderr_text();
    std::optional<SseEvent> e;
    while ((e = r.next()) && e->event == "ticks" && msc_of(e->data) < killed_at + 2000) {
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->event, "ticks") << json::to_string(e->data);

    kill_terminal();
    (void)launch("s1", kSimDemo2.login, kSimDemo2.password, kSimDemo2.server);
    auto end = r.until("end");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(member(end->data, "reason").as_string(), "relaunch");
}

// A terminal that hangs while a stream is open: ending its session waits for no pipe, the
// poller's included (its read would last the pipe time-out), and the stream gets its end.
TEST_F(EventsE2e, EndingASessionWhoseTerminalHangsWaitsForNoPipe) {
    for (const std::string_view method : {"bridge.shutdown", "bridge.quit"}) {
        SCOPED_TRACE(method);
        start_with_ticks({{"VARDLEN_PIPE_TIMEOUT_MS", "60000"}});
        EventReader r;
        ASSERT_TRUE(r.open(port_, "/s1/?ticks=EURUSD&session"));
        ASSERT_TRUE(r.until("ticks").has_value());
        ASSERT_TRUE(sim_control(dir_of("s1"), "hang\n"));
        // Once the stream is quiet the poller waits for the terminal's answer.
        while (r.next(milliseconds(1000))) {
        }
        const auto t0 = std::chrono::steady_clock::now();
        const json::Value answer =
            call(method, method == "bridge.shutdown" ? R"({"id":"s1"})" : "{}");
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_TRUE(member(result(answer), "ok").as_bool()) << json::to_string(answer);
        // Far below the pipe time-out: nothing waited for a read.
        EXPECT_LT(took, seconds(5));
        auto end = r.until("end");
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(member(end->data, "reason").as_string(),
                  method == "bridge.shutdown" ? "shutdown" : "quit");
    }
}

// A stream that opens while its session is shut down (the shutdown comes while the terminal
// checks the stream's symbols) is refused or ends; none is left counted as open.
TEST_F(EventsE2e, StreamOpeningDuringShutdownIsRefusedOrEnds) {
    write_file_at(join(dir_of("s1"), "simulator.ini"), "delay=symbol_info:3000\r\n");
    start_with_ticks();
    auto opening = std::async(std::launch::async, [&] {
        EventReader r;
        const bool streaming = r.open(port_, "/s1/?ticks=EURUSD");
        std::optional<SseEvent> end;
        if (streaming) end = r.until("end");
        return std::make_tuple(streaming, end, r.head);
    });
    std::this_thread::sleep_for(milliseconds(500));  // the open is in its symbol check
    EXPECT_TRUE(member(result(call("bridge.shutdown", R"({"id":"s1"})")), "ok").as_bool());
    auto [streaming, end, head] = opening.get();
    if (streaming) {
        ASSERT_TRUE(end.has_value()) << "a stream of the ended session got no end";
        EXPECT_EQ(member(end->data, "reason").as_string(), "shutdown");
    } else {
        ASSERT_TRUE(head.has_value());
        EXPECT_TRUE(head->header("Content-Type").starts_with("application/json"));
    }
    EXPECT_TRUE(wait_until([&] { return metric(port_, "vardlen_streams") == 0.0; }))
        << metric(port_, "vardlen_streams").value_or(-1) << " streaming " << streaming;
}

// Ids never repeat across feeds: after a shutdown and a relaunch an old id, whatever the new
// feed's count has reached, gets "reset"; the new feed's ids are above the old ones.
TEST_F(EventsE2e, IdOfAnEndedFeedResets) {
    start_with_ticks();
    uint64_t old_id = 0;
    {
        EventReader r;
        ASSERT_TRUE(r.open(port_, "/s1/?ticks=EURUSD"));
        for (int i = 0; i < 5; ++i) {
            auto e = r.next();
            ASSERT_TRUE(e.has_value());
            old_id = e->id;
        }
        EXPECT_LT(old_id, uint64_t{1} << 53);  // exact as a JavaScript number
        EXPECT_TRUE(member(result(call("bridge.shutdown", R"({"id":"s1"})")), "ok").as_bool());
        ASSERT_TRUE(r.until("end").has_value());
    }
    ASSERT_TRUE(member(result(launch("s1", kLongWait)), "ok").as_bool()) << stderr_text();
    EventReader fresh;
    ASSERT_TRUE(fresh.open(port_, "/s1/?ticks=EURUSD"));
    auto first = fresh.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(first->id, old_id + 1);
    EventReader resumed;
    ASSERT_TRUE(resumed.open(port_, "/s1/?ticks=EURUSD", {{"Last-Event-ID", std::to_string(old_id)}}));
    auto e = resumed.next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->event, "reset");
}

}  // namespace
}  // namespace vg::test
