// Pipe names, the terminal process list and discovery.
#include "pipeclient/protocol/naming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/platform.h"
#include "support/fake_terminal.h"
#include "support/testutil.h"

namespace vg {
namespace {

constexpr std::string_view kFlagVar = "VARDLEN_TEST_HELPER_FLAG";

TEST(PipeName, WorkedExampleAndCaseFolding) {
    const std::string want =
        R"(\\.\pipe\MT5.Terminal.9CFB5DED4D664E7AD732EE43EF0A7E9DCF28283E4125FBCC85701DB379CC0705)";
    EXPECT_EQ(compute_pipe_name(R"(C:\MT5\terminal64.exe)"), want);
    EXPECT_EQ(compute_pipe_name(R"(c:\mt5\TERMINAL64.EXE)"), want);
    EXPECT_NE(compute_pipe_name(R"(C:\MT5\terminal64.exe )"), want);  // only case is normalised

    const std::string empty = compute_pipe_name("");
    const std::string prefix = R"(\\.\pipe\MT5.Terminal.)";
    ASSERT_EQ(empty.size(), prefix.size() + 64);
    EXPECT_EQ(empty.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(std::all_of(empty.begin() + prefix.size(), empty.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    }));
}

TEST(Discovery, EachDistinctPathIsProbedOnceInOrder) {
    const std::vector<TerminalProcess> procs = {
        {10, R"(C:\A\terminal64.exe)"},
        {11, R"(C:\B\terminal64.exe)"},
        {12, R"(C:\A\terminal64.exe)"},  // a second process of the same installation
        {13, R"(C:\C\terminal64.exe)"},
    };
    std::vector<std::string> probed;
    auto none = first_responding_pipe(procs, [&](std::string_view p) {
        probed.emplace_back(p);
        return false;
    });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "Connection failed: No responding MT5 pipe found");
    EXPECT_EQ(probed, (std::vector<std::string>{compute_pipe_name(procs[0].path),
                                                compute_pipe_name(procs[1].path),
                                                compute_pipe_name(procs[3].path)}));

    probed.clear();
    auto second = first_responding_pipe(procs, [&](std::string_view p) {
        probed.emplace_back(p);
        return p == compute_pipe_name(procs[1].path);
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, compute_pipe_name(procs[1].path));
    EXPECT_EQ(probed.size(), 2u);

    probed.clear();
    EXPECT_FALSE(first_responding_pipe({}, [&](std::string_view p) {
        probed.emplace_back(p);
        return true;
    }));
    EXPECT_TRUE(probed.empty());
}

TEST(Discovery, TerminalWithoutPipeIsPassedOver) {
    const std::string served = test::TempDir() / "terminal64.exe";
    test::FakeTerminal term([](uint32_t, std::string_view) { return test::FakeReply(""); },
                            compute_pipe_name(served));
    ASSERT_TRUE(term.ok());
    const std::vector<TerminalProcess> procs = {
        {1, test::TempDir() / "terminal64.exe"},  // runs, but has no pipe (yet)
        {2, served},
    };
    auto r = first_responding_pipe(procs, probe_pipe);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, compute_pipe_name(served));
    // The probe opens and closes a connection; it sends nothing. (A Windows pipe server passes
    // over a client that is already gone when it looks, so there the connection may go uncounted.)
    if (!platform::has_windows()) {
        EXPECT_TRUE(test::wait_until([&] { return term.connections() == 1; }));
    }
    EXPECT_EQ(term.requests(), 0u);
}

// Stays alive while the flag file named by the environment exists. Started as a helper process
// (copied under the name of a terminal executable) by the test below; skipped otherwise.
TEST(DiscoveryHelper, DISABLED_StayAlive) {
    const auto flag = platform::get_env(kFlagVar);
    if (!flag) GTEST_SKIP();
    test::wait_until([&] { return !platform::file_meta(*flag).has_value(); },
                     std::chrono::minutes(5));
}

TEST(Discovery, ListsRunningTerminalProcesses) {
    test::TempDir dir;
    const std::string exe = dir / "TERMINAL64.EXE";  // the name is matched ignoring case
    ASSERT_TRUE(platform::copy_file(platform::current_exe_path(), exe));
    const std::string flag = dir / "alive";
    ASSERT_TRUE(platform::write_file(flag, ""));

    const std::vector<std::string> args = {"--gtest_also_run_disabled_tests",
                                           "--gtest_filter=DiscoveryHelper.DISABLED_StayAlive"};
    std::string cmdline = "\"" + exe + "\"";
    for (const auto& a : args) cmdline += " " + a;
    platform::SpawnOptions opts;
    opts.env.emplace_back(std::string(kFlagVar), flag);
    opts.stdout_path = "";
    std::vector<platform::Process> helpers;
    for (int i = 0; i < 2; ++i) {
        auto p = platform::spawn_process(exe, cmdline, args, opts);
        ASSERT_TRUE(p) << platform::os_error_text(p.error());
        helpers.push_back(std::move(*p));
    }

    std::vector<TerminalProcess> mine;
    auto list_mine = [&] {
        mine.clear();
        auto all = terminal64_processes();
        if (!all) return false;
        for (const auto& t : *all) {
            for (const auto& h : helpers) {
                if (t.pid == h.pid()) mine.push_back(t);
            }
        }
        return mine.size() == helpers.size();
    };
    EXPECT_TRUE(test::wait_until(list_mine));
    for (const auto& t : mine) EXPECT_EQ(platform::to_lower(t.path), platform::to_lower(exe));

    if (mine.size() == helpers.size()) {
        // Both processes share one path: one probe.
        int probes = 0;
        EXPECT_FALSE(first_responding_pipe(mine, [&](std::string_view) {
            ++probes;
            return false;
        }));
        EXPECT_EQ(probes, 1);

        // Once the helpers' pipe answers, discovery finds a terminal (ours or another one).
        test::FakeTerminal term([](uint32_t, std::string_view) { return test::FakeReply(""); },
                                compute_pipe_name(mine[0].path));
        ASSERT_TRUE(term.ok());
        auto found = first_responding_pipe(mine, probe_pipe);
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(*found, term.path());
        auto any = discover_mt5_pipe();
        EXPECT_TRUE(any) << any.error().display();
    }

    ASSERT_TRUE(platform::remove_file(flag));
    for (auto& h : helpers) {
        if (!h.wait(std::chrono::seconds(30))) {
            h.terminate(1);
            h.wait(std::nullopt);
        }
    }
}

}  // namespace
}  // namespace vg
