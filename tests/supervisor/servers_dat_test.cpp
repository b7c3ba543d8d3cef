// The broker address book refresh.
#include "supervisor/servers_dat.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "supervisor/file_size_limit.h"
#include "support/journal_fixture.h"
#include "support/scoped_env.h"
#include "support/testutil.h"

namespace vg {
namespace {

using test::exists;
using test::journal_line;
using test::read_or_missing;
using test::write_file_at;
using Kind = RefreshOutcome::Kind;

// dir/sub/name.
std::string file_in(std::string_view dir, std::string_view sub, std::string_view name) {
    return platform::path_join(platform::path_join(dir, sub), name);
}

std::string cfg_file(std::string_view dir, std::string_view name) {
    return file_in(dir, "Config", name);
}

TEST(NamesServerAfter, ServerThenSpaceOrParenthesis) {
    struct Case {
        std::string message;
        bool want;
    };
    const std::vector<Case> cases = {
        {"'123': authorized on Broker-Live via X", true},
        {"'123': authorized on Broker-Live (ping 20 ms)", true},
        {"'123': authorized on Broker-Live(x)", true},
        {"'123': authorized on  Broker-Live \t", true},
        {"'123': authorized on Broker-Live", true},
        {"'123': authorized on Broker-Live2", false},
        {"'123': authorized on broker-live", false},
        {"'123': authorized on Broker-Liv", false},
        {"authorized on Other authorized on Broker-Live", false},  // only the first occurrence
        {"authorized Broker-Live", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_server_after(c.message, "authorized on ", "Broker-Live"), c.want)
            << c.message;
    }
}

TEST(DataDirMentionsServer, NetworkLinesOfTheRecentJournals) {
    test::TempDir dir;
    test::write_journal(dir.path(), "20240101.log",
                        {journal_line("Network", "'1': no connection to Broker-Live")}, "LOGS");
    test::write_journal(dir.path(), "20240102.log",
                        {journal_line("Experts", "authorized on Broker-Live"),
                         journal_line("Network", "authorized on Other")},
                        "LOGS");
    test::set_mtime(file_in(dir.path(), "LOGS", "20240101.log"), 3600);
    EXPECT_EQ(data_dir_mentions_server(dir.path(), "Broker-Live"),
              3600 * 1'000'000'000LL + 1704067200LL * 1'000'000'000LL);
    EXPECT_EQ(data_dir_mentions_server(dir.path(), "Broker"), std::nullopt);
    EXPECT_EQ(data_dir_mentions_server(dir.path(), ""), std::nullopt);

    // Only the five newest journals are read.
    test::TempDir old;
    test::write_journal(old.path(), "20230101.log", {journal_line("Network", "authorized on B")});
    for (int day = 1; day <= 5; ++day) {
        test::write_journal(old.path(), "2024010" + std::to_string(day) + ".log", {});
    }
    EXPECT_EQ(data_dir_mentions_server(old.path(), "B"), std::nullopt);
}

// A session directory, a template and two user data directories.
class RefreshTest : public ::testing::Test {
  protected:
    test::TempDir t;
    const std::string session = t / "root" + platform::path_separator() + "s1";
    const std::string templ = t / "template";
    const std::vector<std::string> roots = {t / "user1", t / "user2"};

    void SetUp() override {
        ASSERT_TRUE(platform::create_dirs(platform::path_join(session, "Config")));
    }

    void book(std::string_view dir, std::string bytes, int64_t mtime = 0) {
        write_file_at(cfg_file(dir, "servers.dat"), bytes);
        test::set_mtime(cfg_file(dir, "servers.dat"), mtime);
    }
    void journal_naming(std::string_view dir, std::string_view server, int64_t mtime = 0) {
        auto p = test::write_journal(
            dir, "20240105.log",
            {journal_line("Network", "'7': authorized on " + std::string(server))});
        test::set_mtime(p, mtime);
    }
    RefreshOutcome refresh(std::string_view server) {
        return refresh_servers_dat(session, server, templ, roots);
    }
    std::string target() { return cfg_file(session, "servers.dat"); }
    std::string backup() { return cfg_file(session, "servers.dat.vardlen-bak"); }
    std::string temp() { return cfg_file(session, "servers.dat.vardlen-tmp"); }
};

TEST_F(RefreshTest, LogMatchBeatsLargerBooksEvenWhenSmaller) {
    book(roots[0], "matching", 10);
    journal_naming(roots[0], "Broker-Live");
    book(roots[1], std::string(100, 'L'), 20);
    book(templ, std::string(200, 'T'), 30);
    book(session, "old book, larger than the match");

    RefreshOutcome o = refresh("Broker-Live");
    EXPECT_EQ(o.kind, Kind::Refreshed);
    EXPECT_EQ(o.source, SeedSource::LogMatch);
    EXPECT_EQ(o.bytes, 8u);
    EXPECT_EQ(read_or_missing(target()), "matching");
    EXPECT_EQ(read_or_missing(backup()), "old book, larger than the match");
    EXPECT_FALSE(exists(temp()));

    // Done again: the book is the seed now.
    EXPECT_EQ(refresh("Broker-Live").kind, Kind::AlreadyCurrent);
}

TEST_F(RefreshTest, LaterJournalWinsThenLargerBook) {
    book(roots[0], "book one");
    book(roots[1], "book two, larger");
    journal_naming(roots[0], "B", 500);
    journal_naming(roots[1], "B", 100);
    auto seed = pick_seed(roots, templ, "B");
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->path, cfg_file(roots[0], "servers.dat"));

    journal_naming(roots[0], "B", 100);
    seed = pick_seed(roots, templ, "B");
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->path, cfg_file(roots[1], "servers.dat"));
    EXPECT_EQ(seed->source, SeedSource::LogMatch);
}

TEST_F(RefreshTest, LargestBookWithoutJournalMatch) {
    // 10 and 12 bytes in the user directories, 12 in the template written later: the template.
    book(roots[0], std::string(10, 'a'), 100);
    book(roots[1], std::string(12, 'b'), 100);
    book(templ, std::string(12, 'c'), 200);
    auto seed = pick_seed(roots, templ, "B");
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->source, SeedSource::Template);

    // Equal size and time: the earlier candidate, a user directory before the template.
    book(templ, std::string(12, 'c'), 100);
    seed = pick_seed(roots, templ, "B");
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->path, cfg_file(roots[1], "servers.dat"));
    EXPECT_EQ(seed->source, SeedSource::Largest);

    // Empty books are no candidates.
    book(roots[0], "");
    book(roots[1], "");
    book(templ, "");
    EXPECT_FALSE(pick_seed(roots, templ, "B"));
}

TEST_F(RefreshTest, OutcomesWithoutReplacement) {
    // Empty server: no seed, after the Config check.
    book(roots[0], "seed");
    EXPECT_EQ(refresh("").kind, Kind::NoSeed);

    // A Largest seed not larger than the session's book: kept, untouched.
    book(session, "a larger book than the seed");
    EXPECT_EQ(refresh("B").kind, Kind::KeptLarger);
    EXPECT_EQ(read_or_missing(target()), "a larger book than the seed");
    EXPECT_FALSE(exists(backup()));

    // The session's own journal names the server: current, whatever the seeds are.
    journal_naming(session, "Broker-Live");
    book(roots[0], std::string(500, 'x'));
    EXPECT_EQ(refresh("Broker-Live").kind, Kind::AlreadyCurrent);
    EXPECT_EQ(read_or_missing(target()), "a larger book than the seed");

    // No seed anywhere.
    EXPECT_EQ(refresh_servers_dat(session, "B", t / "nothing", {}).kind, Kind::NoSeed);
}

TEST_F(RefreshTest, SessionWithoutBookTakesAnySeedWithoutBackup) {
    book(roots[1], "largest seed");
    RefreshOutcome o = refresh("B");
    EXPECT_EQ(o.kind, Kind::Refreshed);
    EXPECT_EQ(o.source, SeedSource::Largest);
    EXPECT_EQ(read_or_missing(target()), "largest seed");
    EXPECT_FALSE(exists(backup()));
}

TEST_F(RefreshTest, BackupWrittenOnce) {
    book(session, "first");
    write_file_at(backup(), "the original book");
    book(roots[0], "a bigger seed");
    EXPECT_EQ(refresh("B").kind, Kind::Refreshed);
    EXPECT_EQ(read_or_missing(backup()), "the original book");
    EXPECT_EQ(read_or_missing(target()), "a bigger seed");
}

TEST_F(RefreshTest, Failures) {
    test::TempDir no_config;
    EXPECT_EQ(refresh_servers_dat(no_config.path(), "B", templ, roots).error,
              "会话 Config 目录缺失");
    EXPECT_TRUE(platform::list_dir(no_config.path())->empty());

    // The rename cannot replace servers.dat (here a non-empty directory): it stays, and the
    // temporary file is removed.
    ASSERT_TRUE(platform::create_dirs(target()));
    write_file_at(platform::path_join(target(), "inside"), "x");
    book(roots[0], "seed");
    RefreshOutcome o = refresh("B");
    EXPECT_EQ(o.kind, Kind::Failed);
    EXPECT_TRUE(o.error.starts_with("顶替地址簿失败: ")) << o.error;
    EXPECT_EQ(read_or_missing(platform::path_join(target(), "inside")), "x");
    EXPECT_FALSE(exists(temp()));

    // The temporary file cannot be written (its name is taken by a directory).
    ASSERT_TRUE(platform::remove_all(target()));
    ASSERT_TRUE(platform::create_dirs(temp()));
    o = refresh("B");
    EXPECT_EQ(o.kind, Kind::Failed);
    EXPECT_TRUE(o.error.starts_with("写临时地址簿失败: ")) << o.error;
    EXPECT_FALSE(exists(target()));
}

// A backup write that stops half-way (a full disk) leaves no backup; since a backup is never
// rewritten once there, a partial one would be kept for good. The next refresh makes it whole.
TEST_F(RefreshTest, FailedBackupWriteLeavesNoPartialBackup) {
#ifdef _WIN32
    GTEST_SKIP() << "a full disk is staged through RLIMIT_FSIZE";
#else
    const std::string old_book(64, 'o');
    book(session, old_book);
    book(roots[0], "matching");
    journal_naming(roots[0], "Broker-Live");
    RefreshOutcome o;
    {
        test::FileSizeLimit full(16);
        ASSERT_TRUE(full.ok());
        o = refresh("Broker-Live");
    }
    EXPECT_EQ(o.kind, Kind::Failed);
    EXPECT_TRUE(o.error.starts_with("备份旧地址簿失败: ")) << o.error;
    EXPECT_FALSE(exists(backup()));
    EXPECT_FALSE(exists(backup() + ".vardlen-tmp"));
    EXPECT_EQ(read_or_missing(target()), old_book);

    EXPECT_EQ(refresh("Broker-Live").kind, Kind::Refreshed);
    EXPECT_EQ(read_or_missing(backup()), old_book);
    EXPECT_EQ(read_or_missing(target()), "matching");
#endif
}

TEST(UserTerminalRoots, AppDataOrTheProfile) {
    test::TempDir t;
    const std::string base =
        platform::path_join(platform::path_join(t / "profile", "AppData"), "Roaming");
    const std::string terminals =
        platform::path_join(platform::path_join(base, "MetaQuotes"), "Terminal");
    ASSERT_TRUE(platform::create_dirs(platform::path_join(terminals, "ABC123")));
    write_file_at(platform::path_join(terminals, "not-a-dir"), "x");

    test::ScopedEnv env;  // APPDATA and USERPROFILE get their values back at the end
    env.set("APPDATA", "").set("USERPROFILE", t / "profile");
    const auto from_profile = mt5_user_terminal_roots();
    env.set("APPDATA", base);
    const auto from_appdata = mt5_user_terminal_roots();
    env.set("APPDATA", std::nullopt).set("USERPROFILE", std::nullopt);
    const auto from_nothing = mt5_user_terminal_roots();

    const std::vector<std::string> want = {platform::path_join(terminals, "ABC123")};
    EXPECT_EQ(from_profile, want);
    EXPECT_EQ(from_appdata, want);
    EXPECT_TRUE(from_nothing.empty());
}

}  // namespace
}  // namespace vg
