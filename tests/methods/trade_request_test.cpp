// The trade request read from the caller's JSON: required members by action, their checking
// order, the exact rule of every member, and members that name no field.

#include "methods/trade_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "methods/json_fixture.h"

namespace vg {
namespace {

using test::parse_or_fail;

TEST(TradeRequestFromJson, RejectsTheFirstBadRequiredMember) {
    struct Case {
        const char* request;
        const char* field;  // nullptr: accepted
    } cases[] = {
        // action: a non-negative integer, always required.
        {R"({})", "action"},
        {R"(null)", "action"},
        {R"([1])", "action"},
        {R"(7)", "action"},
        {R"({"action":null})", "action"},
        {R"({"action":-1})", "action"},
        {R"({"action":1.0})", "action"},
        {R"({"action":1e0})", "action"},
        {R"({"action":"1"})", "action"},
        {R"({"action":true})", "action"},
        {R"({"action":99999999999999999999})", "action"},
        // 1 and 5: a non-empty symbol, then a positive volume.
        {R"({"action":1,"symbol":"EURUSD","volume":0.1})", nullptr},
        {R"({"action":1,"symbol":"EURUSD","volume":1})", nullptr},
        {R"({"action":5,"symbol":"EURUSD","volume":1e-2})", nullptr},
        {R"({"action":1,"volume":0.1})", "symbol"},
        {R"({"action":1,"symbol":"","volume":0.1})", "symbol"},
        {R"({"action":1,"symbol":"","volume":0})", "symbol"},
        {R"({"action":1,"symbol":5,"volume":0.1})", "symbol"},
        {R"({"action":1,"symbol":"EURUSD"})", "volume"},
        {R"({"action":1,"symbol":"EURUSD","volume":0})", "volume"},
        {R"({"action":1,"symbol":"EURUSD","volume":-1})", "volume"},
        {R"({"action":1,"symbol":"EURUSD","volume":-0.0})", "volume"},
        {R"({"action":1,"symbol":"EURUSD","volume":"0.1"})", "volume"},
        {R"({"action":1,"symbol":"EURUSD","volume":null})", "volume"},
        {R"({"action":5,"symbol":"EURUSD","volume":0})", "volume"},
        // action is 32 bits wide: a wider value is refused, never cut to its low bits.
        {R"({"action":4294967297,"symbol":"EURUSD","volume":0.1})", "action"},
        {R"({"action":4294967296})", "action"},
        {R"({"action":18446744073709551615})", "action"},
        {R"({"action":4294967295})", nullptr},
        // 6: a non-empty symbol, then a non-negative position.
        {R"({"action":6,"symbol":"EURUSD","position":0})", nullptr},
        {R"({"action":6,"symbol":"EURUSD","position":123})", nullptr},
        {R"({"action":6,"position":123})", "symbol"},
        {R"({"action":6,"symbol":"EURUSD"})", "position"},
        {R"({"action":6,"symbol":"EURUSD","position":-1})", "position"},
        {R"({"action":6,"symbol":"EURUSD","position":1.5})", "position"},
        {R"({"action":6,"symbol":"EURUSD","position":"123"})", "position"},
        // 7 and 8: a non-negative order.
        {R"({"action":7,"order":0})", nullptr},
        {R"({"action":8,"order":55})", nullptr},
        {R"({"action":7})", "order"},
        {R"({"action":8,"order":-2})", "order"},
        {R"({"action":8,"order":2.0})", "order"},
        // Every other action needs nothing else.
        {R"({"action":0})", nullptr},
        {R"({"action":2})", nullptr},
        {R"({"action":3})", nullptr},
        {R"({"action":4})", nullptr},
        {R"({"action":9})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto got = trade_request_from_json(parse_or_fail(c.request));
        if (c.field == nullptr) {
            EXPECT_TRUE(got.has_value()) << got.error().message;
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, -32602);
        EXPECT_EQ(got.error().message,
                  std::string("order_send 缺少必需字段 ") + c.field + "（或值非法）");
        EXPECT_FALSE(got.error().data.has_value());
    }
}

TEST(TradeRequestFromJson, MinimalMarketRequestLeavesEverythingElseZero) {
    auto got =
        trade_request_from_json(parse_or_fail(R"({"action":1,"symbol":"EURUSD","volume":0.1})"));
    ASSERT_TRUE(got.has_value());
    TradeRequest want;
    want.action = 1;
    want.symbol = "EURUSD";
    want.volume = 0.1;
    const TradeRequest& r = *got;
    EXPECT_EQ(r.action, want.action);
    EXPECT_EQ(r.symbol, want.symbol);
    EXPECT_EQ(r.volume, want.volume);
    EXPECT_EQ(r.magic, 0);
    EXPECT_EQ(r.order, 0);
    EXPECT_EQ(r.price, 0.0);
    EXPECT_EQ(r.stoplimit, 0.0);
    EXPECT_EQ(r.sl, 0.0);
    EXPECT_EQ(r.tp, 0.0);
    EXPECT_EQ(r.deviation, 0u);
    EXPECT_EQ(r.type, 0u);
    EXPECT_EQ(r.type_filling, 0u);
    EXPECT_EQ(r.type_time, 0u);
    EXPECT_EQ(r.expiration, 0);
    EXPECT_EQ(r.comment, "");
    EXPECT_EQ(r.position, 0);
    EXPECT_EQ(r.position_by, 0);
}

// Past the required members, every member present and not null must fit its field exactly; the
// first one in reading order (symbol, magic, order, volume, ... position_by) that does not is
// named, then the first member (by key) that names no field.
TEST(TradeRequestFromJson, RefusesAMemberItsFieldCannotTake) {
    struct Case {
        const char* members;  // after {"action":1,"symbol":"EURUSD","volume":0.1
        const char* field;    // nullptr: accepted
    } cases[] = {
        // Unsigned 32-bit fields: a JSON integer without minus sign below 2^32.
        {R"("type":1)", nullptr},
        {R"("type":4294967295)", nullptr},
        {R"("type":"sell")", "type"},
        {R"("type":1.0)", "type"},
        {R"("type":1e0)", "type"},
        {R"("type":4294967296)", "type"},
        {R"("type":4294967298)", "type"},
        {R"("type":-1)", "type"},
        {R"("type":true)", "type"},
        {R"("type":[1])", "type"},
        {R"("type_filling":18446744073709551615)", "type_filling"},
        {R"("type_time":2.0)", "type_time"},
        // Unsigned 64-bit: deviation.
        {R"("deviation":18446744073709551615)", nullptr},
        {R"("deviation":-5)", "deviation"},
        {R"("deviation":10.5)", "deviation"},
        // Signed 64-bit fields.
        {R"("magic":-5)", nullptr},
        {R"("magic":-9223372036854775808)", nullptr},
        {R"("magic":9223372036854775807)", nullptr},
        {R"("magic":9223372036854775808)", "magic"},
        {R"("magic":-9223372036854775809)", "magic"},
        {R"("magic":"5")", "magic"},
        {R"("expiration":1.7e9)", "expiration"},
        {R"("order":9223372036854775808)", "order"},
        {R"("position":-9)", nullptr},
        {R"("position_by":18446744073709551615)", "position_by"},
        // Numbers: any JSON number, an integer included, never text.
        {R"("sl":1,"tp":1e2,"price":1.1,"stoplimit":-0.5)", nullptr},
        {R"("sl":"1.0850")", "sl"},
        {R"("tp":false)", "tp"},
        {R"("price":{})", "price"},
        {R"("stoplimit":"1.2")", "stoplimit"},
        // Texts: a JSON string only.
        {R"("comment":"止损 \"x\"")", nullptr},
        {R"("comment":"")", nullptr},
        {R"("comment":42)", "comment"},
        // Null is absent.
        {R"("sl":null,"type":null,"comment":null,"magic":null,"position_by":null)", nullptr},
        // The first bad member in reading order, whatever the key order.
        {R"("type":"sell","sl":"1.0850")", "sl"},
        {R"("comment":1,"magic":1.5)", "magic"},
        // Members that name no field, after every field's rule; the first by key.
        {R"("stoploss":1.085)", "stoploss"},
        {R"("stoploss":null)", "stoploss"},
        {R"("Type":1)", "Type"},
        {R"("tp_":1,"sl_":1)", "sl_"},
        {R"("stoploss":1.085,"type":"sell")", "type"},
    };
    for (const Case& c : cases) {
        std::string text =
            std::string(R"({"action":1,"symbol":"EURUSD","volume":0.1,)") + c.members + "}";
        SCOPED_TRACE(text);
        auto got = trade_request_from_json(parse_or_fail(text));
        if (c.field == nullptr) {
            EXPECT_TRUE(got.has_value()) << got.error().message;
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, -32602);
        EXPECT_EQ(got.error().message,
                  std::string("order_send 缺少必需字段 ") + c.field + "（或值非法）");
    }
}

TEST(TradeRequestFromJson, OtherActionsJudgeTheirMembersToo) {
    struct Case {
        const char* request;
        const char* field;
    } cases[] = {
        {R"({"action":2,"symbol":7})", "symbol"},
        {R"({"action":8,"order":1,"symbol":["XAUUSD"]})", "symbol"},
        {R"({"action":6,"symbol":"EURUSD","position":9223372036854775808})", "position"},
        {R"({"action":7,"order":18446744073709551615})", "order"},
        {R"({"action":3,"volume":"1"})", "volume"},
        {R"({"action":0,"request_id":1})", "request_id"},
        {R"({"action":2,"symbol":null})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto got = trade_request_from_json(parse_or_fail(c.request));
        if (c.field == nullptr) {
            EXPECT_TRUE(got.has_value()) << got.error().message;
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message,
                  std::string("order_send 缺少必需字段 ") + c.field + "（或值非法）");
    }
}

TEST(TradeRequestFromJson, ReadsEveryMemberByItsRule) {
    auto got = trade_request_from_json(parse_or_fail(R"({
        "action": 1, "symbol": "EURUSD", "volume": 2,
        "magic": -5, "order": 9223372036854775807, "price": 1.1, "stoplimit": 1.2,
        "sl": 1, "tp": 1e2, "deviation": 18446744073709551615, "type": 4294967295,
        "type_filling": 2, "type_time": 3, "expiration": 1700000000, "comment": "止损 \"x\"",
        "position": -9, "position_by": 77
    })"));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const TradeRequest& r = *got;
    EXPECT_EQ(r.action, 1u);
    EXPECT_EQ(r.symbol, "EURUSD");
    EXPECT_EQ(r.volume, 2.0);  // integer converted to a double
    EXPECT_EQ(r.magic, -5);
    EXPECT_EQ(r.order, 9223372036854775807);
    EXPECT_EQ(r.price, 1.1);
    EXPECT_EQ(r.stoplimit, 1.2);
    EXPECT_EQ(r.sl, 1.0);
    EXPECT_EQ(r.tp, 100.0);
    EXPECT_EQ(r.deviation, 18446744073709551615ull);
    EXPECT_EQ(r.type, 4294967295u);
    EXPECT_EQ(r.type_filling, 2u);
    EXPECT_EQ(r.type_time, 3u);
    EXPECT_EQ(r.expiration, 1700000000);
    EXPECT_EQ(r.comment, "止损 \"x\"");
    EXPECT_EQ(r.position, -9);
    EXPECT_EQ(r.position_by, 77);
}

TEST(TradeRequestFromJson, SymbolOfOtherActionsIsAnyStringOrEmpty) {
    struct Case {
        const char* request;
        const char* symbol;
    } cases[] = {
        {R"({"action":2})", ""},
        {R"({"action":2,"symbol":""})", ""},
        {R"({"action":2,"symbol":"GBPUSD"})", "GBPUSD"},
        {R"({"action":8,"order":1,"symbol":"XAUUSD"})", "XAUUSD"},
        {R"({"action":6,"symbol":"USDJPY","position":3})", "USDJPY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto got = trade_request_from_json(parse_or_fail(c.request));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->symbol, c.symbol);
    }
}

}  // namespace
}  // namespace vg
