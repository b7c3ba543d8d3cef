// Journal names, the text tail and the recent journal files.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/journal_fixture.h"
#include "support/testutil.h"
#include "termlog/termlog.h"

namespace vg {
namespace {

using test::utf16le;

std::string in_dir(const test::TempDir& dir, std::string_view sub, std::string_view name) {
    return platform::path_join(dir / sub, name);
}

TEST(JournalName, OnlyEightDigitsAndLowerCaseLog) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"20240131.log", true},  {"00000000.log", true},   {"20240131.LOG", false},
        {"2024013.log", false},  {"202401311.log", false}, {"20240131.log.bak", false},
        {"2024013a.log", false}, {"20240131.txt", false},  {"", false},
        {"20240131xlog", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(is_journal_name(name), want) << name;
}

TEST(JournalText, ChoosesTheDecodingFromTheBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"byte-order mark keeps U+FEFF", utf16le("日志 ok"), "\xEF\xBB\xBF日志 ok"},
        {"UTF-16 without mark, mostly ASCII", utf16le("Network\tauthorized on X", false),
         "Network\tauthorized on X"},
        {"UTF-8", "终端 started\r\n", "终端 started\r\n"},
        {"invalid UTF-8 replaced",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // 2 zero bytes of 8 is not more than a quarter: still UTF-8.
        {"a quarter zeros is UTF-8", std::string("ab\0cd\0ef", 8), std::string("ab\0cd\0ef", 8)},
        {"more than a quarter zeros is UTF-16", std::string("a\0b\0c\0", 6), "abc"},
        {"odd final byte ignored", utf16le("xy") + "z", "\xEF\xBB\xBFxy"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(journal_text(c.bytes), c.want) << c.name;
}

TEST(JournalText, KeepsTheLast262144Characters) {
    // 300000 characters of one, three and four UTF-8 bytes (the last a surrogate pair in UTF-16).
    std::u32string chars;
    const char32_t cycle[] = {U'a', U'\u4E2D', U'\U0001F600'};
    for (size_t i = 0; i < 300000; ++i) chars += cycle[i % 3];
    const std::string text = platform::utf32_to_utf8(chars);
    const std::string want = platform::utf32_to_utf8(chars.substr(300000 - kJournalTailChars));

    EXPECT_EQ(journal_text(text), want);
    EXPECT_EQ(journal_text(utf16le(text)), want);
    // At the limit nothing is cut, the byte-order mark included.
    const std::string at_limit = platform::utf32_to_utf8(chars.substr(0, kJournalTailChars - 1));
    EXPECT_EQ(journal_text(utf16le(at_limit)), "\xEF\xBB\xBF" + at_limit);
}

TEST(JournalTail, ReadsTheLatestDateByName) {
    test::TempDir dir;
    test::write_file_at(in_dir(dir, "logs", "20240102.log"), utf16le("day two"));
    test::write_file_at(in_dir(dir, "logs", "20240101.log"), utf16le("day one"));
    test::set_mtime(in_dir(dir, "logs", "20240102.log"), 0);
    test::set_mtime(in_dir(dir, "logs", "20240101.log"), 3600);
    EXPECT_EQ(journal_tail(dir.path()), std::optional<std::string>("\xEF\xBB\xBF"
                                                                   "day two"));
}

TEST(JournalTail, NothingWithoutAJournal) {
    test::TempDir no_logs;
    EXPECT_EQ(journal_tail(no_logs.path()), std::nullopt);

    test::TempDir empty_logs;
    ASSERT_TRUE(platform::create_dirs(empty_logs / "logs"));
    EXPECT_EQ(journal_tail(empty_logs.path()), std::nullopt);

    test::TempDir odd_names;
    test::write_file_at(in_dir(odd_names, "logs", "2024010.log"), "x");
    test::write_file_at(in_dir(odd_names, "logs", "journal.log"), "x");
    EXPECT_EQ(journal_tail(odd_names.path()), std::nullopt);

    test::TempDir newest_is_dir;
    test::write_file_at(in_dir(newest_is_dir, "logs", "20240101.log"), "old");
    ASSERT_TRUE(platform::create_dirs(in_dir(newest_is_dir, "logs", "20240102.log")));
    EXPECT_EQ(journal_tail(newest_is_dir.path()), std::nullopt);
}

TEST(RecentLogFiles, FiveNewestOfTheLogsChildInAnyCase) {
    test::TempDir dir;
    for (int day = 1; day <= 7; ++day) {
        test::write_file_at(in_dir(dir, "Logs", "2024010" + std::to_string(day) + ".log"), "x");
    }
    test::write_file_at(in_dir(dir, "Logs", "20240109.LOG"), "x");
    test::write_file_at(in_dir(dir, "Logs", "notes.txt"), "x");
    std::vector<std::string> want;
    for (int day = 7; day >= 3; --day) {
        want.push_back(in_dir(dir, "Logs", "2024010" + std::to_string(day) + ".log"));
    }
    EXPECT_EQ(recent_log_files(dir.path()), want);

    test::TempDir none;
    EXPECT_TRUE(recent_log_files(none.path()).empty());
    test::TempDir logs_is_file;
    test::write_file_at(logs_is_file / "logs", "x");
    EXPECT_TRUE(recent_log_files(logs_is_file.path()).empty());
}

}  // namespace
}  // namespace vg
