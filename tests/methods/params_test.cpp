// Parameter readers of the mt5.* methods and the timeframe table.

#include "methods/params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "methods/json_fixture.h"

namespace vg {
namespace {

using test::parse_or_fail;

TEST(StrParam, AcceptsOnlyJsonStrings) {
    struct Case {
        const char* params;
        std::optional<std::string> want;  // nullopt: "缺参数 symbol"
    } cases[] = {
        {R"({"symbol":"EURUSD"})", "EURUSD"},
        {R"({"symbol":""})", ""},
        {R"({"symbol":"欧元\n"})", "欧元\n"},
        {R"({})", std::nullopt},
        {R"({"symbol":null})", std::nullopt},
        {R"({"symbol":5})", std::nullopt},
        {R"({"symbol":true})", std::nullopt},
        {R"({"symbol":["EURUSD"]})", std::nullopt},
        {R"({"symbol":{"name":"EURUSD"}})", std::nullopt},
        {R"({"Symbol":"EURUSD"})", std::nullopt},
        // Params that are not an object have no members.
        {R"(null)", std::nullopt},
        {R"(["EURUSD"])", std::nullopt},
        {R"("symbol")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        auto got = str_param(parse_or_fail(c.params), "symbol");
        if (c.want) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().code, -32602);
            EXPECT_EQ(got.error().message, "缺参数 symbol");
            EXPECT_FALSE(got.error().data.has_value());
        }
    }
    // The message names the key asked for.
    EXPECT_EQ(str_param(json::Value(), "tf").error().message, "缺参数 tf");
}

TEST(IntParam, UsesSignedIntegersAndOtherwiseTheDefault) {
    struct Case {
        const char* params;
        int64_t want;  // with default 77
    } cases[] = {
        {R"({"n":0})", 0},
        {R"({"n":25})", 25},
        {R"({"n":-1})", -1},
        {R"({"n":-9223372036854775808})", INT64_MIN},
        {R"({"n":9223372036854775807})", INT64_MAX},
        {R"({"n":9223372036854775808})", 77},
        {R"({"n":18446744073709551615})", 77},
        {R"({"n":99999999999999999999999})", 77},
        {R"({"n":25.0})", 77},
        {R"({"n":2.5e1})", 77},
        {R"({"n":25e0})", 77},
        {R"({"n":"25"})", 77},
        {R"({"n":true})", 77},
        {R"({"n":null})", 77},
        {R"({"n":[25]})", 77},
        {R"({})", 77},
        {R"([25])", 77},
        {R"(25)", 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(int_param(parse_or_fail(c.params), "n", 77), c.want);
    }
}

TEST(OptStrParam, AnyNonStringMeansNoSymbol) {
    struct Case {
        const char* params;
        std::optional<std::string> want;
    } cases[] = {
        {R"({"symbol":"EURUSD"})", "EURUSD"},
        {R"({"symbol":""})", ""},
        {R"({"symbol":5})", std::nullopt},
        {R"({"symbol":null})", std::nullopt},
        {R"({"symbol":["EURUSD"]})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(opt_str_param(parse_or_fail(c.params), "symbol"), c.want);
    }
}

TEST(BoolParam, OnlyJsonFalseGivesFalse) {
    struct Case {
        const char* params;
        bool want;
    } cases[] = {
        {R"({"enable":false})", false},
        {R"({"enable":true})", true},
        {R"({"enable":"false"})", true},
        {R"({"enable":0})", true},
        {R"({"enable":null})", true},
        {R"({})", true},
        {R"(null)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(bool_param(parse_or_fail(c.params), "enable"), c.want);
    }
}

TEST(TfConst, MapsEveryName) {
    struct Case {
        const char* name;
        uint32_t code;
    } cases[] = {
        {"M1", 1},       {"M2", 2},      {"M3", 3},       {"M4", 4},      {"M5", 5},
        {"M6", 6},       {"M10", 10},    {"M12", 12},     {"M15", 15},    {"M20", 20},
        {"M30", 30},     {"H1", 0x4001}, {"H2", 0x4002},  {"H3", 0x4003}, {"H4", 0x4004},
        {"H6", 0x4006},  {"H8", 0x4008}, {"H12", 0x400C}, {"D1", 0x4018}, {"W1", 0x8001},
        {"MN1", 0xC001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = tf_const(c.name);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.code);
    }
    EXPECT_EQ(*tf_const("MN1"), 49153u);
}

TEST(TfConst, RejectsAnyOtherTextAsReceived) {
    const char* bad[] = {"m1", "H5", "M7", "H24", "D2", "", " M1", "M1 ", "mn1", "MN", "W2", "1"};
    for (const char* name : bad) {
        SCOPED_TRACE(name);
        auto got = tf_const(name);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, -32602);
        EXPECT_EQ(got.error().message, std::string("未知周期: ") + name);
        EXPECT_FALSE(got.error().data.has_value());
    }
}

}  // namespace
}  // namespace vg
