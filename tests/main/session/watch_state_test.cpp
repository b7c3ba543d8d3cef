// A kept-alive session's state as routing and bridge.sessions see it, and the registry
// operations its watch uses.
#include "main/session/watch_state.h"

#include <gtest/gtest.h>

#include "main/session/registry.h"
#include "support/testutil.h"

namespace vg {
namespace {

TEST(WatchState, CallsAreRefusedOnlyWhileRestartingOrAfterGivingUp) {
    struct Case {
        WatchPhase phase;
        std::string refusal;  // empty: calls go through
    };
    const Case cases[] = {
        {WatchPhase::Healthy, ""},
        {WatchPhase::Degraded, ""},
        {WatchPhase::Restarting, "会话 s1 正在重启"},
        {WatchPhase::Starting, "会话 s1 正在重启"},  // the restart's own launch
        {WatchPhase::Failed, "会话 s1 已停止自动重启：boom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(phase_name(c.phase)));
        WatchState w("s1");
        w.move_to(WatchPhase::Healthy, "up");
        w.begin_restart("crash", WatchState::Clock::now() + std::chrono::seconds(30));
        w.move_to(c.phase, "boom");
        auto e = w.call_error();
        if (c.refusal.empty()) {
            EXPECT_FALSE(e.has_value());
            continue;
        }
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->code, kServerError);
        EXPECT_EQ(e->message, c.refusal);
        if (c.phase != WatchPhase::Failed) {
            ASSERT_TRUE(e->data.has_value());
            const json::Value* after = e->data->find("retry_after_ms");
            ASSERT_TRUE(after != nullptr && after->is_uint());
            EXPECT_GT(after->as_uint(), 20000u);
            EXPECT_LE(after->as_uint(), 30000u);
        }
    }
}

TEST(WatchState, RestartWaitIsTheBackOffLeftPlusTheLastLaunchWithinTheBudget) {
    using std::chrono::milliseconds;
    struct Case {
        int64_t backoff_left, last_launch, budget, want;
    };
    const Case cases[] = {
        {1000, 1100, 90000, 2100},  // a quick terminal: about what it took last time
        {0, 1100, 90000, 1100},     // the back-off is over: the launch alone
        {4000, 0, 90000, 4000},
        {1000, 120000, 90000, 91000},  // a launch slower than the budget counts as the budget
        {300000, 90000, 90000, 390000},
        {-50, 800, 90000, 800},  // a back-off already past counts as none
        {1000, 800, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.backoff_left) + " " + std::to_string(c.last_launch) + " " +
                     std::to_string(c.budget));
        EXPECT_EQ(restart_wait(milliseconds(c.backoff_left), milliseconds(c.last_launch),
                               milliseconds(c.budget)),
                  milliseconds(c.want));
    }
}

TEST(WatchState, ListedMembersKeepTheLastError) {
    WatchState w("s1");
    auto members = [&] {
        json::Object o;
        w.add_members(o);
        return json::to_string(json::Value(o));
    };
    EXPECT_NE(members().find(R"("last_error":null,"restarts":0,)"), std::string::npos)
        << members();
    EXPECT_NE(members().find(R"("state":"starting")"), std::string::npos);
    w.move_to(WatchPhase::Healthy, "up");
    w.begin_restart("终端进程已退出", WatchState::Clock::now());
    w.move_to(WatchPhase::Healthy, "back");
    EXPECT_NE(members().find(R"("last_error":"终端进程已退出","restarts":1,)"), std::string::npos)
        << members();
    // A retry long overdue still asks for a short pause rather than none.
    w.move_to(WatchPhase::Restarting, "again");
    w.set_ready_by(WatchState::Clock::now() - std::chrono::minutes(1));
    EXPECT_EQ(w.call_error()->data->find("retry_after_ms")->as_uint(), 500u);
}

TEST(WatchState, RegistryRoutesToTheWatchAndEndsOnlyItsOwnTerminal) {
    SessionRegistry registry;
    auto watch = std::make_shared<WatchState>("s1");
    watch->move_to(WatchPhase::Healthy, "up");
    Session s;
    s.id = "s1";
    s.dir = "/nowhere/s1";
    s.pool = std::make_shared<PipePool>("\\\\.\\pipe\\" + test::unique_name("vgwatch"));
    s.watch = watch;
    (void)registry.insert(std::move(s));
    Session attached;
    attached.id = "default";
    attached.pool = std::make_shared<PipePool>("\\\\.\\pipe\\" + test::unique_name("vgwatch"));
    (void)registry.insert(std::move(attached));

    EXPECT_TRUE(registry.route("s1").has_value());
    watch->move_to(WatchPhase::Restarting, "gone");
    auto refused = registry.route("s1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "会话 s1 正在重启");

    WatchState other("s1");
    EXPECT_FALSE(registry.end_terminal("s1", &other));
    EXPECT_TRUE(registry.end_terminal("s1", watch.get()));
    EXPECT_TRUE(registry.find("s1").has_value());  // still listed, refusing calls
    EXPECT_EQ(registry.find("s1")->watch, watch);
    EXPECT_FALSE(registry.end_terminal("default", watch.get()));

    // A watch is given only to a launched session that has none.
    EXPECT_FALSE(registry.set_watch("default", std::make_shared<WatchState>("default")));
    EXPECT_FALSE(registry.set_watch("s1", std::make_shared<WatchState>("s1")));
    EXPECT_FALSE(registry.set_watch("absent", std::make_shared<WatchState>("absent")));
}

}  // namespace
}  // namespace vg
