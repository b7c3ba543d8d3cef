// Processes: the test binary starts copies of itself as child programs. A copy started with
// VG_PLATFORM_TEST_CHILD set does what that variable says before main() runs, then exits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/testutil.h"

namespace vg::platform {
namespace {

constexpr const char* kChildVar = "VG_PLATFORM_TEST_CHILD";

void write_stdout(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Child behaviours, chosen by the variable's value.
[[maybe_unused]] const bool child_mode_ran = [] {
    const auto mode = get_env(kChildVar);
    if (!mode) return false;
    if (mode->starts_with("exit:")) exit_process(std::stoi(mode->substr(5)));
    if (*mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::minutes(2));
        exit_process(0);
    }
    if (*mode == "streams") {
        write_stdout("to stdout");  // no line break: Windows text mode would add CR
        write_stderr_line("to stderr");
        exit_process(0);
    }
    if (*mode == "env") {
        write_stdout(get_env("VG_CHILD_SET").value_or("<unset>") + "|" +
                     get_env("VG_CHILD_REMOVED").value_or("<unset>"));
        exit_process(0);
    }
    if (*mode == "cwd") {
        write_stdout(from_fs_path(std::filesystem::current_path()));
        exit_process(0);
    }
    if (*mode == "stderr-lines") {
        // Threads racing to write whole lines: none may be torn or mixed with another.
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                const std::string line =
                    "thread " + std::to_string(t) + " " + std::string(300, 'a' + t);
                for (int i = 0; i < 200; ++i) write_stderr_line(line);
            });
        }
        for (auto& th : threads) th.join();
        exit_process(0);
    }
    exit_process(99);
}();

// Starts this test binary in child mode `mode`.
std::expected<Process, OsError> spawn_child(std::string_view mode, SpawnOptions opts = {}) {
    opts.env.emplace_back(kChildVar, std::string(mode));
    const std::string exe = current_exe_path();
    return spawn_process(exe, "\"" + exe + "\"", {}, opts);
}

TEST(Processes, ExitCodeIsReported) {
    for (int code : {0, 3, 200}) {
        auto p = spawn_child("exit:" + std::to_string(code));
        ASSERT_TRUE(p) << os_error_text(p.error());
        EXPECT_TRUE(p->valid());
        EXPECT_NE(p->pid(), 0u);
        EXPECT_EQ(p->wait(std::nullopt), code);
        EXPECT_EQ(p->wait(std::nullopt), code);  // asking again gives the same answer
    }
}

TEST(Processes, StartFailuresAreErrors) {
    test::TempDir dir;
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "child");
        SpawnOptions opts;
        opts.detached = detached;
        EXPECT_FALSE(spawn_process(dir / "no-such-program", "no-such-program", {}, opts));

        SpawnOptions bad_cwd = opts;
        bad_cwd.cwd = dir / "no-such-dir";
        EXPECT_FALSE(spawn_child("exit:0", bad_cwd));

        SpawnOptions bad_stdout = opts;
        bad_stdout.stdout_path = path_join(dir / "no-such-dir", "out.txt");
        EXPECT_FALSE(spawn_child("exit:0", bad_stdout));
    }
}

TEST(Processes, StreamsGoToFilesOrNowhere) {
    test::TempDir dir;
    SpawnOptions opts;
    opts.stdin_path = "";
    opts.stdout_path = dir / "out.txt";
    opts.stderr_path = dir / "err.txt";
    ASSERT_TRUE(write_file(dir / "out.txt", "stale content that must be truncated away"));
    auto p = spawn_child("streams", opts);
    ASSERT_TRUE(p) << os_error_text(p.error());
    EXPECT_EQ(p->wait(std::nullopt), 0);
    EXPECT_EQ(read_file(dir / "out.txt").value_or(""), "to stdout");
    EXPECT_EQ(read_file(dir / "err.txt").value_or(""), "to stderr\n");

    opts.stdout_path = "";
    opts.stderr_path = "";
    p = spawn_child("streams", opts);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait(std::nullopt), 0);
}

TEST(Processes, StdoutAndStderrToOneFileKeepBoth) {
    test::TempDir dir;
    SpawnOptions opts;
    opts.stdout_path = dir / "both.txt";
    opts.stderr_path = dir / "both.txt";
    auto p = spawn_child("streams", opts);
    ASSERT_TRUE(p) << os_error_text(p.error());
    EXPECT_EQ(p->wait(std::nullopt), 0);
    EXPECT_EQ(read_file(dir / "both.txt").value_or(""), "to stdoutto stderr\n");
}

TEST(Processes, StderrLinesFromManyThreadsStayWhole) {
    test::TempDir dir;
    SpawnOptions opts;
    opts.stderr_path = dir / "err.txt";
    auto p = spawn_child("stderr-lines", opts);
    ASSERT_TRUE(p) << os_error_text(p.error());
    EXPECT_EQ(p->wait(std::nullopt), 0);
    const std::string text = read_file(dir / "err.txt").value_or("");
    size_t lines = 0, pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        ASSERT_EQ(line.size(), 309u) << line;
        const char t = line[7];
        ASSERT_EQ(line, "thread " + std::string(1, t) + " " + std::string(300, 'a' + (t - '0')));
        ++lines;
        pos = end + 1;
    }
    EXPECT_EQ(lines, 800u);
}

TEST(Processes, EnvironmentOverridesSetAndRemove) {
    test::TempDir dir;
    set_env("VG_CHILD_REMOVED", "inherited");
    SpawnOptions opts;
    opts.stdout_path = dir / "out.txt";
    opts.env = {{"VG_CHILD_SET", "\xE4\xB8\xAD value"}, {"VG_CHILD_REMOVED", std::nullopt}};
    auto p = spawn_child("env", opts);
    set_env("VG_CHILD_REMOVED", std::nullopt);
    ASSERT_TRUE(p) << os_error_text(p.error());
    EXPECT_EQ(p->wait(std::nullopt), 0);
    EXPECT_EQ(read_file(dir / "out.txt").value_or(""), "\xE4\xB8\xAD value|<unset>");
}

TEST(Processes, WorkingDirectory) {
    test::TempDir dir, out;
    SpawnOptions opts;
    opts.stdout_path = out / "cwd.txt";
    opts.cwd = dir.path();
    auto p = spawn_child("cwd", opts);
    ASSERT_TRUE(p) << os_error_text(p.error());
    EXPECT_EQ(p->wait(std::nullopt), 0);
    EXPECT_EQ(to_fs_path(read_file(out / "cwd.txt").value_or("")), to_fs_path(dir.path()));
}

TEST(Processes, WaitTimesOutThenTerminateEndsTheProcess) {
    auto p = spawn_child("sleep");
    ASSERT_TRUE(p) << os_error_text(p.error());
    EXPECT_EQ(p->wait(std::chrono::milliseconds(50)), std::nullopt);
    EXPECT_EQ(p->wait(std::chrono::milliseconds(0)), std::nullopt);
    p->terminate(1);
    const auto code = p->wait(std::nullopt);
    ASSERT_TRUE(code);
#ifdef _WIN32
    EXPECT_EQ(*code, 1);
#else
    EXPECT_EQ(*code, 128 + 9);  // SIGKILL
#endif
}

TEST(Processes, SnapshotListsThisProcessWithItsImage) {
    auto snap = process_snapshot();
    ASSERT_TRUE(snap) << os_error_text(snap.error());
    const std::string exe = current_exe_path();
    const std::string file = from_fs_path(to_fs_path(exe).filename());
    bool found = false;
    for (const ProcessEntry& e : *snap) {
        if (e.pid != current_pid()) continue;
        found = true;
        EXPECT_EQ(e.exe_name, file);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(process_image_path(current_pid()), exe);
}

TEST(Processes, ChildShowsUpUnderItsParent) {
    auto p = spawn_child("sleep");
    ASSERT_TRUE(p) << os_error_text(p.error());
    auto snap = process_snapshot();
    ASSERT_TRUE(snap);
    bool found = false;
    for (const ProcessEntry& e : *snap) {
        if (e.pid == p->pid()) {
            found = true;
            EXPECT_EQ(e.parent_pid, current_pid());
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(process_image_path(p->pid()), current_exe_path());
    p->terminate(1);
    EXPECT_TRUE(p->wait(std::nullopt));
}

// Creation times: the same through the spawned and the opened handle and in the snapshot, a child
// no earlier than its parent, and still known once the process has ended (its image path no
// longer is).
TEST(Processes, CreationTimeIsTheSameEverywhereAndOrdersParentAndChild) {
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "child");
        SpawnOptions opts;
        opts.detached = detached;
        auto p = spawn_child("sleep", opts);
        ASSERT_TRUE(p) << os_error_text(p.error());
        const auto created = p->creation_time();
        ASSERT_TRUE(created);
        auto opened = open_process(p->pid());
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->creation_time(), created);
        EXPECT_EQ(opened->image_path(), current_exe_path());
        EXPECT_EQ(p->image_path(), current_exe_path());

        auto snap = process_snapshot();
        ASSERT_TRUE(snap);
        std::optional<ProcessTime> self_created, child_created;
        for (const ProcessEntry& e : *snap) {
            if (e.pid == current_pid()) self_created = e.created;
            if (e.pid == p->pid()) child_created = e.created;
        }
        ASSERT_TRUE(self_created);
        EXPECT_EQ(child_created, created);
        EXPECT_LE(*self_created, *created);

        p->terminate(1);
        EXPECT_TRUE(p->wait(std::nullopt));
        EXPECT_TRUE(opened->wait(std::nullopt));
        EXPECT_EQ(p->creation_time(), created);
        EXPECT_EQ(p->image_path(), std::nullopt);
        EXPECT_EQ(opened->image_path(), std::nullopt);
    }
}

// wait_checked: a time-out is nullopt, the end its code, a wait that cannot be made an error.
TEST(Processes, WaitCheckedTellsAFailedWaitFromATimeOut) {
    Process none;
    auto failed = none.wait_checked(std::chrono::milliseconds(0));
    EXPECT_FALSE(failed.has_value());

    auto p = spawn_child("sleep");
    ASSERT_TRUE(p) << os_error_text(p.error());
    auto running = p->wait_checked(std::chrono::milliseconds(0));
    ASSERT_TRUE(running.has_value()) << os_error_text(running.error());
    EXPECT_EQ(*running, std::nullopt);
    p->terminate(1);
    auto ended = p->wait_checked(std::nullopt);
    ASSERT_TRUE(ended.has_value()) << os_error_text(ended.error());
    EXPECT_TRUE(ended->has_value());
}

// A running program whose file has been replaced (an upgrade relinks a running session's
// executable in the stand-in; Windows refuses to delete a running image) keeps the path it was
// started from, so that sweeps by path still find it.
TEST(Processes, ImagePathSurvivesTheFileBeingReplaced) {
    if (has_windows()) GTEST_SKIP() << "a running image cannot be removed on Windows";
    test::TempDir dir;
    const std::string exe = dir / "copy-of-test";
    ASSERT_TRUE(copy_file(current_exe_path(), exe));
    SpawnOptions opts;
    opts.env.emplace_back(kChildVar, "sleep");
    auto p = spawn_process(exe, "\"" + exe + "\"", {}, opts);
    ASSERT_TRUE(p) << os_error_text(p.error());
    ASSERT_TRUE(test::wait_until([&] { return process_image_path(p->pid()) == exe; }));
    ASSERT_TRUE(remove_file(exe));
    EXPECT_EQ(process_image_path(p->pid()), exe);
    auto snap = process_snapshot();
    ASSERT_TRUE(snap);
    bool found = false;
    for (const ProcessEntry& e : *snap) {
        if (e.pid == p->pid()) found = e.exe_name == "copy-of-test";
    }
    EXPECT_TRUE(found);
    p->terminate(1);
    EXPECT_TRUE(p->wait(std::nullopt));
}

// Threads that each copy a program and start their copy at once (sessions prepared and
// launched side by side): a start must never fail because another thread's child, between its
// fork and exec, still holds this thread's copy open for writing.
TEST(Processes, ProgramsCopiedAndStartedSideBySideAllStart) {
    test::TempDir dir;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(3);
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6 && failures[t].empty(); ++round) {
                const std::string exe =
                    dir / ("copy-" + std::to_string(t) + "-" + std::to_string(round));
                if (auto c = copy_file(current_exe_path(), exe); !c) {
                    failures[t] = "copy: " + os_error_text(c.error());
                    break;
                }
                SpawnOptions opts;
                opts.detached = round % 2 == 1;
                opts.env.emplace_back(kChildVar, "exit:0");
                auto p = spawn_process(exe, "\"" + exe + "\"", {}, opts);
                if (!p) {
                    failures[t] = "start: " + os_error_text(p.error());
                    break;
                }
                if (opts.detached) {
                    // Not our child: wait through an opened handle.
                    if (auto o = open_process(p->pid())) (void)o->wait(std::nullopt);
                } else {
                    (void)p->wait(std::nullopt);
                }
                p->close();
                (void)test::wait_until([&] { return remove_file(exe).has_value(); });
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST(Processes, DetachedProcessCanBeOpenedAndKilledById) {
    SpawnOptions opts;
    opts.detached = true;
    auto p = spawn_child("sleep", opts);
    ASSERT_TRUE(p) << os_error_text(p.error());
    const uint32_t pid = p->pid();
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(process_image_path(pid), current_exe_path());
    p->close();  // closing never stops the process

    auto opened = open_process(pid);
    ASSERT_TRUE(opened) << os_error_text(opened.error());
    EXPECT_EQ(opened->wait(std::chrono::milliseconds(20)), std::nullopt);
    EXPECT_TRUE(terminate_pid(pid, 1));
    EXPECT_TRUE(opened->wait(std::nullopt));
}

TEST(Processes, OpenedProcessCanBeTerminated) {
    auto p = spawn_child("sleep");
    ASSERT_TRUE(p) << os_error_text(p.error());
    auto opened = open_process(p->pid());
    ASSERT_TRUE(opened) << os_error_text(opened.error());
    opened->terminate(1);
    EXPECT_TRUE(p->wait(std::nullopt));
    EXPECT_TRUE(opened->wait(std::nullopt));
}

#ifndef _WIN32
bool proc_entry_exists(uint32_t pid) {
    return file_meta("/proc/" + std::to_string(pid)).has_value();
}

// A zombie keeps its /proc entry until its parent reaps it.
TEST(Processes, DroppedChildIsReapedWhenItEnds) {
    uint32_t pid;
    {
        auto p = spawn_child("sleep");
        ASSERT_TRUE(p);
        pid = p->pid();
    }  // dropped while running
    ASSERT_TRUE(terminate_pid(pid, 1));
    EXPECT_TRUE(test::wait_until([&] { return !proc_entry_exists(pid); }));
}

TEST(Processes, DetachedChildIsNotOurChildAndLeadsItsOwnGroup) {
    SpawnOptions opts;
    opts.detached = true;
    auto p = spawn_child("sleep", opts);
    ASSERT_TRUE(p);
    const std::string stat = read_file("/proc/" + std::to_string(p->pid()) + "/stat").value_or("");
    const std::string rest = stat.substr(stat.rfind(')') + 2);  // "S ppid pgrp session ..."
    unsigned ppid = 0, pgrp = 0, session = 0;
    char state;
    ASSERT_EQ(std::sscanf(rest.c_str(), "%c %u %u %u", &state, &ppid, &pgrp, &session), 4) << stat;
    EXPECT_NE(ppid, current_pid());
    EXPECT_EQ(pgrp, p->pid());
    EXPECT_EQ(session, p->pid());
    p->terminate(1);
    EXPECT_TRUE(p->wait(std::nullopt));
}
#endif

}  // namespace
}  // namespace vg::platform
