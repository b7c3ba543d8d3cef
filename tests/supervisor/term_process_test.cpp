// The terminal's command line, the hidden start with its window watchdog, and the tree kill.
//
// The test binary doubles as the "terminal": started with VG_TP_HELPER set (inherited from the
// test, since spawn_terminal_hidden passes the environment on unchanged) it plays that role
// before any test runs. Helpers report their pid by a file <VG_TP_DIR>/<role>.pid.
#include "supervisor/term_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/testutil.h"

namespace vg {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Helper "terminal"

[[noreturn]] void sleep_forever() {
    while (true) std::this_thread::sleep_for(1h);
}

void note_pid(const std::string& role) {
    const std::string dir = platform::get_env("VG_TP_DIR").value_or(".");
    const std::string tmp = platform::path_join(dir, role + ".tmp");
    (void)platform::write_file(tmp, std::to_string(platform::current_pid()));
    (void)platform::rename_replace(tmp, platform::path_join(dir, role + ".pid"));
}

void spawn_self(const std::string& role) {
    const std::string exe = platform::current_exe_path();
    platform::SpawnOptions o;
    o.env = {{"VG_TP_HELPER", role}};
    (void)platform::spawn_process(exe, build_command_line(exe, {}), {}, o);
}

[[noreturn]] void run_helper(const std::string& role) {
    if (role == "window") {
        // A window shown whatever show state the process was started with.
        note_pid(platform::show_test_window("vg term helper") ? "window" : "nowindow");
        sleep_forever();
    }
    if (role == "root" || role == "middle") {
        spawn_self(role == "root" ? "middle" : "leaf");
        note_pid(role);
        sleep_forever();
    }
    if (role == "leaf") {
        note_pid(role);
        sleep_forever();
    }
    if (role == "gone") {
        // Starts a leaf and ends once it runs: the leaf names an ended process as its parent.
        spawn_self("leaf");
        const std::string leaf =
            platform::path_join(platform::get_env("VG_TP_DIR").value_or("."), "leaf.pid");
        while (!platform::file_meta(leaf)) std::this_thread::sleep_for(10ms);
    }
    platform::exit_process(0);
}

const bool kIsHelper = [] {
    if (auto role = platform::get_env("VG_TP_HELPER")) run_helper(*role);
    return false;
}();

using test::ScopedEnv;

// Starts this binary as the terminal in `role` through spawn_terminal_hidden, with VG_TP_DIR
// pointing at `dir`.
std::expected<TermChild, std::string> start_terminal(const std::string& role,
                                                     const test::TempDir& dir) {
    (void)kIsHelper;
    ScopedEnv r("VG_TP_HELPER", role);
    ScopedEnv d("VG_TP_DIR", dir.path());
    return spawn_terminal_hidden(platform::current_exe_path(), dir / "vardlen_login.ini");
}

// The pid a helper reported, once it has.
std::optional<uint32_t> reported_pid(const test::TempDir& dir, const std::string& role) {
    std::optional<uint32_t> pid;
    test::wait_until([&] {
        auto text = platform::read_file(dir / (role + ".pid"));
        if (text && !text->empty()) pid = static_cast<uint32_t>(std::stoul(*text));
        return pid.has_value();
    });
    return pid;
}

// Kills a started terminal's tree when the test ends, however it ends.
struct TreeReaper {
    TermChild& child;
    ~TreeReaper() { kill_term_tree(child); }
};

bool has_ended(platform::Process& p) { return p.wait(0ms).has_value(); }

bool in_tree(uint32_t pid, const std::vector<platform::ProcessEntry>& tree) {
    for (const auto& e : tree) {
        if (e.pid == pid) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

TEST(BuildCommandLine, QuotesTheProgramAndOnlyArgumentsThatNeedIt) {
    struct Case {
        std::string exe;
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {R"(C:\t\s1\terminal64.exe)",
         {"/portable", R"(/config:C:\t\s1\vardlen_login.ini)"},
         R"("C:\t\s1\terminal64.exe" /portable /config:C:\t\s1\vardlen_login.ini)"},
        // The whole option, prefix included, inside one pair of quotes.
        {R"(C:\my dir\terminal64.exe)",
         {"/portable", R"(/config:C:\my dir\vardlen_login.ini)"},
         R"("C:\my dir\terminal64.exe" /portable "/config:C:\my dir\vardlen_login.ini")"},
        {R"(C:\t\terminal64.exe)", {"a\tb", ""}, "\"C:\\t\\terminal64.exe\" \"a\tb\" \"\""},
        {R"(C:\t\terminal64.exe)", {}, R"("C:\t\terminal64.exe")"},
        {"taskkill", {"/PID", "42", "/T", "/F"}, R"("taskkill" /PID 42 /T /F)"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_command_line(c.exe, c.args), c.want) << c.want;
}

TEST(SpawnTerminalHidden, MissingProgramIsReportedWithItsCode) {
    test::TempDir dir;
    auto child = spawn_terminal_hidden(dir / "terminal64.exe", dir / "vardlen_login.ini");
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "CreateProcessW 错误码 2");
}

// A terminal whose pipe could not be made (the stand-in's socket path limit) is not started: the
// launch fails at once with the reason, instead of waiting out its time.
TEST(SpawnTerminalHidden, PipeThatCannotExistRefusesTheStart) {
    if (platform::has_windows()) GTEST_SKIP() << "pipe names have no such limit on Windows";
    test::TempDir dir;
    std::expected<TermChild, std::string> child;
    {
        ScopedEnv pipes("VARDLEN_PIPE_DIR", "/" + std::string(100, 'p'));
        child = start_terminal("leaf", dir);
    }
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().find("VARDLEN_PIPE_DIR"), std::string::npos) << child.error();
    EXPECT_NE(child.error().find("(os error 36)"), std::string::npos) << child.error();
}

// VARDLEN_MT5_SHOW decides whether the watchdog hides the terminal's windows.
TEST(SpawnTerminalHidden, ShowVariableDecidesWhetherWindowsAreHidden) {
    if (!platform::has_windows()) GTEST_SKIP() << "no windows on this target";
    struct Case {
        std::optional<std::string> show;
        bool visible;
    };
    const Case cases[] = {
        {" TRUE ", true}, {"1", true}, {"yes", false},
        {"2", false},     {"", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("VARDLEN_MT5_SHOW=" + c.show.value_or("<unset>"));
        test::TempDir dir;
        std::expected<TermChild, std::string> child;
        {
            ScopedEnv show("VARDLEN_MT5_SHOW", c.show);
            child = start_terminal("window", dir);
        }
        ASSERT_TRUE(child) << child.error();
        TreeReaper reap{*child};
        // The helper reports only after its window was visible.
        auto pid = reported_pid(dir, "window");
        ASSERT_TRUE(pid) << "helper could not show its window";
        ASSERT_EQ(*pid, child->pid());
        if (c.visible) {
            // No watchdog runs: the window stays.
            EXPECT_EQ(platform::count_visible_windows_of(*pid), 1u);
        } else {
            EXPECT_TRUE(
                test::wait_until([&] { return platform::count_visible_windows_of(*pid) == 0; }));
        }
    }
}

TEST(HideWindowsWatchdog, EndsWhenItsProcessEnds) {
    test::TempDir dir;
    auto child = start_terminal("leaf", dir);
    ASSERT_TRUE(child) << child.error();
    TreeReaper reap{*child};
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        hide_windows_watchdog(child->pid());
        done = true;
    });
    ASSERT_TRUE(reported_pid(dir, "leaf"));
    EXPECT_FALSE(done);
    child->process.terminate(1);
    EXPECT_TRUE(test::wait_until([&] { return done.load(); }));
    watchdog.join();
    // A process that is already gone: the watchdog returns at once.
    hide_windows_watchdog(child->pid());
}

TEST(HideVisibleWindows, HidesAWindowOfThisProcess) {
    if (!platform::has_windows()) GTEST_SKIP() << "no windows on this target";
    ASSERT_TRUE(platform::show_test_window("vg term_process test"));
    const uint32_t self = platform::current_pid();
    ASSERT_GE(platform::count_visible_windows_of(self), 1u);
    EXPECT_GE(platform::hide_visible_windows_of(self), 1u);
    EXPECT_EQ(platform::count_visible_windows_of(self), 0u);
}

// The terminal, its child and its grandchild all end, although taskkill cannot walk the tree
// everywhere (Wine's ignores /T) and the terminal itself is ended first.
TEST(KillTermTree, EndsTheWholeTree) {
    test::TempDir dir;
    auto child = start_terminal("root", dir);
    ASSERT_TRUE(child) << child.error();
    TreeReaper reap{*child};
    std::vector<platform::Process> tree;
    for (const char* role : {"root", "middle", "leaf"}) {
        auto pid = reported_pid(dir, role);
        ASSERT_TRUE(pid) << role;
        // Held open so that the ids cannot be reused while we look.
        auto p = platform::open_process(*pid);
        ASSERT_TRUE(p) << role;
        tree.push_back(std::move(*p));
    }
    EXPECT_EQ(tree[0].pid(), child->pid());

    kill_term_tree(*child);
    for (auto& p : tree) {
        EXPECT_TRUE(test::wait_until([&] { return has_ended(p); })) << "pid " << p.pid();
    }
    EXPECT_TRUE(child->process.valid());  // the handle stays with the caller
}

TEST(KillTermTree, EndedProcessAndBadIdsAreQuiet) {
    test::TempDir dir;
    auto child = start_terminal("exit", dir);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(test::wait_until([&] { return has_ended(child->process); }));
    kill_term_tree(*child);
    EXPECT_FALSE(kill_pid_tree(0, ""));
    // Never this process.
    EXPECT_FALSE(kill_pid_tree(platform::current_pid(), platform::current_exe_path()));
    SUCCEED();
}

// The descendant rule over made-up snapshots: the root is R, created at 10; other ids are R+n
// (above any id this process can have), times are creation times.
TEST(DescendantsOf, OnlyProcessesCreatedAfterTheParentTheyName) {
    using Snap = std::vector<platform::ProcessEntry>;
    constexpr uint32_t R = 7000000;
    const uint32_t self = platform::current_pid();
    struct Case {
        const char* what;
        Snap snap;
        std::vector<uint32_t> want;
    };
    const Case cases[] = {
        {"a tree, parents first",
         {{R + 2, R + 1, "c", 12}, {R + 1, R, "b", 11}, {R + 3, R, "d", 40}},
         {R + 1, R + 3, R + 2}},
        {"created within the parent's tick",
         {{R + 1, R, "b", 10}, {R + 2, R + 1, "c", 10}},
         {R + 1, R + 2}},
        {"older than the root it names (its parent ended and the root took the id), and below",
         {{R + 5, R, "explorer", 5}, {R + 6, R + 5, "app", 20}, {R + 1, R, "b", 11}},
         {R + 1}},
        {"the root's id now held by a later process: only what came before that process",
         {{R, 1, "later", 30},
          {R + 1, R, "b", 25},
          {R + 2, R, "later's", 30},
          {R + 3, R, "later's", 31},
          {R + 4, R + 1, "c", 35}},
         {R + 1, R + 4}},
        {"the root's id held by a process of unknown age", {{R, 1, "?", std::nullopt}, {R + 1, R, "b", 25}}, {}},
        {"unknown creation times are never taken, nor anything below them",
         {{R + 1, R, "b", std::nullopt}, {R + 2, R + 1, "c", 12}, {R + 3, R, "d", 13}},
         {R + 3}},
        {"stale links in circles: each process taken once, a circle apart from the root not at all",
         {{R, R + 2, "root", 10},
          {R + 1, R, "b", 11},
          {R + 2, R + 1, "c", 12},
          {R + 5, R + 6, "x", 11},
          {R + 6, R + 5, "y", 12}},
         {R + 1, R + 2}},
        {"this process, id 0 and a process naming itself are left out",
         {{self, R, "self", 50}, {0, R, "idle", 50}, {R + 1, R + 1, "odd", 50}},
         {}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> got;
        for (const auto& e : descendants_of(R, 10, c.snap)) got.push_back(e.pid);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// The id of an ended terminal passed to a later process H, which has a child U: U names the
// terminal's id as its parent but is no part of the terminal's tree. Ids are not reused on
// demand, so the terminal's record is made: H's id with a creation time just before H's.
TEST(EndTreeBelow, LeavesTheChildOfALaterHolderOfTheId) {
    test::TempDir dir;
    auto holder = start_terminal("middle", dir);  // H: starts the leaf U and sleeps
    ASSERT_TRUE(holder) << holder.error();
    TreeReaper reap{*holder};
    auto leaf_pid = reported_pid(dir, "leaf");
    ASSERT_TRUE(leaf_pid);
    auto leaf = platform::open_process(*leaf_pid);
    ASSERT_TRUE(leaf);
    const auto holder_created = holder->process.creation_time();
    ASSERT_TRUE(holder_created);
    ASSERT_GT(*holder_created, 0u);

    // Judged on a real snapshot (a kill that was sent may not have landed yet when looked at).
    auto snap = platform::process_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_FALSE(in_tree(*leaf_pid, descendants_of(holder->pid(), *holder_created - 1, *snap)));
    ASSERT_TRUE(in_tree(*leaf_pid, descendants_of(holder->pid(), *holder_created, *snap)));

    // With H's own record, U is H's child and ends; H itself is left to the caller.
    end_tree_below(holder->pid(), *holder_created);
    EXPECT_TRUE(test::wait_until([&] { return has_ended(*leaf); }));
    EXPECT_FALSE(has_ended(holder->process));
}

// On Windows a process keeps its parent's id after the parent ended. A terminal that later took
// that id must not take the orphan for its own; the orphan's real parent does. (The stand-in
// hands orphans to another parent, so there is nothing stale to look at.)
TEST(EndTreeBelow, ChildOfAnEndedParentBelongsToThatParentOnly) {
    if (!platform::has_windows()) GTEST_SKIP() << "orphans change their parent id here";
    test::TempDir dir;
    auto gone = start_terminal("gone", dir);  // starts the leaf U, then ends
    ASSERT_TRUE(gone) << gone.error();
    auto leaf_pid = reported_pid(dir, "leaf");
    ASSERT_TRUE(leaf_pid);
    auto leaf = platform::open_process(*leaf_pid);
    ASSERT_TRUE(leaf);
    struct EndLeaf {
        platform::Process& p;
        ~EndLeaf() { p.terminate(1); }
    } end_leaf{*leaf};
    ASSERT_TRUE(test::wait_until([&] { return has_ended(gone->process); }));
    auto snap = platform::process_snapshot();
    ASSERT_TRUE(snap);
    bool names_gone = false;
    for (const auto& e : *snap) names_gone |= e.pid == *leaf_pid && e.parent_pid == gone->pid();
    ASSERT_TRUE(names_gone) << "the leaf keeps its ended parent's id";
    const auto leaf_created = leaf->creation_time();
    const auto gone_created = gone->process.creation_time();
    ASSERT_TRUE(leaf_created && gone_created);

    // A terminal created after U that held the ended parent's id: U is not its child.
    EXPECT_FALSE(in_tree(*leaf_pid, descendants_of(gone->pid(), *leaf_created + 1, *snap)));
    ASSERT_TRUE(in_tree(*leaf_pid, descendants_of(gone->pid(), *gone_created, *snap)));

    // The ended parent itself, through the handle still held: its leftover child goes.
    kill_term_tree(*gone);
    EXPECT_TRUE(test::wait_until([&] { return has_ended(*leaf); }));
}

// A bare id is ended only while it still names the program it was listed with.
TEST(KillPidTree, EndsOnlyTheProgramAtTheListedPath) {
    test::TempDir dir;
    auto child = start_terminal("leaf", dir);
    ASSERT_TRUE(child) << child.error();
    TreeReaper reap{*child};
    ASSERT_TRUE(reported_pid(dir, "leaf"));
    const auto path = platform::process_image_path(child->pid());
    ASSERT_TRUE(path);

    EXPECT_FALSE(kill_pid_tree(child->pid(), *path + "x"));
    EXPECT_FALSE(kill_pid_tree(child->pid(), ""));
    EXPECT_FALSE(has_ended(child->process));
    EXPECT_TRUE(kill_pid_tree(child->pid(), *path));
    EXPECT_TRUE(test::wait_until([&] { return has_ended(child->process); }));
}

// A failed wait ends the watch at once: it never turns into a loop without pause.
TEST(WatchWindows, EndsOnAFailedWait) {
    struct Case {
        const char* what;
        std::vector<std::expected<std::optional<int>, platform::OsError>> answers;
        size_t waits;
    };
    const Case cases[] = {
        {"the wait fails", {std::unexpected(platform::OsError{6, {}})}, 1},
        {"runs, then fails", {std::nullopt, std::unexpected(platform::OsError{6, {}})}, 2},
        {"runs, then ends", {std::nullopt, std::nullopt, 0}, 3},
    };
    for (const auto& c : cases) {
        size_t waits = 0;
        // After the listed answers the process "ends", so that a watch that does not stop where
        // it should still returns.
        watch_windows(platform::current_pid(), [&](std::chrono::milliseconds t) {
            EXPECT_EQ(t, 500ms);
            const size_t i = waits++;
            return i < c.answers.size() ? c.answers[i]
                                        : std::expected<std::optional<int>, platform::OsError>(0);
        });
        EXPECT_EQ(waits, c.waits) << c.what;
    }
}

}  // namespace
}  // namespace vg
