// The README and the docs pages show the version the service reports (the project version,
// core/version.h) wherever they quote it: the start-up line and the GET answer.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/version.h"
#include "docs/doc_pages.h"

namespace vg::test {
namespace {

// Every version a page quotes after `marker`: the text up to the first character that is
// not a digit or a dot.
std::vector<std::string> versions_after(std::string_view text, std::string_view marker) {
    std::vector<std::string> out;
    for (size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + 1)) {
        size_t start = at + marker.size(), end = start;
        while (end < text.size() && (text[end] == '.' || (text[end] >= '0' && text[end] <= '9'))) {
            ++end;
        }
        out.emplace_back(text.substr(start, end - start));
    }
    return out;
}

TEST(Readme, QuotesTheProjectVersion) {
    std::vector<std::string> errors;
    const std::vector<DocPage> pages = doc_pages(&errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    const std::string_view markers[] = {"vardlen-gate v", R"("version":")"};
    for (std::string_view marker : markers) {
        SCOPED_TRACE(marker);
        size_t quoted = 0;
        for (const DocPage& page : pages) {
            for (const std::string& v : versions_after(page.text, marker)) {
                EXPECT_EQ(v, kVersion) << page.path;
                ++quoted;
            }
        }
        EXPECT_GT(quoted, 0u) << "no page quotes it";
    }
}

}  // namespace
}  // namespace vg::test
