// The start-up sweep: orphan selection, the login-file server and the address-book reconcile.
#include "supervisor/startup_sweep.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/journal_fixture.h"
#include "support/testutil.h"

namespace vg {
namespace {

using test::journal_line;
using test::write_file_at;

// A Windows-style path written with the platform's separator.
std::string native(std::string_view windows_path) {
    std::string out(windows_path);
    for (char& c : out) {
        if (c == '\\') c = platform::path_separator();
    }
    return out;
}

TEST(OrphanPids, ProcessesUnderTermRootInAnyCase) {
    const std::vector<TerminalProcess> procs = {
        {4312, native("d:\\t\\s1\\terminal64.exe")}, {17, native("D:\\T2\\terminal64.exe")},
        {8820, native("D:\\T\\S2\\TERMINAL64.EXE")}, {9, native("D:\\terminal64.exe")},
        {10, native("C:\\T\\s3\\terminal64.exe")},
    };
    const std::vector<uint32_t> want = {4312, 8820};
    EXPECT_EQ(orphan_pids(procs, native("D:\\T\\\\")), want);  // two trailing separators
    EXPECT_EQ(orphan_pids(procs, native("D:\\T")), want);
    EXPECT_TRUE(orphan_pids(procs, native("E:\\T")).empty());
    EXPECT_TRUE(orphan_pids({}, native("D:\\T")).empty());

    // Letter case beyond ASCII is folded too.
    EXPECT_EQ(orphan_pids({{5, native("D:\\ÄRGER\\s\\terminal64.exe")}}, native("d:\\ärger")),
              std::vector<uint32_t>{5});

    EXPECT_EQ(orphan_sweep_line(native("D:\\T\\\\"), want),
              "[bridge] 启动清扫孤儿终端 2 个（term_root=" + native("D:\\T\\\\") +
                  " pids=[4312, 8820]）");
}

TEST(LoginFileServer, FirstNonEmptyServerKey) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"[Common]\r\nLogin=1\r\nPassword=p\r\nServer=Broker-Live\r\n", "Broker-Live"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF[Common]\r\nServer=\r\nSERVER=Broker-Demo\r\n", "Broker-Demo"},
        {"  server \t=  Broker (x) \u3000\n", "Broker (x)"},
        {"Server", std::nullopt},
        {"Servers=A\nServer= \r\n", std::nullopt},
        {"Password=a=b\nServer==x=", "=x="},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(login_file_server(c.text), c.want) << c.text;
}

TEST(Reconcile, CountsEveryOutcome) {
    test::TempDir t;
    const std::string root = t / "root";
    const std::string templ = t / "template";
    const std::string user = t / "user";
    auto file = [](std::string_view dir, std::string_view sub, std::string_view name) {
        return platform::path_join(platform::path_join(dir, sub), name);
    };
    auto session = [&](std::string_view id, std::string_view login_ini) {
        std::string dir = platform::path_join(root, id);
        write_file_at(platform::path_join(dir, "vardlen_login.ini"), login_ini);
        return dir;
    };
    auto login_for = [](std::string_view server) {
        return "[Common]\r\nLogin=1\r\nPassword=p\r\nServer=" + std::string(server) + "\r\n";
    };

    // The user's data directory has been on Srv-A; its book is 30 bytes.
    write_file_at(file(user, "config", "servers.dat"), std::string(30, 'u'));
    test::write_journal(user, "20240101.log", {journal_line("Network", "authorized on Srv-A")});

    // Refreshed from the journal match.
    ASSERT_TRUE(
        platform::create_dirs(platform::path_join(session("fresh", login_for("Srv-A")), "Config")));
    // Refreshed from the largest book.
    ASSERT_TRUE(platform::create_dirs(
        platform::path_join(session("largest", login_for("Srv-B")), "CONFIG")));
    // Kept: its own book is larger than any seed.
    write_file_at(file(session("kept", login_for("Srv-B")), "Config", "servers.dat"),
                  std::string(100, 'k'));
    // Already current: its own journal names the server.
    std::string current = session("current", login_for("Srv-C"));
    write_file_at(file(current, "Config", "servers.dat"), "book");
    test::write_journal(current, "20240101.log", {journal_line("Network", "authorized on Srv-C")});
    // Failed: servers.dat is a non-empty directory the seed cannot replace.
    write_file_at(file(session("failing", login_for("Srv-A")), "Config",
                       platform::path_join("servers.dat", "inside")),
                  "x");
    // Skipped: no login file, no server in it, no config child, not UTF-8.
    ASSERT_TRUE(platform::create_dirs(platform::path_join(root, "nologin")));
    ASSERT_TRUE(platform::create_dirs(
        platform::path_join(session("noserver", "[Common]\r\nServer=\r\n"), "Config")));
    session("noconfig", login_for("Srv-A"));
    ASSERT_TRUE(platform::create_dirs(
        platform::path_join(session("badutf8", "Server=\xFF\r\n"), "Config")));
    // Not counted at all: "_" directories and plain files.
    ASSERT_TRUE(
        platform::create_dirs(platform::path_join(session("_blob", login_for("Srv-A")), "Config")));
    write_file_at(platform::path_join(root, "notes.txt"), "x");

    ReconcileCounters want;
    want.scanned = 5;
    want.refreshed = 2;
    want.log_hit = 1;
    want.kept_larger = 1;
    want.already_current = 1;
    want.failed = 1;
    want.skipped = 4;
    EXPECT_EQ(reconcile_address_books(templ, root, {user}), want);
    EXPECT_EQ(
        test::read_or_missing(file(platform::path_join(root, "fresh"), "Config", "servers.dat")),
        std::string(30, 'u'));
    EXPECT_FALSE(test::exists(file(platform::path_join(root, "_blob"), "Config", "servers.dat")));

    EXPECT_EQ(reconcile_address_books(templ, t / "missing", {user}), ReconcileCounters{});
}

TEST(Reconcile, SummaryLine) {
    ReconcileCounters c{5, 2, 1, 0, 1, 1, 1, 4};
    EXPECT_EQ(reconcile_summary_line(c),
              "[bridge] reconcile: 扫描 5 个会话目录，刷新 2 个 servers.dat（日志命中 1，无种子 0，"
              "保留更大 1，已一致 1，失败 1，跳过 4）");
}

}  // namespace
}  // namespace vg
