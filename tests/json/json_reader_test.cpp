#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/json.h"

namespace vg::json {
namespace {

struct BadCase {
    std::string text;
    const char* description;
    size_t line;
    size_t column;
};

TEST(JsonReader, MalformedBodiesNameTheFaultAndWhereReadingStopped) {
    const std::string kControl = "control character (\\u0000-\\u001F) found while parsing a string";
    const BadCase cases[] = {
        // End of input.
        {"", "EOF while parsing a value", 1, 0},
        {"   \n  ", "EOF while parsing a value", 2, 2},
        {"tru", "EOF while parsing a value", 1, 3},
        {"-", "EOF while parsing a value", 1, 1},
        {"1.", "EOF while parsing a value", 1, 2},
        {"1e+", "EOF while parsing a value", 1, 3},
        {"[1,", "EOF while parsing a value", 1, 3},
        {"{\"a\":", "EOF while parsing a value", 1, 5},
        {"{\"a\":1,", "EOF while parsing a value", 1, 7},
        {"[", "EOF while parsing a list", 1, 1},
        {"[1 ", "EOF while parsing a list", 1, 3},
        {"{", "EOF while parsing an object", 1, 1},
        {"{\"a\"", "EOF while parsing an object", 1, 4},
        {"{\"a\":1", "EOF while parsing an object", 1, 6},
        {"\"abc", "EOF while parsing a string", 1, 4},
        {"\"ab\\", "EOF while parsing a string", 1, 4},
        {"\"\\u12", "EOF while parsing a string", 1, 5},
        {"\"\\u12\"", "EOF while parsing a string", 1, 6},
        {"\"\\uD800", "EOF while parsing a string", 1, 7},
        {"\"\\uD800\\", "EOF while parsing a string", 1, 8},
        // A byte that cannot be there.
        {"\xEF\xBB\xBF{}", "expected value", 1, 1},
        {"[,1]", "expected value", 1, 2},
        {"{\"a\":}", "expected value", 1, 6},
        {"'a'", "expected value", 1, 1},
        {"\f1", "expected value", 1, 1},
        {"trux", "expected ident", 1, 4},
        {"nul1", "expected ident", 1, 4},
        {"[1 2]", "expected `,` or `]`", 1, 4},
        {"[1x]", "expected `,` or `]`", 1, 3},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        {"{\"a\":1]", "expected `,` or `}`", 1, 7},
        {"{\"a\" 1}", "expected `:`", 1, 6},
        {"{1:2}", "key must be a string", 1, 2},
        {"{,}", "key must be a string", 1, 2},
        {"{\"a\":1,2:3}", "key must be a string", 1, 8},
        {"1 2", "trailing characters", 1, 3},
        {"{}x", "trailing characters", 1, 3},
        {"[]]", "trailing characters", 1, 3},
        {"[1,]", "trailing comma", 1, 4},
        {"[1,\n  2,]", "trailing comma", 2, 5},
        {"{\"a\":1,}", "trailing comma", 1, 8},
        {"{\"a\":1, }", "trailing comma", 1, 9},
        // Strings.
        {"\"a\x01\"", kControl.c_str(), 1, 3},
        {std::string("\"\0\"", 3), kControl.c_str(), 1, 2},
        {"\"a\tb\"", kControl.c_str(), 1, 3},
        {"\"a\nb\"", kControl.c_str(), 2, 0},  // the newline itself is the byte read
        {"\"\\x\"", "invalid escape", 1, 3},
        {"\"\\u12G4\"", "invalid escape", 1, 6},
        {"\"\\uD800x\"", "lone leading surrogate in hex escape", 1, 8},
        {"\"\\uD800\"", "lone leading surrogate in hex escape", 1, 8},
        {"\"\\uD800\\n\"", "lone leading surrogate in hex escape", 1, 9},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
        {"\"\\uD800\\u0041\"", "invalid unicode code point", 1, 13},
        {"\"\\uD800\\uD800\"", "invalid unicode code point", 1, 13},
        {"[\"\xFF\"]", "invalid unicode code point", 1, 4},  // after the closing quote
        {"\"\xFF\x01\"", kControl.c_str(), 1, 3},            // a fault inside comes first
        // Numbers.
        {"01", "invalid number", 1, 2},
        {"-01", "invalid number", 1, 3},
        {"-x", "invalid number", 1, 2},
        {"-.5", "invalid number", 1, 2},
        {"1.x", "invalid number", 1, 3},
        {"1.e5", "invalid number", 1, 3},
        {"1ex", "invalid number", 1, 3},
        {"[1e+]", "invalid number", 1, 5},
        {"1e400", "number out of range", 1, 5},
        {"[-1.8e308]", "number out of range", 1, 9},
        {"[1" + std::string(400, '0') + "]", "number out of range", 1, 402},
        {"0.4e0066999999999999999999999999999", "number out of range", 1, 35},
        // Nesting.
        {std::string(129, '['), "recursion limit exceeded", 1, 129},
        {std::string(128, '[') + "{", "recursion limit exceeded", 1, 129},
        {std::string(100000, '['), "recursion limit exceeded", 1, 129},
    };
    for (const BadCase& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r.has_value()) << "input: " << c.text;
        EXPECT_EQ(r.error().description, c.description) << "input: " << c.text;
        EXPECT_EQ(r.error().line, c.line) << "input: " << c.text;
        EXPECT_EQ(r.error().column, c.column) << "input: " << c.text;
    }
}

TEST(JsonReader, ErrorTextCarriesThePosition) {
    auto r = parse("{\"a\":\n  tx}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "expected ident at line 2 column 4");
}

TEST(JsonReader, IntegersKeepTheirKind) {
    struct Case {
        const char* text;
        Value expected;
        Value::Kind kind;
    };
    const Case cases[] = {
        {"0", Value(int64_t{0}), Value::Kind::Int},
        {"-0", Value(int64_t{0}), Value::Kind::Int},
        {"42", Value(int64_t{42}), Value::Kind::Int},
        {"-42", Value(int64_t{-42}), Value::Kind::Int},
        {"9223372036854775807", Value(INT64_MAX), Value::Kind::Int},
        {"-9223372036854775808", Value(INT64_MIN), Value::Kind::Int},
        {"9223372036854775808", Value(uint64_t{1} << 63), Value::Kind::UInt},
        {"18446744073709551615", Value(UINT64_MAX), Value::Kind::UInt},
        {"18446744073709551616", Value(18446744073709551616.0), Value::Kind::Double},
        {"-9223372036854775809", Value(-9223372036854775809.0), Value::Kind::Double},
        {"100000000000000000000000", Value(1e23), Value::Kind::Double},
        {"1.0", Value(1.0), Value::Kind::Double},
        {"1e2", Value(100.0), Value::Kind::Double},
        {"1E-2", Value(0.01), Value::Kind::Double},
        {"-1.5e+3", Value(-1500.0), Value::Kind::Double},
        {"0.1", Value(0.1), Value::Kind::Double},
        {"2.2250738585072014e-308", Value(2.2250738585072014e-308), Value::Kind::Double},
        {"1.7976931348623157e308", Value(1.7976931348623157e308), Value::Kind::Double},
        {"4.9e-324", Value(4.9e-324), Value::Kind::Double},
        {"123e-10000000", Value(0.0), Value::Kind::Double},
        {"0e999999999", Value(0.0), Value::Kind::Double},
    };
    for (const Case& c : cases) {
        auto r = parse(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(r->kind(), c.kind) << c.text;
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(JsonReader, NegativeZeroAndUnderflowKeepTheSign) {
    for (const char* text : {"-0.0", "-0e5", "-1e-400"}) {
        auto r = parse(text);
        ASSERT_TRUE(r.has_value()) << text;
        ASSERT_TRUE(r->is_double()) << text;
        EXPECT_EQ(r->as_double(), 0.0) << text;
        EXPECT_TRUE(std::signbit(r->as_double())) << text;
    }
}

TEST(JsonReader, ReadsNestedValues) {
    auto r = parse(" \t\r\n{\"b\" : [true, false, null, \"x\", {}], \"a\":{\"c\":[]}}\n ");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    Value expected = Object{
        {"a", Object{{"c", Array{}}}},
        {"b", Array{true, false, nullptr, "x", Object{}}},
    };
    EXPECT_EQ(*r, expected);
}

TEST(JsonReader, RepeatedMemberKeepsTheLastValue) {
    auto r = parse("{\"b\":1,\"a\":2,\"b\":[3]}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Value(Object{{"a", 2}, {"b", Array{3}}}));
}

TEST(JsonReader, AcceptsNestingUpToTheLimit) {
    std::string text =
        std::string(kMaxDepth - 1, '[') + "{\"k\":" + "1" + "}" + std::string(kMaxDepth - 1, ']');
    auto r = parse(text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const Value* v = &*r;
    for (int i = 0; i < kMaxDepth - 1; ++i) v = &v->as_array().at(0);
    EXPECT_EQ(*v, Value(Object{{"k", 1}}));
}

TEST(JsonReader, StringEscapesAndUtf8) {
    struct Case {
        const char* text;
        std::string expected;
    };
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0000")", std::string("\0", 1)},
        {R"("\u00e9\u4E2D")", "\xC3\xA9\xE4\xB8\xAD"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {"\"\xE4\xB8\xAD\xE6\x96\x87\x7F\"", "\xE4\xB8\xAD\xE6\x96\x87\x7F"},
        {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
        {"\"\xEF\xBF\xBF\"", "\xEF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        auto r = parse(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(r->as_string(), c.expected) << c.text;
    }
}

TEST(JsonReader, RejectsMalformedUtf8InStrings) {
    const char* cases[] = {
        "\"\x80\"",              // lone continuation byte
        "\"\xC0\xAF\"",          // overlong '/'
        "\"\xC3\"",              // truncated before the quote
        "\"\xE0\x80\xAF\"",      // overlong three-byte form
        "\"\xED\xA0\x80\"",      // encoded surrogate U+D800
        "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
        "\"\xF8\x88\x80\x80\x80\"",
        "{\"\xFE\":1}",  // in a member name too
    };
    for (const char* text : cases) {
        auto r = parse(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().description, "invalid unicode code point") << text;
    }
}

TEST(JsonValue, MemberAccess) {
    Value v;
    v["b"] = 1;
    v["a"]["x"] = "y";
    v["b"] = 2;  // replaces
    EXPECT_EQ(v, Value(Object{{"a", Object{{"x", "y"}}}, {"b", 2}}));
    ASSERT_NE(v.find("b"), nullptr);
    EXPECT_EQ(*v.find("b"), Value(2));
    EXPECT_EQ(v.find("c"), nullptr);
    EXPECT_EQ(Value(Array{1}).find("b"), nullptr);
}

TEST(JsonValue, NumbersCompareBySameTextNotByKind) {
    EXPECT_EQ(Value(int64_t{5}), Value(uint64_t{5}));
    EXPECT_EQ(Value(uint64_t{5}), Value(int64_t{5}));
    EXPECT_NE(Value(int64_t{-1}), Value(UINT64_MAX));
    EXPECT_NE(Value(int64_t{1}), Value(1.0));
    EXPECT_EQ(Value(Array{Value(uint64_t{7})}), Value(Array{Value(7)}));
    EXPECT_EQ(Value(UINT64_MAX).to_double(), 18446744073709551615.0);
    EXPECT_EQ(Value(-3).to_double(), -3.0);
}

}  // namespace
}  // namespace vg::json
