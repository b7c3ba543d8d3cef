// Journal lines, boot phase and boot_json.
#include "termlog/termlog.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/journal_fixture.h"
#include "support/testutil.h"

namespace vg {
namespace {

using test::journal_line;
using test::utf16le;

std::string in_logs(const test::TempDir& dir, std::string_view name) {
    return platform::path_join(dir / "logs", name);
}

struct Line {
    int level;
    std::string source;
    std::string message;
};

TEST(DecodeLines, KeepsOnlyWellFormedLines) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Line> want;
    };
    const std::vector<Case> cases = {
        {"authorized line",
         utf16le("LK\t0\t10:00:01.123\tNetwork\t'1': authorized on Broker-Live via X\r\n"),
         {{0, "Network", "'1': authorized on Broker-Live via X"}}},
        {"level column not a number", utf16le("LK\tx\t10:00\tNetwork\tm\r\n"), {}},
        {"level above 255", utf16le("LK\t256\t10:00\tNetwork\tm\r\n"), {}},
        {"level 255, plus sign, white space around",
         utf16le("a\t255\tt\tS\tm\nb\t+7\tt\tS\tm\nc\t \u00A09 \tt\tS\tm\n"),
         {{255, "S", "m"}, {7, "S", "m"}, {9, "S", "m"}}},
        {"sign alone or minus", utf16le("a\t+\tt\tS\tm\nb\t-1\tt\tS\tm\n"), {}},
        {"fewer than five columns", utf16le("LK\t0\t10:00\tNetwork\r\n"), {}},
        {"text after a fifth tab is not message",
         utf16le("LK\t1\tt\tS\tmsg\textra\r\n"),
         {{1, "S", "msg"}}},
        {"source and message kept untrimmed",
         utf16le("LK\t1\tt\t S \t m \r\n"),
         {{1, " S ", " m "}}},
        {"blank lines and lone CR or LF",
         utf16le("\r\n\r\nLK\t1\tt\tA\tm1\r\rLK\t2\tt\tB\tm2\n\n"),
         {{1, "A", "m1"}, {2, "B", "m2"}}},
        {"no byte-order mark", utf16le("LK\t3\tt\tA\tm\r\n", false), {{3, "A", "m"}}},
        {"odd trailing byte ignored", utf16le("LK\t3\tt\tA\tm") + "\x41", {{3, "A", "m"}}},
        // An unpaired high surrogate (D800) inside the message.
        {"unpaired surrogate",
         utf16le("LK\t3\tt\tA\tx") + std::string("\x00\xD8", 2),
         {{3, "A", "x\xEF\xBF\xBD"}}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        auto got = decode_lines(c.bytes);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].level, c.want[i].level) << c.name;
            EXPECT_EQ(got[i].source, c.want[i].source) << c.name;
            EXPECT_EQ(got[i].message, c.want[i].message) << c.name;
        }
    }
}

TEST(BootProgress, LastMatchingLineDecides) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> lines;  // source, message
        BootPhase phase;
        std::optional<uint64_t> compiled;
    };
    const std::vector<Case> cases = {
        {"nothing yet", {}, BootPhase::Booting, std::nullopt},
        {"authorized",
         {{"Network", "'5': authorized on Broker via Access"}},
         BootPhase::Authorized,
         std::nullopt},
        {"recompilation finished with count",
         {{"Compiler", "full recompilation has been finished: 7 file(s) compiled"}},
         BootPhase::Warming,
         7},
        {"count with plus sign after other words",
         {{"Compiler", "full recompilation has been finished in 12ms, +42 file(s)"}},
         BootPhase::Warming,
         42},
        {"recompilation finished without count",
         {{"Compiler", "full recompilation has been finished"}},
         BootPhase::Warming,
         std::nullopt},
        {"recompilation started clears the count",
         {{"Compiler", "full recompilation has been finished 3"},
          {"Compiler", "full recompilation has been started"}},
         BootPhase::Warming,
         std::nullopt},
        {"live update while booting",
         {{"LiveUpdate", "downloading"}},
         BootPhase::Updating,
         std::nullopt},
        {"live update after authorized",
         {{"Network", "authorized on X"}, {"LiveUpdate", "new version"}},
         BootPhase::Authorized,
         std::nullopt},
        {"lost connection after authorized",
         {{"Network", "authorized on X"}, {"Network", "'5': no connection to X"}},
         BootPhase::NoConnection,
         std::nullopt},
        {"restart into the same journal",
         {{"Compiler", "full recompilation has been finished 9"},
          {"Network", "authorized on X"},
          {"Terminal", "MetaTrader 5 x64 build 4000 started for Broker"}},
         BootPhase::Booting,
         std::nullopt},
        {"case-sensitive sources and messages",
         {{"network", "authorized on X"},
          {"Network", "Authorized on X"},
          {"Experts", "no connection to"}},
         BootPhase::Booting,
         std::nullopt},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& [source, message] : c.lines) text += journal_line(source, message);
        LogProgress p = progress_of(decode_lines(utf16le(text)));
        EXPECT_EQ(p.phase, c.phase) << c.name;
        EXPECT_EQ(p.compiled_files, c.compiled) << c.name;
    }
}

TEST(BootProgress, TailHoldsLastEightMeaningfulLinesOldestFirst) {
    std::string text;
    const char* sources[] = {"Terminal", "Network", "Compiler", "Startup", "LiveUpdate"};
    for (int i = 0; i < 20; ++i) {
        text += journal_line(sources[i % 5], std::string("m") + std::to_string(i));
        text += journal_line("Experts", std::string("expert ") + std::to_string(i));
    }
    LogProgress p = progress_of(decode_lines(utf16le(text)));
    const std::vector<std::string> want = {"Compiler: m12", "Startup: m13",   "LiveUpdate: m14",
                                           "Terminal: m15", "Network: m16",   "Compiler: m17",
                                           "Startup: m18",  "LiveUpdate: m19"};
    EXPECT_EQ(p.log_tail, want);
}

TEST(BootJson, ReadsTheNewestJournalOfTheDirectory) {
    test::TempDir dir;
    // The older day is written last: the name decides, not the time stamp.
    test::write_journal(dir.path(), "20240103.log", {journal_line("Network", "authorized on B")});
    test::write_journal(dir.path(), "20240102.log",
                        {journal_line("Compiler", "full recompilation has been finished 7")});
    test::write_file_at(in_logs(dir, "20240104.txt"), "x");
    test::write_file_at(in_logs(dir, "2024010.log"), "x");

    EXPECT_EQ(
        json::to_string(boot_json(dir.path())),
        R"({"compiled_files":null,"log_tail":["Network: authorized on B"],"phase":"authorized"})");
}

TEST(BootJson, EmptyProgressWithoutUsableJournal) {
    const std::string empty = R"({"compiled_files":null,"log_tail":[],"phase":"booting"})";
    test::TempDir no_logs;
    EXPECT_EQ(json::to_string(boot_json(no_logs.path())), empty);

    test::TempDir odd_names;
    test::write_file_at(in_logs(odd_names, "20240104.txt"),
                        utf16le(journal_line("Network", "authorized on B")));
    test::write_file_at(in_logs(odd_names, "2024010.log"),
                        utf16le(journal_line("Network", "authorized on B")));
    EXPECT_EQ(json::to_string(boot_json(odd_names.path())), empty);

    test::TempDir newest_is_dir;
    test::write_journal(newest_is_dir.path(), "20240101.log",
                        {journal_line("Network", "authorized on B")});
    ASSERT_TRUE(platform::create_dirs(in_logs(newest_is_dir, "20240102.log")));
    EXPECT_EQ(json::to_string(boot_json(newest_is_dir.path())), empty);

    test::TempDir counted;
    test::write_journal(
        counted.path(), "20240101.log",
        {journal_line("Compiler", "full recompilation has been finished 7 file(s)")});
    EXPECT_EQ(
        json::to_string(boot_json(counted.path())),
        R"j({"compiled_files":7,"log_tail":["Compiler: full recompilation has been finished 7 file(s)"],"phase":"warming"})j");
}

// The follower reads what was appended since its last update, whole lines only: it ends where
// progress_of ends for the whole file, never reads an earlier byte twice, and starts over with
// a newer journal or a file that shrank.
TEST(BootPhaseFollower, ReadsOnlyWhatWasAppended) {
    test::TempDir dir;
    BootPhaseFollower f;
    EXPECT_EQ(f.update(dir.path()), BootPhase::Booting);  // no journal yet

    const std::string started = journal_line("Terminal", "started for x");
    const std::string authorized = journal_line("Network", "'1': authorized on B");
    const std::string path = test::write_journal(dir.path(), "20240101.log", {started});
    EXPECT_EQ(f.update(dir.path()), BootPhase::Booting);

    // Half a line is left for the next update.
    const std::string whole = utf16le(started) + utf16le(authorized, false);
    test::write_file_at(path, whole.substr(0, whole.size() - 6));
    EXPECT_EQ(f.update(dir.path()), BootPhase::Booting);
    test::write_file_at(path, whole);
    EXPECT_EQ(f.update(dir.path()), BootPhase::Authorized);
    EXPECT_EQ(progress_of(decode_lines(whole)).phase, BootPhase::Authorized);

    // Bytes already read are not read again: a line rewritten in place (same size) changes
    // nothing, an appended one does.
    const std::string other = journal_line("Network", "'1': no connection to B");
    std::string rewritten = utf16le(started) + utf16le(journal_line("LiveUpdate", "x"), false);
    rewritten.resize(whole.size(), '\0');
    test::write_file_at(path, rewritten);
    EXPECT_EQ(f.update(dir.path()), BootPhase::Authorized);
    test::write_file_at(path, whole + utf16le(other, false));
    EXPECT_EQ(f.update(dir.path()), BootPhase::NoConnection);

    // A shorter file is read from its start.
    test::write_file_at(path, utf16le(journal_line("LiveUpdate", "update")));
    EXPECT_EQ(f.update(dir.path()), BootPhase::Updating);
    // So is a newer journal.
    test::write_journal(dir.path(), "20240102.log", {authorized});
    EXPECT_EQ(f.update(dir.path()), BootPhase::Authorized);
}

}  // namespace
}  // namespace vg
