// platform::full_path: the forms users type a directory in all come out as one spelling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace vg::platform {
namespace {

struct Case {
    std::string typed;
    std::string full;  // "" + relative part: taken against the current directory
    bool relative = false;
};

TEST(FullPath, Forms) {
    auto cwd = full_path(".");
    ASSERT_TRUE(cwd.has_value());
    ASSERT_FALSE(cwd->empty());
    ASSERT_NE(cwd->back(), path_separator()) << *cwd;
#ifdef _WIN32
    const std::vector<Case> cases = {
        {"C:\\Terms", "C:\\Terms"},
        {"C:\\Terms\\", "C:\\Terms"},
        {"C:\\Terms\\\\", "C:\\Terms"},
        {"C:/Terms/x/", "C:\\Terms\\x"},
        {"C:\\a\\\\b", "C:\\a\\b"},
        {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
        {"C:\\", "C:\\"},
        {"C:/", "C:\\"},
        {"Z:\\tmp\\终端\\", "Z:\\tmp\\终端"},
        {"terms", "terms", true},
        {"terms\\", "terms", true},
        {".\\a\\..\\terms/", "terms", true},
    };
#else
    const std::vector<Case> cases = {
        {"/srv/terms", "/srv/terms"},
        {"/srv/terms/", "/srv/terms"},
        {"/srv//terms//", "/srv/terms"},
        {"/srv/./a/../terms", "/srv/terms"},
        {"/srv/终端/", "/srv/终端"},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"terms", "terms", true},
        {"terms/", "terms", true},
        {"./a/../terms/", "terms", true},
        {"a\\b", "a\\b", true},  // a backslash is a name character here
    };
#endif
    for (const Case& c : cases) {
        const std::string want = c.relative ? *cwd + path_separator() + c.full : c.full;
        auto got = full_path(c.typed);
        ASSERT_TRUE(got.has_value()) << c.typed << ": " << os_error_text(got.error());
        EXPECT_EQ(*got, want) << c.typed;
        // Already full: unchanged.
        EXPECT_EQ(full_path(*got).value_or(""), *got) << c.typed;
    }
}

TEST(FullPath, EmptyOrNulNamesNothing) {
    for (std::string_view typed : {std::string_view(), std::string_view("a\0b", 3)}) {
        auto got = full_path(typed);
        ASSERT_FALSE(got.has_value()) << typed.size();
#ifdef _WIN32
        EXPECT_EQ(got.error().code, 123u);  // ERROR_INVALID_NAME
#else
        EXPECT_EQ(got.error().code, 22u);  // EINVAL
#endif
    }
}

}  // namespace
}  // namespace vg::platform
