// Text conversions, White_Space, trimming and lower-casing.
#include <gtest/gtest.h>

#include <clocale>
#include <set>
#include <string>

#include "platform/platform.h"

namespace vg::platform {
namespace {

// U+FFFD in UTF-8.
const std::string R = "\xEF\xBF\xBD";

TEST(Text, WellFormedRoundTrips) {
    const std::string cases[] = {
        "",
        "plain ascii",
        "终端已连接",                            // Chinese, three bytes each
        "\xF0\x9F\x98\x80 astral",               // U+1F600, four bytes
        "\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF",  // U+00E9, U+20AC, U+10FFFF
    };
    for (const std::string& s : cases) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(is_valid_utf8(s));
        EXPECT_EQ(utf8_lossy(s), s);
        EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(s)), s);
        EXPECT_EQ(utf32_to_utf8(utf8_to_utf32(s)), s);
    }
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(utf8_to_utf32("\xE4\xB8\xAD"), std::u32string{0x4E2D});
}

// One U+FFFD per maximal ill-formed subpart.
TEST(Text, IllFormedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string("a\xFF") + "b", "a" + R + "b"},
        {"\x80", R},                                  // lone continuation byte
        {"\xC0\x80", R + R},                          // overlong NUL
        {"\xE4\xB8", R},                              // truncated at the end
        {"\xE4\xB8x", R + "x"},                       // truncated before ASCII
        {"\xED\xA0\x80", R + R + R},                  // encoded surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
        {"\xF0\x9F\x98", R},                          // truncated astral
        {"\xF8\x88\x80\x80\x80", R + R + R + R + R},  // five-byte form
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_FALSE(is_valid_utf8(c.in));
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_EQ(utf32_to_utf8(utf8_to_utf32(c.in)), c.out);
        EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(c.in)), c.out);
    }
}

TEST(Text, LoneSurrogatesAndOutOfRangeCodePointsBecomeReplacementCharacters) {
    EXPECT_EQ(utf16_to_utf8(u"a\xD800"
                            u"b"),
              "a" + R + "b");
    EXPECT_EQ(utf16_to_utf8(u"\xDC00\xD800"), R + R);                 // low before high is no pair
    EXPECT_EQ(utf16_to_utf8(std::u16string{u'x', 0xD83D}), "x" + R);  // high at the end
    EXPECT_EQ(utf32_to_utf8(std::u32string{0xD800, 0x110000, 0x41}), R + R + "A");
}

TEST(Text, WhiteSpaceIsExactlyTheUnicodeSet) {
    const std::set<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                       0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                       0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                       0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        ASSERT_EQ(is_unicode_space(c), spaces.contains(c)) << std::hex << "U+" << uint32_t(c);
    }
}

TEST(Text, TrimRemovesUnicodeSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\xE3\x80\x80x\xC2\xA0", "x"},      // U+3000 ... U+00A0
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not White_Space
        {"\xFF ", "\xFF"},                   // ill-formed bytes are kept
        {" \xE4\xB8\xAD\xE6\x96\x87 ", "\xE4\xB8\xAD\xE6\x96\x87"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(trim_unicode_space(c.in), c.out);
    }
}

TEST(Text, ToLowerCoversAsciiLatinAndCyrillic) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"MetaQuotes-Demo 123", "metaquotes-demo 123"},
        {"\xC3\x80\xC3\x89\xC3\x96", "\xC3\xA0\xC3\xA9\xC3\xB6"},  // ÀÉÖ
        {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},  // ПРИ
        {"中文ABC", "中文abc"},                                    // Chinese is unchanged
    };
    const std::string locale_before = std::setlocale(LC_ALL, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_lower(c.in), c.out);
    }
    // The process-wide locale is shared by every thread; lower-casing leaves it alone.
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), locale_before);
}

}  // namespace
}  // namespace vg::platform
