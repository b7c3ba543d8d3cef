#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "json/json.h"

namespace vg::json {
namespace {

TEST(JsonWriter, ObjectMembersInAscendingByteOrder) {
    Value v;
    v["zeta"] = 1;
    v["Alpha"] = 2;
    v["alpha"] = 3;
    v["\xE4\xB8\xAD"] = 4;  // bytes above 0x7F sort after ASCII
    v["a"] = Object{{"y", nullptr}, {"x", Array{}}};
    v[""] = true;
    EXPECT_EQ(to_string(v),
              "{\"\":true,\"Alpha\":2,\"a\":{\"x\":[],\"y\":null},\"alpha\":3,\"zeta\":1,"
              "\"\xE4\xB8\xAD\":4}");
}

TEST(JsonWriter, CompactScalarsAndContainers) {
    Value v = Array{nullptr, true, false, "", Array{}, Object{}, Array{Array{1}, -2}};
    EXPECT_EQ(to_string(v), "[null,true,false,\"\",[],{},[[1],-2]]");
}

TEST(JsonWriter, DoubleForms) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {1e6, "1000000.0"},
        {1.23456, "1.23456"},
        {0.000123, "0.000123"},
        {1.1035, "1.1035"},
        {123456.789, "123456.789"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e20, "100000000000000000000.0"},
        {1.2345678901234568e20, "123456789012345680000.0"},
        {9.999999999999999e20, "999999999999999900000.0"},
        {1e21, "1e+21"},
        {1.5e21, "1.5e+21"},
        // 22 digits either way: plain notation is as short, yet the form is the exponent one.
        {1.2345678901234567e21, "1.2345678901234568e+21"},
        {0.001, "0.001"},
        {1.08543, "1.08543"},
        {1e-7, "0.0000001"},
        {1.5e-7, "0.00000015"},
        {9.9e-8, "9.9e-8"},
        {1e300, "1e+300"},
        {-1e300, "-1e+300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        std::string out;
        write_double(out, c.value);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(to_string(Value(c.value)), c.text);
    }
}

TEST(JsonWriter, IntegersKeepTheirSignedness) {
    EXPECT_EQ(to_string(Value(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(to_string(Value(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(to_string(Value(INT64_MAX)), "9223372036854775807");
    EXPECT_EQ(to_string(Value(-1)), "-1");
    EXPECT_EQ(to_string(Value(0u)), "0");
    std::string out = "x";
    write_int(out, -7);
    write_uint(out, 7);
    EXPECT_EQ(out, "x-77");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x0B\x1F", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
        {"\x7F", "\"\x7F\""},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"x\n", "\"x\\n\""},
    };
    for (const Case& c : cases) {
        std::string out;
        write_string(out, c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(to_string(Value(Object{{c.in, c.in}})), "{" + c.out + ":" + c.out + "}");
    }
}

TEST(JsonWriter, FragmentIsCopiedVerbatim) {
    Value v;
    v["rates"] = Fragment{"[{\"b\":1},{\"a\":2.0}]"};
    v["n"] = 2;
    EXPECT_EQ(to_string(v), "{\"n\":2,\"rates\":[{\"b\":1},{\"a\":2.0}]}");
    EXPECT_EQ(to_string(Value(Array{Fragment{"null"}, Fragment{"\"x\""}})), "[null,\"x\"]");
}

TEST(JsonWriter, AppendsToExistingText) {
    std::string out = "[";
    write(out, Value("a"));
    out += ",";
    write_string(out, "b");
    EXPECT_EQ(out, "[\"a\",\"b\"");
}

TEST(JsonRoundTrip, WrittenValuesReadBackEqual) {
    Value v = Object{
        {"ints", Array{0, -1, INT64_MIN, INT64_MAX, UINT64_MAX}},
        {"doubles", Array{0.0, 1.0, -2.5, 0.1, 1e21, 1e-7, 9.9e-8, 5e-324, 1.7976931348623157e308,
                          123456789012345680000.0}},
        {"texts", Array{"", "\"\\\b\f\n\r\t", std::string("\0\x1f\x7f", 3),
                        "\xE4\xB8\xAD\xE2\x80\xA8\xF0\x9F\x98\x80"}},
        {"nested", Object{{"b", Array{true, false, nullptr}}, {"a", Object{}}}},
    };
    std::string text = to_string(v);
    auto r = parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, v);
    EXPECT_EQ(to_string(*r), text);
}

// Doubles of every magnitude, from random bit patterns: the written text reads back to the same
// 64-bit value and stays a double.
TEST(JsonRoundTrip, DoublesReadBackBitForBit) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 200000; ++i) {
        double d = std::bit_cast<double>(rng());
        if (!std::isfinite(d)) continue;
        std::string text;
        write_double(text, d);
        auto r = parse(text);
        ASSERT_TRUE(r.has_value()) << text;
        ASSERT_TRUE(r->is_double()) << text;
        ASSERT_EQ(std::bit_cast<uint64_t>(r->as_double()), std::bit_cast<uint64_t>(d)) << text;
    }
}

}  // namespace
}  // namespace vg::json
