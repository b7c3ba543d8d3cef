// The README shows the version the service reports (the project version, core/version.h)
// wherever it quotes it: the start-up line and the GET answer.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/version.h"
#include "platform/platform.h"
#include "support/testutil.h"

namespace vg::test {
namespace {

// Every version the README quotes after `marker`: the text up to the first character that is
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
    auto text = platform::read_file(host_path(VG_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(text.has_value()) << "README.md unreadable";
    const std::string_view markers[] = {"vardlen-gate v", R"("version":")"};
    for (std::string_view marker : markers) {
        SCOPED_TRACE(marker);
        const auto found = versions_after(*text, marker);
        EXPECT_FALSE(found.empty());
        for (const std::string& v : found) EXPECT_EQ(v, kVersion);
    }
}

}  // namespace
}  // namespace vg::test
