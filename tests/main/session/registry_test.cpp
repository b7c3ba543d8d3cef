// The session registry with sessions that own no terminal or a stand-in child process; the
// concurrency case is meant for the ThreadSanitizer build.

#include "main/session/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/service_runner.h"
#include "support/testutil.h"

namespace vg {
namespace {

Session fake(std::string id, std::optional<std::string> dir = {}, int64_t login = 0) {
    Session s;
    s.id = std::move(id);
    s.server = "srv-" + s.id;
    s.dir = std::move(dir);
    s.pool = std::make_shared<PipePool>("\\\\.\\pipe\\" + test::unique_name("vgreg"));
    s.login = login;
    return s;
}

// A process that runs until it is killed: the service itself on a free port, standing in for a
// terminal (kill_term_tree and closing the handle are what is looked at).
class StandInChild {
  public:
    StandInChild() {
        (void)platform::create_dirs(dir_ / "terms");
        std::vector<std::string> args{"0", dir_ / "template", dir_ / "terms"};
        platform::SpawnOptions opts;
        opts.stdin_path = "";
        opts.stdout_path = "";
        opts.stderr_path = dir_ / "stderr.txt";
        auto p = platform::spawn_process(
            test::service_exe(), test::windows_command_line(test::service_exe(), args), args, opts);
        EXPECT_TRUE(p.has_value());
        if (p) child_ = TermChild{std::move(*p)};
    }
    ~StandInChild() {
        if (auto p = platform::open_process(pid_); p) {
            p->terminate(1);
            p->wait(std::chrono::seconds(20));
        }
    }
    // Hands the owned handle over (to a Session); the process id stays known.
    TermChild take() {
        pid_ = child_.pid();
        return std::move(child_);
    }
    bool running() const {
        auto p = platform::open_process(pid_);
        return p && !p->wait(std::chrono::milliseconds(0)).has_value();
    }
    // True once the process has ended (within the default wait of the tests).
    bool ends() const {
        auto p = platform::open_process(pid_);
        return !p || p->wait(std::chrono::seconds(20)).has_value();
    }

  private:
    test::TempDir dir_;
    TermChild child_;
    uint32_t pid_ = 0;
};

TEST(SessionRegistry, InsertReplaceRemoveAndSnapshots) {
    SessionRegistry r;
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.first_build(), 0);
    EXPECT_FALSE(r.insert(fake("a", "D:\\a", 1)).has_value());
    EXPECT_FALSE(r.insert(fake("b")).has_value());

    auto old = r.insert(fake("a", std::nullopt, 2));
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->login, 1);
    EXPECT_EQ(r.size(), 2u);

    auto listing = r.listing();
    ASSERT_EQ(listing.size(), 2u);
    auto found = r.find("a");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->login, 2);
    EXPECT_FALSE(found->spawned);
    EXPECT_EQ(found->server, "srv-a");

    // Snapshots are copies: later changes do not reach them.
    EXPECT_TRUE(r.remove("a").has_value());
    EXPECT_FALSE(r.remove("a").has_value());
    EXPECT_EQ(listing.size(), 2u);
    EXPECT_NE(listing[0].pool, nullptr);

    auto all = r.drain_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "b");
    EXPECT_EQ(r.size(), 0u);
    EXPECT_TRUE(r.drain_all().empty());
}

TEST(SessionRegistry, RouteByIdOrTheOnlySession) {
    SessionRegistry r;
    auto none = r.route(std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, -32002);
    EXPECT_EQ(none.error().message, "当前 0 个会话——要求路径定向（POST /{会话id}/）");

    Session a = fake("a");
    auto pool_a = a.pool;
    r.insert(std::move(a));
    EXPECT_EQ(r.route(std::nullopt).value(), pool_a);
    EXPECT_EQ(r.route("a").value(), pool_a);
    auto other = r.route("b");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().message, "会话 b 不存在（先 bridge.launch）");
    EXPECT_FALSE(other.error().data.has_value());

    r.insert(fake("b"));
    auto two = r.route(std::nullopt);
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().message, "当前 2 个会话——要求路径定向（POST /{会话id}/）");
}

// Which spellings of a registered id another id clashes with: equal ignoring letter case, not
// equal exactly (that one is the same session).
TEST(SessionRegistry, CaseClashTable) {
    struct Case {
        const char* registered;
        const char* id;
        bool clash;
    } cases[] = {
        {"S1", "s1", true},
        {"s1", "S1", true},
        {"Acct-A_7", "ACCT-a_7", true},
        {"default", "Default", true},
        {"S1", "S1", false},
        {"S1", "S2", false},
        {"S1", "S1 ", false},
        {"S1", "S", false},
        {"终端", "终端", false},
        {"终端A", "终端a", true},
        {"a.b", "A.B", true},
    };
    for (const Case& c : cases) {
        SessionRegistry r;
        r.insert(fake(c.registered));
        r.insert(fake("other"));
        auto got = r.case_clash(c.id);
        EXPECT_EQ(got.has_value(), c.clash) << c.registered << " / " << c.id;
        if (got) {
            EXPECT_EQ(*got, c.registered) << c.id;
        }
        // Look-ups stay exact.
        EXPECT_EQ(r.find(c.id).has_value(), std::string_view(c.id) == c.registered) << c.id;
    }
    const RpcError e = case_clash_error("s1", "S1");
    EXPECT_EQ(e.code, -32602);
    EXPECT_EQ(e.message, "会话 id s1 与已有会话 S1 只差大小写（Windows 上同一目录与管道）");
}

TEST(SessionRegistry, ReplacedSessionLeavesItsTerminalRunning) {
    StandInChild child;
    SessionRegistry r;
    Session s = fake("default");
    s.child = child.take();
    r.insert(std::move(s));
    auto old = r.insert(fake("default"));
    ASSERT_TRUE(old.has_value());
    old.reset();  // discarded: the handle closes, nothing is killed
    EXPECT_TRUE(child.running());
}

TEST(ReapSession, KillsLaunchedTerminalsAndRemovesDirectoriesWhenAsked) {
    test::TempDir tmp;
    struct Case {
        bool child;
        bool dir;
        bool remove_dir;
    } cases[] = {
        {true, true, true},   {true, true, false},  {false, true, true},
        {false, true, false}, {false, false, true},  // an attached session: nothing to kill or
                                                     // delete
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string dir = tmp / ("s" + std::to_string(n++));
        ASSERT_TRUE(platform::create_dirs(platform::path_join(dir, "Config")).has_value());
        std::optional<StandInChild> child;
        Session s = fake("s", c.dir ? std::optional<std::string>(dir) : std::nullopt);
        if (c.child) {
            child.emplace();
            s.child = child->take();
        }
        reap_session(std::move(s), c.remove_dir);
        if (c.child) {
            EXPECT_TRUE(child->ends());
        }
        EXPECT_EQ(platform::file_meta(dir).has_value(), !(c.dir && c.remove_dir));
    }
    EXPECT_TRUE(platform::file_meta(tmp.path()).has_value());
}

TEST(SessionRegistry, ConcurrentUse) {
    SessionRegistry r;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 300; ++i) {
                std::string id = "s" + std::to_string((t * 7 + i) % 5);
                switch (i % 7) {
                    case 0:
                        r.insert(fake(id, "D:\\" + id));
                        break;
                    case 1:
                        (void)r.route(id);
                        break;
                    case 2:
                        (void)r.route(std::nullopt);
                        break;
                    case 3:
                        (void)r.listing();
                        break;
                    case 4:
                        r.remove(id);
                        break;
                    case 5:
                        (void)r.first_build();
                        (void)r.size();
                        break;
                    case 6:
                        if (i % 70 == 6) {
                            r.drain_all();
                        } else {
                            (void)r.session_dirs();
                        }
                        break;
                }
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    auto listing = r.listing();
    EXPECT_EQ(listing.size(), r.size());
    for (const auto& l : listing) EXPECT_TRUE(l.spawned);
}

}  // namespace
}  // namespace vg
