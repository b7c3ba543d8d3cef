// A start's journal read as it grows, and the login refusals read from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/journal_fixture.h"
#include "support/testutil.h"
#include "termlog/termlog.h"

namespace vg {
namespace {

using test::journal_line;
using test::utf16le;

std::vector<std::string> messages(const std::vector<TermLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.message);
    return out;
}

void append(const std::string& path, std::string_view bytes) {
    std::string all = test::read_or_missing(path);
    test::write_file_at(path, all + std::string(bytes));
}

TEST(JournalLinesSince, OnlyCompleteLinesWrittenAfterTheMark) {
    test::TempDir dir;
    const std::string path =
        test::write_journal(dir.path(), "20240101.log", {journal_line("Network", "old start")});
    JournalMark mark = journal_mark(dir.path());
    EXPECT_EQ(mark.path,
              platform::path_join(platform::path_join(dir.path(), "logs"), "20240101.log"));
    EXPECT_TRUE(journal_lines_since(dir.path(), mark).empty());

    // A line still being written waits for its end.
    const std::string line = utf16le(journal_line("Network", "this start"), false);
    append(path, line.substr(0, line.size() - 4));
    EXPECT_TRUE(journal_lines_since(dir.path(), mark).empty());
    append(path, line.substr(line.size() - 4));
    EXPECT_EQ(messages(journal_lines_since(dir.path(), mark)),
              std::vector<std::string>{"this start"});
    EXPECT_TRUE(journal_lines_since(dir.path(), mark).empty());

    // A newer journal (the next day) is read from its beginning.
    test::write_journal(dir.path(), "20240102.log", {journal_line("Network", "next day")});
    EXPECT_EQ(messages(journal_lines_since(dir.path(), mark)),
              std::vector<std::string>{"next day"});
}

TEST(JournalLinesSince, AFirstStartHasNoJournalYet) {
    test::TempDir dir;
    JournalMark mark = journal_mark(dir.path());
    EXPECT_TRUE(mark.path.empty());
    EXPECT_TRUE(journal_lines_since(dir.path(), mark).empty());
    test::write_journal(dir.path(), "20240101.log",
                        {journal_line("Terminal", "started"), journal_line("Network", "first")});
    EXPECT_EQ(messages(journal_lines_since(dir.path(), mark)),
              (std::vector<std::string>{"started", "first"}));
}

TEST(LoginRefusalWatch, RefusalsAndTheGraceOfANoConnection) {
    const std::string failed =
        "'51234567': authorization on VardlenSim-Demo failed (Invalid account)";
    const std::string no_conn = "'51234567': no connection to Nowhere";
    const std::string authorized =
        "'51234567': authorized on VardlenSim-Demo through Access Point EU 1 (ping: 2.31 ms)";
    constexpr uint64_t kGrace = LoginRefusalWatch::kNoConnectionGraceMs;
    struct Feed {
        std::vector<TermLine> lines;
        uint64_t at_ms;
        std::optional<std::string> want;
    };
    struct Case {
        const char* name;
        std::vector<Feed> feeds;
    } cases[] = {
        {"authorization failure at once", {{{{2, "Network", failed}}, 3, failed}}},
        {"failure among other lines",
         {{{{0, "Terminal", "started for X"}, {2, "Network", failed}, {0, "Network", authorized}},
           0,
           failed}}},
        {"another source is not the network", {{{{2, "Terminal", failed}}, 0, std::nullopt}}},
        {"authorized: no refusal",
         {{{{0, "Network", authorized}}, 0, std::nullopt}, {{}, 10 * kGrace, std::nullopt}}},
        {"no connection waits out its grace",
         {{{{2, "Network", no_conn}}, 1000, std::nullopt},
          {{}, 1000 + kGrace - 1, std::nullopt},
          {{}, 1000 + kGrace, no_conn}}},
        {"no connection answered by an authorization",
         {{{{2, "Network", no_conn}}, 0, std::nullopt},
          {{{0, "Network", authorized}}, 5000, std::nullopt},
          {{}, 5 * kGrace, std::nullopt}}},
        {"no connection then a failure",
         {{{{2, "Network", no_conn}}, 0, std::nullopt}, {{{2, "Network", failed}}, 1, failed}}},
        {"a refusal stays",
         {{{{2, "Network", failed}}, 0, failed}, {{{0, "Network", authorized}}, 1, failed}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginRefusalWatch watch;
        for (const Feed& f : c.feeds) {
            SCOPED_TRACE(f.at_ms);
            EXPECT_EQ(watch.see(f.lines, f.at_ms), f.want);
        }
    }
}

}  // namespace
}  // namespace vg
