// The public JSONTestSuite parsing corpus: y_ files must be accepted, n_ files rejected, and i_
// files (implementation-defined) must simply come back either way.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "platform/platform.h"
#include "support/testutil.h"

namespace vg::json {
namespace {

TEST(JsonTestSuite, ParsingCorpus) {
    const std::string dir = platform::path_join(
        platform::path_join(test::shared_dir(), "jsontestsuite"), "test_parsing");
    auto entries = platform::list_dir(dir);
    if (!entries.has_value()) GTEST_SKIP() << "JSON test suite not found at " << dir;
    int seen = 0;
    for (const platform::DirEntry& e : *entries) {
        if (e.is_dir || !e.name.ends_with(".json")) continue;
        auto text = platform::read_file(platform::path_join(dir, e.name));
        ASSERT_TRUE(text.has_value()) << e.name;
        auto r = parse(*text);
        if (e.name.starts_with("y_")) {
            EXPECT_TRUE(r.has_value()) << e.name << ": " << r.error().to_string();
        } else if (e.name.starts_with("n_")) {
            EXPECT_FALSE(r.has_value()) << e.name;
        }
        ++seen;
    }
    EXPECT_GT(seen, 0) << "no .json files in " << dir;
}

}  // namespace
}  // namespace vg::json
