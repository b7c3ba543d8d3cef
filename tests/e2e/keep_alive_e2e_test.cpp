// Kept-alive sessions end to end: the real service watching simulator terminals and bringing
// them back after a kill, a hung pipe, a long disconnection, and giving up after too many
// crashes. Faults are staged in the running simulator through its control file.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/supervisor_fixture.h"

namespace vg::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeep = "\"timeout_ms\":60000,\"keep_alive\":true";

// Short watch times so that each fault plays out in seconds.
EnvOverrides quick_watch(EnvOverrides extra = {}) {
    EnvOverrides env = {{"VARDLEN_WATCH_INTERVAL_MS", "200"},
                        {"VARDLEN_WATCH_PIPE_GRACE_MS", "1500"},
                        {"VARDLEN_WATCH_DISCONNECT_GRACE_MS", "1500"},
                        {"VARDLEN_WATCH_BACKOFF_MS", "50"},
                        {"VARDLEN_WATCH_BACKOFF_MAX_MS", "200"},
                        {"VARDLEN_PIPE_TIMEOUT_MS", "20000"}};
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
}

class KeepAliveE2e : public SupervisorE2e {
  protected:
    // A forwarded call on session `id`.
    json::Value call_on(std::string_view id, std::string_view method) {
        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) +
                                 R"(","params":{}})";
        auto resp = post_rpc(port_, body, "/" + std::string(id) + "/");
        if (!resp) return {};
        seen_.push_back(resp->body);
        return json::parse(resp->body).value_or(json::Value());
    }

    // The bridge.sessions entry of `id` (null when it is not listed).
    json::Value entry(std::string_view id) {
        const json::Value listing = call("bridge.sessions");
        for (const json::Value& e : member(result(listing), "sessions").as_array()) {
            if (member(e, "id").as_string() == id) return e;
        }
        return {};
    }
    // State and restart count, from one listing: read from two, they may straddle a change.
    static std::string state_in(const json::Value& e) {
        const json::Value& s = member(e, "state");
        return s.is_string() ? s.as_string() : "";
    }
    static int64_t restarts_in(const json::Value& e) {
        const json::Value& r = member(e, "restarts");
        return r.is_int() ? r.as_int() : -1;
    }
    std::string state_of(std::string_view id) { return state_in(entry(id)); }
    int64_t restarts_of(std::string_view id) { return restarts_in(entry(id)); }
    bool healthy_after(std::string_view id, int64_t restarts) {
        return wait_until(
            [&] {
                const json::Value e = entry(id);
                return state_in(e) == "healthy" && restarts_in(e) == restarts;
            },
            std::chrono::seconds(60));
    }

    // The state lines of session `id`, "old → new" each, in order.
    std::vector<std::string> transitions(std::string_view id) const {
        std::vector<std::string> out;
        const std::string text = stderr_text();
        const std::string head = "[bridge] 会话 " + std::string(id) + " 状态：";
        for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
            const size_t from = at + head.size();
            out.push_back(text.substr(from, text.find("（", from) - from));
        }
        return out;
    }
};

// A terminal that died is back and answering; calls meanwhile get the restarting error at once; a
// session launched without the watch is listed and answered exactly as before.
TEST_F(KeepAliveE2e, KilledTerminalComesBack) {
    // A back-off long beside a launch, so that the hint's share that is the launch's own
    // (measured at the first launch, which also prepares the directory) stays within the bound.
    EnvOverrides env = quick_watch();
    for (auto& [name, value] : env) {
        if (name == "VARDLEN_WATCH_BACKOFF_MS" || name == "VARDLEN_WATCH_BACKOFF_MAX_MS") {
            value = "3000";
        }
    }
    start(env);
    ASSERT_TRUE(member(result(launch("s1", kKeep)), "ok").as_bool()) << stderr_text();
    ASSERT_TRUE(member(result(launch("plain")), "ok").as_bool()) << stderr_text();
    const json::Value plain = entry("plain");
    EXPECT_EQ(plain.as_object().size(), 6u) << json::to_string(plain);
    const json::Value watched = entry("s1");
    EXPECT_EQ(member(watched, "state").as_string(), "healthy") << json::to_string(watched);
    EXPECT_EQ(member(watched, "restarts").as_int(), 0);
    EXPECT_TRUE(member(watched, "last_error").is_null());
    EXPECT_TRUE(member(watched, "since").is_number());

    // The terminal ends itself. (Under Wine every hard link of the shared executable reports one
    // path, so the test cannot tell the sessions' terminals apart by path; the service must.)
    ASSERT_TRUE(sim_control(dir_of("s1"), "exit=9\n"));
    // Until the new terminal serves, calls are refused fast with a hint when to come back.
    bool saw_restarting = false;
    // The first hint, and when the call that got it was sent: the real wait runs from there.
    std::optional<int64_t> first_hint;
    Clock::time_point hinted_at{};
    ASSERT_TRUE(wait_until([&] {
        const auto t0 = Clock::now();
        const json::Value r = call_on("s1", "mt5.account_info");
        const auto took = Clock::now() - t0;
        if (error_message(r) == "会话 s1 正在重启") {
            saw_restarting = true;
            EXPECT_EQ(error_code(r), -32000);
            const json::Value& hint = member(member(member(r, "error"), "data"), "retry_after_ms");
            EXPECT_TRUE(hint.is_int()) << json::to_string(r);
            if (!first_hint && hint.is_int()) {
                first_hint = hint.as_int();
                hinted_at = t0;
            }
            EXPECT_LT(took, milliseconds(10000)) << "waited for the pipe instead";
        }
        return member(result(r), "login").is_int();
    }, std::chrono::seconds(60))) << stderr_text();
    if (first_hint) {
        // The hint is what the back-off and the first launch took: no more than twice the wait
        // (a guessed launch time of 10 s made it about four times the wait here).
        const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - hinted_at);
        EXPECT_LE(*first_hint, 2 * waited.count()) << "waited " << waited.count() << " ms";
        std::printf("[figure] retry_after_ms %lld, real wait %lld ms\n",
                    static_cast<long long>(*first_hint), static_cast<long long>(waited.count()));
    }
    EXPECT_TRUE(healthy_after("s1", 1)) << json::to_string(entry("s1"));
    EXPECT_TRUE(saw_restarting || stderr_has("starting → healthy")) << stderr_text();
    const std::vector<std::string> want = {"starting → healthy", "healthy → restarting",
                                           "restarting → starting", "starting → healthy"};
    EXPECT_EQ(transitions("s1"), want) << stderr_text();
    EXPECT_TRUE(stderr_has("状态：healthy → restarting（终端进程已退出")) << stderr_text();
    EXPECT_TRUE(transitions("plain").empty());
    // The other session's terminal was not taken for a leftover of this one.
    EXPECT_TRUE(member(result(call_on("plain", "mt5.account_info")), "login").is_int())
        << stderr_text();
    EXPECT_FALSE(stderr_has("结束上次启动遗留的终端")) << stderr_text();

    // A caller's launch of the watched id meets the running session: one terminal, reused.
    EXPECT_TRUE(member(result(launch("s1", kKeep)), "reused").as_bool());
    EXPECT_TRUE(member(result(call_on("s1", "mt5.account_info")), "login").is_int());
    keep_stderr();
}

// A hung pipe and a long disconnection each lead to one restart; algorithmic trading switched
// off is reported and left alone.
TEST_F(KeepAliveE2e, HungPipeAndDisconnectionRestartTradingOffDoesNot) {
    start(quick_watch());
    ASSERT_TRUE(member(result(launch("s1", kKeep)), "ok").as_bool()) << stderr_text();

    ASSERT_TRUE(sim_control(dir_of("s1"), "hang\n"));
    ASSERT_TRUE(healthy_after("s1", 1)) << stderr_text();
    EXPECT_TRUE(stderr_has("状态：degraded → restarting（管道") ||
                stderr_has("状态：healthy → restarting（管道"))
        << stderr_text();
    EXPECT_TRUE(member(result(call_on("s1", "mt5.account_info")), "login").is_int());

    ASSERT_TRUE(sim_control(dir_of("s1"), "disconnect\n"));
    ASSERT_TRUE(healthy_after("s1", 2)) << stderr_text();
    EXPECT_TRUE(stderr_has("状态：healthy → degraded（终端未连接交易服务器）")) << stderr_text();
    EXPECT_TRUE(stderr_has("状态：degraded → restarting（终端未连接交易服务器")) << stderr_text();

    ASSERT_TRUE(sim_control(dir_of("s1"), "algo_trading=0\n"));
    ASSERT_TRUE(wait_until([&] { return stderr_has("[bridge] 会话 s1 AlgoTrading 已被关闭"); }))
        << stderr_text();
    // Several probes later still the same terminal.
    const size_t lines = transitions("s1").size();
    const uint32_t pid = terminal_of("s1");
    ASSERT_TRUE(wait_until([&] { return !member(entry("s1"), "trade_allowed").as_bool(); }));
    EXPECT_EQ(restarts_of("s1"), 2);
    EXPECT_EQ(terminal_of("s1"), pid);
    EXPECT_EQ(transitions("s1").size(), lines);
    keep_stderr();
}

// Eleven crashes within the hour: ten restarts, then the session is failed, stays listed, says
// why, leaves no terminal running, and a caller's launch brings it back.
TEST_F(KeepAliveE2e, ElevenCrashesEndInFailed) {
    start(quick_watch());
    // A short launch budget: a relaunch that does not come up is given up and tried again
    // soon (each try counts as a restart).
    ASSERT_TRUE(
        member(result(launch("s1", "\"timeout_ms\":15000,\"keep_alive\":true")), "ok").as_bool())
        << stderr_text();
    int crashes = 0;
    while (state_of("s1") != "failed" && crashes < 11) {
        ASSERT_TRUE(sim_control(dir_of("s1"), "exit=7\n")) << crashes;
        ++crashes;
        ASSERT_TRUE(wait_until(
            [&] {
                const json::Value e = entry("s1");
                const std::string s = state_in(e);
                return s == "failed" || (s == "healthy" && restarts_in(e) >= crashes);
            },
            std::chrono::seconds(120)))
            << crashes << "\n" << stderr_text();
    }
    ASSERT_EQ(state_of("s1"), "failed") << stderr_text();
    // Eleven crashes at most (fewer when a relaunch itself failed and counted).
    EXPECT_LE(crashes, 11);
    const json::Value failed = entry("s1");
    EXPECT_EQ(member(failed, "restarts").as_int(), 10);
    const std::string why = member(failed, "last_error").as_string();
    if (crashes == 11) {
        EXPECT_NE(why.find("终端进程已退出"), std::string::npos) << why;
    }
    EXPECT_NE(why.find("一小时内已重启 10 次"), std::string::npos) << why;
    EXPECT_FALSE(member(failed, "connected").as_bool());
    const json::Value refused = call_on("s1", "mt5.account_info");
    EXPECT_EQ(error_code(refused), -32000);
    EXPECT_EQ(error_message(refused), "会话 s1 已停止自动重启：" + why);
    EXPECT_TRUE(none_running_in("s1"));

    const json::Value again = launch("s1", kKeep);
    EXPECT_FALSE(member(result(again), "reused").as_bool()) << json::to_string(again);
    EXPECT_TRUE(healthy_after("s1", 0)) << json::to_string(entry("s1"));
    keep_stderr();
}

// A shutdown while the watch's relaunch waits for the new terminal cancels it: nothing left
// running, nothing registered.
TEST_F(KeepAliveE2e, ShutdownDuringRestartLeavesNoTerminal) {
    start(quick_watch());
    ASSERT_TRUE(member(result(launch("s1", kKeep)), "ok").as_bool()) << stderr_text();
    // The next terminal in this directory takes long to log in.
    write_file_at(join(dir_of("s1"), "simulator.ini"), "login_delay=30000\n");
    ASSERT_TRUE(sim_control(dir_of("s1"), "exit\n"));
    ASSERT_TRUE(wait_until([&] { return stderr_has("状态：restarting → starting"); }))
        << stderr_text();
    ASSERT_TRUE(wait_until([&] { return terminal_of("s1") != 0; }));
    const json::Value down = call("bridge.shutdown", R"({"id":"s1"})");
    EXPECT_EQ(json::to_string(result(down)), R"({"id":"s1","ok":true})");
    EXPECT_TRUE(none_running_in("s1"));
    EXPECT_EQ(member(result(call("bridge.sessions")), "sessions").as_array().size(), 0u);
    EXPECT_FALSE(stderr_has("状态：starting → healthy（终端已恢复"));
    keep_stderr();
}

// Health for orchestrators follows the watch: 503 with the reason while a kept-alive session
// is restarting, 200 once it is healthy again; a caller's restart goes the same way but is no
// fault: with one fault restart allowed an hour, used up by the crash, it still goes through.
TEST_F(KeepAliveE2e, HealthFollowsTheWatch) {
    start(quick_watch({{"VARDLEN_WATCH_MAX_RESTARTS", "1"}}));
    ASSERT_TRUE(member(result(launch("s1", kKeep)), "ok").as_bool()) << stderr_text();
    auto health = [&] {
        auto r = http_request(port_, "GET", "/", "", {{"Accept", "application/health+json"}});
        return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
    };
    EXPECT_EQ(health().first, 200) << health().second;
    EXPECT_TRUE(member(result(call("bridge.health")), "ok").as_bool());

    // The next terminal takes a while to log in: the restart is long enough to be seen.
    write_file_at(join(dir_of("s1"), "simulator.ini"), "login_delay=1500\n");
    ASSERT_TRUE(sim_control(dir_of("s1"), "exit\n"));
    std::string body;
    ASSERT_TRUE(wait_until([&] {
        auto [status, text] = health();
        body = text;
        return status == 503;
    })) << body;
    EXPECT_NE(body.find(R"("status":"fail")"), std::string::npos) << body;
    EXPECT_NE(body.find("会话 s1 状态 "), std::string::npos) << body;
    EXPECT_FALSE(member(result(call("bridge.health")), "ok").as_bool());
    ASSERT_TRUE(wait_until([&] { return health().first == 200; }, std::chrono::seconds(60)));

    const json::Value restarted = call("bridge.restart", R"({"id":"s1"})");
    EXPECT_EQ(json::to_string(result(restarted)), R"({"id":"s1","ok":true})");
    ASSERT_TRUE(healthy_after("s1", 2)) << stderr_text();
    EXPECT_TRUE(stderr_has("状态：healthy → restarting（调用方要求重启）")) << stderr_text();
    keep_stderr();
}

// A restart asked for while one runs (a double click on the dashboard) is that restart: the
// terminal that comes back is not killed again for it.
TEST_F(KeepAliveE2e, RestartAskedDuringARestartIsThatRestart) {
    start(quick_watch());
    ASSERT_TRUE(member(result(launch("s1", kKeep)), "ok").as_bool()) << stderr_text();
    // The next terminal takes a while to log in: the second request meets the restart.
    write_file_at(join(dir_of("s1"), "simulator.ini"), "login_delay=1500\n");
    EXPECT_TRUE(member(result(call("bridge.restart", R"({"id":"s1"})")), "ok").as_bool());
    ASSERT_TRUE(wait_until([&] {
        const std::string s = state_of("s1");
        return s == "restarting" || s == "starting";
    })) << stderr_text();
    EXPECT_TRUE(member(result(call("bridge.restart", R"({"id":"s1"})")), "ok").as_bool());
    // No listing on the way shows the session healthy before its new terminal answers.
    ASSERT_TRUE(wait_until(
        [&] {
            const json::Value e = entry("s1");
            if (state_in(e) != "healthy") return false;
            EXPECT_TRUE(member(e, "connected").as_bool()) << json::to_string(e);
            return restarts_in(e) == 1;
        },
        std::chrono::seconds(60)))
        << stderr_text();
    // A fault the watch reports without restarting: once it is seen, the watch has looked at
    // the new terminal, and a restart still queued would have come first.
    ASSERT_TRUE(sim_control(dir_of("s1"), "algo_trading=0\n"));
    ASSERT_TRUE(wait_until([&] { return stderr_has("[bridge] 会话 s1 AlgoTrading 已被关闭"); }))
        << stderr_text();
    EXPECT_EQ(restarts_of("s1"), 1) << stderr_text();
    const std::vector<std::string> want = {"starting → healthy", "healthy → restarting",
                                           "restarting → starting", "starting → healthy"};
    EXPECT_EQ(transitions("s1"), want) << stderr_text();
    keep_stderr();
}

// A terminal that hangs holds up neither the listing, nor health, nor a scrape: each answers
// well before the pipe time-out, names that session as not answering and reports the other
// session as it is.
TEST_F(KeepAliveE2e, HungTerminalIsReportedAsNotAnswering) {
    start(quick_watch());
    ASSERT_TRUE(member(result(launch("hung")), "ok").as_bool()) << stderr_text();
    ASSERT_TRUE(member(result(launch("fine")), "ok").as_bool()) << stderr_text();
    ASSERT_TRUE(sim_control(dir_of("hung"), "hang\n"));
    ASSERT_TRUE(wait_until([&] { return member(entry("hung"), "answering") == json::Value(false); }))
        << json::to_string(entry("hung"));

    // Generous next to the 1 s probe time-out; the pipe's is 20 s.
    constexpr auto kBound = std::chrono::seconds(10);
    auto t0 = Clock::now();
    const json::Value listing = call("bridge.sessions");
    EXPECT_LT(Clock::now() - t0, kBound);
    for (const json::Value& e : member(result(listing), "sessions").as_array()) {
        if (member(e, "id").as_string() == "hung") {
            EXPECT_EQ(json::to_string(e),
                      R"({"answering":false,"connected":false,"id":"hung","login":)" +
                          std::to_string(kLogin) +
                          R"(,"server":"VardlenSim-Demo","spawned":true,"trade_allowed":false})");
        } else {
            EXPECT_TRUE(member(e, "connected").as_bool()) << json::to_string(e);
            EXPECT_TRUE(member(e, "trade_allowed").as_bool()) << json::to_string(e);
            EXPECT_FALSE(has(e, "answering")) << json::to_string(e);
        }
    }

    t0 = Clock::now();
    auto scrape = http_request(port_, "GET", "/", "", {{"Accept", "text/plain;version=0.0.4"}});
    EXPECT_LT(Clock::now() - t0, kBound);
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, 200);
    EXPECT_NE(scrape->body.find("vardlen_session_up{session=\"hung\"} 0\n"), std::string::npos)
        << scrape->body;
    EXPECT_NE(scrape->body.find("vardlen_session_up{session=\"fine\"} 1\n"), std::string::npos)
        << scrape->body;
    EXPECT_NE(scrape->body.find("vardlen_session_connected{session=\"fine\"} 1\n"),
              std::string::npos)
        << scrape->body;

    t0 = Clock::now();
    auto health = http_request(port_, "GET", "/", "", {{"Accept", "application/health+json"}});
    EXPECT_LT(Clock::now() - t0, kBound);
    ASSERT_TRUE(health);
    const json::Value h = json::parse(health->body).value_or(json::Value());
    EXPECT_EQ(member(h, "status").as_string(), "warn") << health->body;
    const json::Value& hung_check = member(h, "checks").find("session:hung")->as_array()[0];
    EXPECT_EQ(member(hung_check, "status").as_string(), "warn") << health->body;
    EXPECT_EQ(member(hung_check, "output").as_string(), "not answering") << health->body;
    const json::Value& fine_check = member(h, "checks").find("session:fine")->as_array()[0];
    EXPECT_EQ(member(fine_check, "status").as_string(), "pass") << health->body;
    EXPECT_NE(health->body.find("会话 hung 的终端 1000ms 内无应答"), std::string::npos)
        << health->body;

    t0 = Clock::now();
    const json::Value rpc_health = result(call("bridge.health"));
    EXPECT_LT(Clock::now() - t0, kBound);
    EXPECT_FALSE(member(rpc_health, "ok").as_bool()) << json::to_string(rpc_health);
    for (const json::Value& e : member(rpc_health, "sessions").as_array()) {
        EXPECT_EQ(json::to_string(e), member(e, "id").as_string() == "hung"
                                          ? R"({"answering":false,"id":"hung","state":"unwatched"})"
                                          : R"({"id":"fine","state":"unwatched"})");
    }
    keep_stderr();
}

// Bad values of the new parameter are refused before anything starts.
TEST_F(KeepAliveE2e, KeepAliveMustBeABooleanRestartNeedsIt) {
    start();
    const json::Value r = launch("s1", "\"keep_alive\":\"yes\"");
    EXPECT_EQ(error_code(r), -32602);
    EXPECT_EQ(error_message(r), "keep_alive 须为 true 或 false");
    EXPECT_FALSE(exists(dir_of("s1")));
    // A session without the watch cannot be restarted by the service: no account is held.
    ASSERT_TRUE(member(result(launch("plain")), "ok").as_bool()) << stderr_text();
    EXPECT_EQ(error_code(call("bridge.restart", R"({"id":"plain"})")), -32602);
    EXPECT_EQ(error_code(call("bridge.restart", R"({"id":"absent"})")), -32002);
}

}  // namespace
}  // namespace vg::test
