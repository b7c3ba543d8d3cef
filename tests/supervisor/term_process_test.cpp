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
    platform::exit_process(0);
}

const bool kIsHelper = [] {
    if (auto role = platform::get_env("VG_TP_HELPER")) run_helper(*role);
    return false;
}();

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        platform::set_env(name_, value);
    }
    ~ScopedEnv() { platform::set_env(name_, std::nullopt); }

  private:
    std::string name_;
};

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
    kill_pid_tree(0);
    kill_pid_tree(platform::current_pid());  // never this process
    SUCCEED();
}

}  // namespace
}  // namespace vg
