// docs/operator-messages.md lists every text of the message catalogue in both languages, one
// table row per entry, in catalogue order. A missing or stale row is printed as it should read.
#include <gtest/gtest.h>

#include <string>

#include "core/messages.h"
#include "docs/doc_pages.h"

namespace vg {
namespace {

// A text as a code span in a table cell: "|" escaped, as GitHub's tables want it.
std::string cell(std::string_view text) {
    std::string out = "`";
    for (char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out + "`";
}

std::string row(const Message& m) {
    return "| `" + std::string(m.name) + "` | " + cell(m.zh) + " | " + cell(m.en) + " |";
}

TEST(MessagesDoc, EveryCatalogueEntryHasItsRow) {
    std::string page;
    ASSERT_TRUE(test::read_source_file("docs/operator-messages.md", page));
    std::string missing;
    size_t at = 0;
    for (const Message* m : msg::all) {
        EXPECT_EQ(m->zh.find('`'), std::string_view::npos) << m->name;
        EXPECT_EQ(m->en.find('`'), std::string_view::npos) << m->name;
        const std::string want = row(*m) + "\n";
        const size_t found = page.find(want, at);
        if (found == std::string::npos) {
            missing += want;
        } else {
            at = found + want.size();
        }
    }
    EXPECT_EQ(missing, "") << "rows missing, stale or out of catalogue order in "
                              "docs/operator-messages.md (paste them in order):\n"
                           << missing;
}

}  // namespace
}  // namespace vg
