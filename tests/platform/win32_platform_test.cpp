// Windows-only behaviour of the platform layer: overlapped pipe time limits and the server's
// free instance, paths the API must refuse, link handling, child processes (environment block,
// redirection, exit codes, snapshots) and window hiding across processes.
//
// The test binary doubles as the child program: started with VG_WIN32_HELPER set, it does that
// job before any test runs and ends.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/testutil.h"

namespace vg::platform {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Helper child

[[noreturn]] void sleep_forever() {
    while (true) std::this_thread::sleep_for(1h);
}

[[noreturn]] void run_helper(const std::string& mode) {
    if (mode == "sleep") sleep_forever();
    if (mode.starts_with("exit:")) {
        // From a side thread while the main thread is blocked: nothing may wait for it.
        int code = std::stoi(mode.substr(5));
        std::thread([code] { exit_process(code); }).detach();
        sleep_forever();
    }
    if (mode == "env") {
        for (const char* name : {"VG_W32_NEW", "VG_W32_PARENT_ONLY", "VG_W32_MIXED", "PATH"}) {
            auto v = get_env(name);
            write_stderr_line(std::string(name) + "=" +
                              (v ? (std::string(name) == "PATH" ? "<set>" : *v) : "<unset>"));
        }
        write_stderr_line("CWD=" + from_fs_path(std::filesystem::current_path()));
        exit_process(0);
    }
    if (mode == "lines") {
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t) {
            ts.emplace_back([t] {
                for (int i = 0; i < 200; ++i) {
                    write_stderr_line("[bridge] 线程 " + std::to_string(t) + " 行 " +
                                      std::to_string(i) + " 结束");
                }
            });
        }
        for (auto& t : ts) t.join();
        exit_process(0);
    }
    if (mode == "window") {
        if (!show_test_window("vg helper window")) exit_process(3);
        sleep_forever();
    }
    exit_process(99);
}

const bool kIsHelper = [] {
    if (auto mode = get_env("VG_WIN32_HELPER")) run_helper(*mode);
    return false;
}();

// Starts this binary as a helper in `mode`.
Process spawn_helper(const std::string& mode, SpawnOptions opts = {}) {
    (void)kIsHelper;
    opts.env.emplace_back("VG_WIN32_HELPER", mode);
    const std::string exe = current_exe_path();
    auto p = spawn_process(exe, "\"" + exe + "\"", {}, opts);
    EXPECT_TRUE(p.has_value()) << (p ? "" : os_error_text(p.error()));
    return p ? std::move(*p) : Process();
}

// Ends a helper when a test is done with it, whatever happened.
struct Reaper {
    Process& p;
    ~Reaper() {
        if (p.valid() && !p.wait(0ms)) {
            p.terminate(1);
            p.wait(std::nullopt);
        }
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool iequal(std::string a, std::string b) { return to_lower(a) == to_lower(b); }

std::string pipe_path() { return "\\\\.\\pipe\\" + test::unique_name("vg-w32"); }

std::string read_exactly(Pipe& p, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        auto r = pipe_read(p, out.data() + got, n - got, 10000);
        if (!r) return "read error: " + os_error_text(r.error());
        got += *r;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(Win32Errors, MessagesAndCodes) {
    EXPECT_EQ(timeout_error_code(), 258u);
    const std::string m = system_message(2);
    ASSERT_FALSE(m.empty());
    EXPECT_NE(m.back(), '\n');
    EXPECT_NE(m.back(), '\r');
    EXPECT_NE(m.back(), ' ');
    EXPECT_EQ(os_error_text(OsError{2, {}}), m + " (os error 2)");
    EXPECT_EQ(os_error_text(OsError{258, "pipe operation timed out after 5 ms"}),
              "pipe operation timed out after 5 ms (os error 258)");
}

// ---------------------------------------------------------------------------------------------
// Pipes

TEST(Win32Pipe, ServerKeepsAFreeInstanceBetweenAccepts) {
    const std::string name = pipe_path();
    auto server = PipeServer::create(name);
    ASSERT_TRUE(server) << os_error_text(server.error());

    auto a = open_pipe(name);
    ASSERT_TRUE(a) << os_error_text(a.error());
    auto sa = server->accept();
    ASSERT_TRUE(sa) << os_error_text(sa.error());

    // No accept() is pending now; a client must still find an instance to open.
    ASSERT_TRUE(wait_named_pipe(name, 2000));
    auto b = open_pipe(name);
    ASSERT_TRUE(b) << os_error_text(b.error());
    auto sb = server->accept();
    ASSERT_TRUE(sb) << os_error_text(sb.error());

    // Each server end talks to its own client.
    ASSERT_TRUE(pipe_write(*b, "to-b", 4, 5000));
    ASSERT_TRUE(pipe_write(*a, "to-a", 4, 5000));
    EXPECT_EQ(read_exactly(*sb, 4), "to-b");
    EXPECT_EQ(read_exactly(*sa, 4), "to-a");
    ASSERT_TRUE(pipe_write(*sb, "back", 4, 0));
    EXPECT_EQ(read_exactly(*b, 4), "back");
}

TEST(Win32Pipe, TimedOutReadLeavesThePipeUsable) {
    const std::string name = pipe_path();
    auto server = PipeServer::create(name);
    ASSERT_TRUE(server);
    auto c = open_pipe(name);
    ASSERT_TRUE(c);
    auto s = server->accept();
    ASSERT_TRUE(s);

    char byte;
    auto r = pipe_read(*c, &byte, 1, 50);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 258u);
    EXPECT_EQ(r.error().message, "pipe operation timed out after 50 ms");

    // The cancelled read consumed nothing: the next bytes arrive whole and in order.
    ASSERT_TRUE(pipe_write(*s, "xyz", 3, 5000));
    EXPECT_EQ(read_exactly(*c, 3), "xyz");
}

TEST(Win32Pipe, WriteTimesOutWhenThePeerDoesNotRead) {
    const std::string name = pipe_path();
    auto server = PipeServer::create(name);
    ASSERT_TRUE(server);
    auto c = open_pipe(name);
    ASSERT_TRUE(c);
    auto s = server->accept();
    ASSERT_TRUE(s);

    // Far more than the pipe buffers; nobody reads.
    std::string big(8 << 20, 'x');
    auto w = pipe_write(*c, big.data(), big.size(), 200);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, 258u);
    EXPECT_EQ(w.error().message, "pipe operation timed out after 200 ms");
}

TEST(Win32Pipe, LargeWriteArrivesWhole) {
    const std::string name = pipe_path();
    auto server = PipeServer::create(name);
    ASSERT_TRUE(server);
    auto c = open_pipe(name);
    ASSERT_TRUE(c);
    auto s = server->accept();
    ASSERT_TRUE(s);

    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    std::thread reader([&] { EXPECT_TRUE(read_exactly(*s, big.size()) == big); });
    EXPECT_TRUE(pipe_write(*c, big.data(), big.size(), 0));
    reader.join();
}

TEST(Win32Pipe, PeerCloseIsBrokenPipe) {
    const std::string name = pipe_path();
    auto server = PipeServer::create(name);
    ASSERT_TRUE(server);
    auto c = open_pipe(name);
    ASSERT_TRUE(c);
    auto s = server->accept();
    ASSERT_TRUE(s);
    s->close();

    char buf[4];
    auto r = pipe_read(*c, buf, sizeof buf, 5000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 109u);
}

TEST(Win32Pipe, MissingPipeFailsAtOnce) {
    const std::string name = pipe_path();
    EXPECT_FALSE(wait_named_pipe(name, 500));
    auto c = open_pipe(name);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, 2u);
}

TEST(Win32Pipe, ShutdownUnblocksAcceptAndRemovesTheName) {
    const std::string name = pipe_path();
    auto server = PipeServer::create(name);
    ASSERT_TRUE(server);
    std::atomic<bool> returned{false};
    std::expected<Pipe, OsError> accepted;
    std::thread t([&] {
        accepted = server->accept();
        returned = true;
    });
    server->shutdown();
    t.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(server->accept());
    auto c = open_pipe(name);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, 2u);
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(Win32Files, PathsWithAnEmbeddedNulAreRefused) {
    test::TempDir d;
    const std::string keep = d / "keep";
    const std::string file = keep + "\\f.txt";
    ASSERT_TRUE(create_dirs(keep));
    ASSERT_TRUE(write_file(file, "precious"));

    // Cut at the NUL, each of these would act on `keep` or `file` itself.
    using namespace std::string_literals;
    const std::string nul = "\0"s;
    const std::string file_nul = file + nul + ".bak";
    const std::string keep_nul = keep + nul + "\\x";
    struct Case {
        const char* what;
        std::function<std::optional<OsError>()> call;
    };
    auto err_of = [](auto r) -> std::optional<OsError> {
        if (r) return std::nullopt;
        return r.error();
    };
    const Case cases[] = {
        {"remove_all", [&] { return err_of(remove_all(keep_nul)); }},
        {"remove_file", [&] { return err_of(remove_file(file_nul)); }},
        {"write_file", [&] { return err_of(write_file(file_nul, "junk")); }},
        {"copy_file", [&] { return err_of(copy_file(d / "other", file_nul)); }},
        {"rename_replace", [&] { return err_of(rename_replace(d / "other", file_nul)); }},
        {"read_file", [&] { return err_of(read_file(file_nul)); }},
        {"file_meta", [&] { return err_of(file_meta(file_nul)); }},
        {"list_dir", [&] { return err_of(list_dir(keep_nul)); }},
        {"create_dirs", [&] { return err_of(create_dirs(keep_nul)); }},
        {"create_hard_link", [&] { return err_of(create_hard_link(file, file_nul)); }},
    };
    ASSERT_TRUE(write_file(d / "other", "other"));
    for (const auto& c : cases) {
        auto e = c.call();
        ASSERT_TRUE(e.has_value()) << c.what;
        EXPECT_EQ(e->code, 123u) << c.what;
    }
    EXPECT_EQ(hard_link_count(file_nul), 0u);
    auto content = read_file(file);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "precious");
}

TEST(Win32Files, RemoveAllTakesReadOnlyFiles) {
    test::TempDir d;
    const std::string tree = d / "tree";
    const std::string ro = tree + "\\sub\\deeper\\ro.txt";
    ASSERT_TRUE(create_dirs(tree + "\\sub\\deeper"));
    ASSERT_TRUE(write_file(ro, "ro"));
    std::filesystem::permissions(to_fs_path(ro),
                                 std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    // A plain delete refuses a read-only file; a tree removal must not stop there.
    if (remove_file(ro)) GTEST_SKIP() << "read-only files can be deleted here";

    auto r = remove_all(tree);
    ASSERT_TRUE(r) << os_error_text(r.error());
    EXPECT_FALSE(file_meta(tree));
    EXPECT_TRUE(remove_all(tree));  // missing is success
}

TEST(Win32Files, RemoveAllLeavesLinkTargets) {
    test::TempDir d;
    const std::string tree = d / "tree";
    const std::string outside = d / "outside";
    ASSERT_TRUE(create_dirs(tree));
    ASSERT_TRUE(create_dirs(outside));
    ASSERT_TRUE(write_file(outside + "\\kept.txt", "kept"));
    std::error_code ec;
    std::filesystem::create_directory_symlink(to_fs_path(outside), to_fs_path(tree + "\\link"), ec);
    if (ec) GTEST_SKIP() << "no directory symlinks here: " << ec.message();

    auto r = remove_all(tree);
    ASSERT_TRUE(r) << os_error_text(r.error());
    EXPECT_FALSE(file_meta(tree));
    auto kept = read_file(outside + "\\kept.txt");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "kept");
}

TEST(Win32Files, ListDirMarksLinksAndUndecodableNames) {
    test::TempDir d;
    ASSERT_TRUE(create_dirs(d / "real"));
    ASSERT_TRUE(write_file(d / "file.txt", "x"));
    std::error_code ec;
    std::filesystem::create_directory_symlink(to_fs_path(d / "real"), to_fs_path(d / "link"), ec);
    const bool have_link = !ec;
    // A lone surrogate in a name: valid for the file system, not valid Unicode.
    std::filesystem::path odd = to_fs_path(d.path()) / std::wstring{L'o', wchar_t(0xD800), L'd'};
    const bool have_odd = std::ofstream(odd).good();

    auto entries = list_dir(d.path());
    ASSERT_TRUE(entries);
    auto find = [&](const std::string& n) -> const DirEntry* {
        for (const auto& e : *entries) {
            if (e.name == n) return &e;
        }
        return nullptr;
    };
    const DirEntry* real = find("real");
    const DirEntry* file = find("file.txt");
    ASSERT_TRUE(real && file);
    EXPECT_TRUE(real->is_dir && !real->is_link && real->name_valid);
    EXPECT_TRUE(!file->is_dir && !file->is_link);
    if (have_link) {
        const DirEntry* link = find("link");
        ASSERT_TRUE(link);
        EXPECT_TRUE(link->is_link);
    }
    if (have_odd) {
        const DirEntry* o = find(
            "o\xEF\xBF\xBD"
            "d");
        ASSERT_TRUE(o);
        EXPECT_FALSE(o->name_valid);
    }
    if (!have_link || !have_odd) {
        GTEST_SKIP() << (have_link ? "" : "no directory symlinks here; ")
                     << (have_odd ? "" : "no names with lone surrogates here");
    }
}

TEST(Win32Files, MetaTimesAndLinkCounts) {
    test::TempDir d;
    const std::string f = d / "a.bin";
    ASSERT_TRUE(write_file(f, std::string(1234, 'z')));
    auto m = file_meta(f);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->is_file && !m->is_dir);
    EXPECT_EQ(m->size, 1234u);
    // The 1601 -> 1970 epoch shift: a fresh file is dated today, not centuries off.
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    EXPECT_LT(std::abs(m->mtime_ns - now_ns), int64_t{24} * 3600 * 1000000000);

    EXPECT_EQ(hard_link_count(f), 1u);
    ASSERT_TRUE(create_hard_link(f, d / "b.bin"));
    EXPECT_EQ(hard_link_count(f), 2u);
    EXPECT_EQ(file_meta(d / "b.bin")->size, 1234u);

    auto dm = file_meta(d.path());
    ASSERT_TRUE(dm);
    EXPECT_TRUE(dm->is_dir && !dm->is_file);
    auto missing = file_meta(d / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, 2u);
}

TEST(Win32Files, CreateDirs) {
    test::TempDir d;
    ASSERT_TRUE(write_file(d / "plain", "x"));
    struct Case {
        std::string path;
        bool ok;
    };
    const Case cases[] = {
        {d / "a\\b\\c", true},     {d / "a\\b\\c", true},  // existing
        {d / "a\\b\\c\\", true},   {d / "x/y/z", true},
        {d / "plain", false},  // a file is in the way
        {d / "plain\\sub", false},
    };
    for (const auto& c : cases) {
        auto r = create_dirs(c.path);
        EXPECT_EQ(r.has_value(), c.ok) << c.path;
        if (c.ok) {
            EXPECT_TRUE(file_meta(c.path) && file_meta(c.path)->is_dir) << c.path;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Processes

TEST(Win32Process, ChildGetsEnvironmentOverridesCwdAndRedirection) {
    test::TempDir d;
    set_env("VG_W32_PARENT_ONLY", "parent");
    set_env("VG_W32_MIXED", "old");
    SpawnOptions o;
    o.env = {{"VG_W32_NEW", "新值 with space"},
             {"VG_W32_PARENT_ONLY", std::nullopt},
             {"vg_w32_mixed", "new"}};
    o.stdin_path = "";
    o.stdout_path = "";
    o.stderr_path = d / "err.txt";
    o.cwd = d.path();
    o.window = SpawnOptions::Window::NoWindow;
    Process p = spawn_helper("env", o);
    Reaper reap{p};
    ASSERT_EQ(p.wait(std::nullopt), 0);
    set_env("VG_W32_PARENT_ONLY", std::nullopt);
    set_env("VG_W32_MIXED", std::nullopt);

    auto out = read_file(d / "err.txt");
    ASSERT_TRUE(out);
    auto lines = lines_of(*out);
    ASSERT_EQ(lines.size(), 5u) << *out;
    EXPECT_EQ(lines[0], "VG_W32_NEW=新值 with space");
    EXPECT_EQ(lines[1], "VG_W32_PARENT_ONLY=<unset>");
    EXPECT_EQ(lines[2], "VG_W32_MIXED=new");  // one variable, whatever the spelling
    EXPECT_EQ(lines[3], "PATH=<set>");        // the rest is inherited
    EXPECT_TRUE(iequal(lines[4], "CWD=" + d.path())) << lines[4];
}

TEST(Win32Process, LinesFromManyThreadsStayWholeAndUtf8) {
    test::TempDir d;
    SpawnOptions o;
    o.stderr_path = d / "lines.txt";
    o.detached = true;
    o.window = SpawnOptions::Window::Hidden;
    Process p = spawn_helper("lines", o);
    Reaper reap{p};
    ASSERT_EQ(p.wait(std::nullopt), 0);
    auto out = read_file(d / "lines.txt");
    ASSERT_TRUE(out);
    auto lines = lines_of(*out);
    ASSERT_EQ(lines.size(), 800u);
    std::vector<int> next(4, 0);
    for (const auto& l : lines) {
        // Each thread's lines arrive whole and in its own order.
        int t = l.size() > 16 ? l[16] - '0' : -1;
        ASSERT_TRUE(t >= 0 && t < 4) << l;
        EXPECT_EQ(
            l, "[bridge] 线程 " + std::to_string(t) + " 行 " + std::to_string(next[t]) + " 结束");
        ++next[t];
    }
}

TEST(Win32Process, ExitCodesWaitAndTerminate) {
    Process e = spawn_helper("exit:42");
    Reaper reap_e{e};
    EXPECT_EQ(e.wait(std::nullopt), 42);

    Process s = spawn_helper("sleep");
    Reaper reap_s{s};
    EXPECT_EQ(s.wait(20ms), std::nullopt);
    s.terminate(7);
    EXPECT_EQ(s.wait(std::nullopt), 7);
}

TEST(Win32Process, SnapshotImagePathAndOpenByPid) {
    Process s = spawn_helper("sleep");
    Reaper reap{s};
    const std::string exe = current_exe_path();
    const std::string exe_file = exe.substr(exe.rfind('\\') + 1);

    auto snap = process_snapshot();
    ASSERT_TRUE(snap);
    auto it = std::find_if(snap->begin(), snap->end(),
                           [&](const ProcessEntry& e) { return e.pid == s.pid(); });
    ASSERT_NE(it, snap->end());
    EXPECT_EQ(it->parent_pid, current_pid());
    EXPECT_TRUE(iequal(it->exe_name, exe_file)) << it->exe_name;
    auto image = process_image_path(s.pid());
    ASSERT_TRUE(image);
    EXPECT_TRUE(iequal(*image, exe)) << *image;

    auto opened = open_process(s.pid());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->pid(), s.pid());
    EXPECT_TRUE(terminate_pid(s.pid(), 5));
    EXPECT_EQ(opened->wait(std::nullopt), 5);
    EXPECT_FALSE(terminate_pid(0, 1));
}

TEST(Win32Process, SpawnFailureReportsTheOsError) {
    test::TempDir d;
    auto p = spawn_process(d / "absent.exe", "\"" + d / "absent.exe" + "\"", {}, {});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, 2u);
}

// ---------------------------------------------------------------------------------------------
// Windows

TEST(Win32Window, HidesTheVisibleWindowOfAnotherProcess) {
    ASSERT_TRUE(has_windows());
    Process p = spawn_helper("window");
    Reaper reap{p};
    const uint32_t pid = p.pid();
    ASSERT_TRUE(
        test::wait_until([&] { return count_visible_windows_of(pid) == 1 || p.wait(0ms); }));
    ASSERT_EQ(count_visible_windows_of(pid), 1u) << "helper exit " << p.wait(0ms).value_or(-1);
    EXPECT_EQ(hide_visible_windows_of(pid), 1u);
    EXPECT_EQ(count_visible_windows_of(pid), 0u);
    EXPECT_EQ(hide_visible_windows_of(pid), 0u);  // nothing left to hide
}

}  // namespace
}  // namespace vg::platform

#endif  // _WIN32
