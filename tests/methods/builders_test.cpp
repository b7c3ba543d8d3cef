// Result objects: member sets, written order, value conversions, and the direct list writers
// against the general writer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "methods/json_fixture.h"
#include "methods/record_json.h"

namespace vg {
namespace {

using test::keys_of;
using Keys = std::vector<std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Builders, EmitExactlyTheirMembersInAscendingOrder) {
    struct Case {
        const char* name;
        json::Value obj;
        Keys keys;
    } cases[] = {
        {"account",
         account_json(AccountInfo{}),
         {"balance", "company", "currency", "currency_digits", "equity", "fifo_close", "leverage",
          "limit_orders", "login", "margin", "margin_free", "margin_level", "margin_mode", "name",
          "profit", "server", "trade_allowed", "trade_expert", "trade_mode"}},
        {"terminal",
         terminal_json(TerminalInfo{}),
         {"build", "commondata_path", "company", "connected", "data_path", "dlls_allowed",
          "language", "maxbars", "name", "path", "ping_last", "retransmission", "trade_allowed",
          "tradeapi_disabled"}},
        {"symbol",
         symbol_json(SymbolInfo{}),
         {"ask", "bid", "currency_base", "currency_margin", "currency_profit", "description",
          "digits", "point", "symbol", "trade_contract_size", "trade_fill_flags", "trade_tick_size",
          "trade_tick_value", "visible", "volume_max", "volume_min", "volume_step"}},
        {"tick",
         tick_json(Tick{}),
         {"ask", "bid", "flags", "last", "time", "time_msc", "volume", "volume_real"}},
        {"rate",
         rate_json(Rate{}),
         {"close", "high", "low", "open", "real_volume", "spread", "tick_volume", "time"}},
        {"order",
         order_json(TradeOrder{}),
         {"comment", "magic", "price_current", "price_open", "sl", "state", "symbol", "ticket",
          "time_setup", "tp", "type", "type_filling", "volume_current", "volume_initial"}},
        {"position",
         position_json(TradePosition{}),
         {"magic", "price_current", "price_open", "profit", "sl", "swap", "symbol", "ticket",
          "time", "tp", "type", "volume"}},
        {"deal",
         deal_json(TradeDeal{}),
         {"comment", "commission", "entry", "fee", "magic", "order", "position_id", "price",
          "profit", "swap", "symbol", "ticket", "time", "time_msc", "type", "volume"}},
        {"send result",
         send_result_json(OrderSendResult{}),
         {"ask", "bid", "comment", "deal", "order", "price", "request_id", "retcode",
          "retcode_external", "volume"}},
        {"check result",
         check_result_json(OrderCheckResult{}),
         {"balance", "comment", "equity", "margin", "margin_free", "margin_level", "profit",
          "retcode"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.obj.is_object());
        EXPECT_EQ(keys_of(c.obj), c.keys);
        // The written text follows the same order.
        std::string text = json::to_string(c.obj);
        size_t at = 0;
        for (const std::string& k : c.keys) {
            size_t found = text.find("\"" + k + "\":", at);
            ASSERT_NE(found, std::string::npos) << k << " in " << text;
            at = found + k.size();
        }
    }
}

TEST(Builders, ConvertValuesByKind) {
    Rate r;
    r.time = -5;
    r.open = 1.5;
    r.high = kInf;
    r.low = -kInf;
    r.close = kNaN;
    r.tick_volume = 18446744073709551615ull;
    r.spread = -1;
    r.real_volume = 9223372036854775808ull;
    EXPECT_EQ(json::to_string(rate_json(r)), R"({"close":null,"high":null,"low":null,"open":1.5,)"
                                             R"("real_volume":9223372036854775808,"spread":-1,)"
                                             R"("tick_volume":18446744073709551615,"time":-5})");

    // 32-bit unsigned wire fields are widened, never read back as negative.
    TradeOrder o;
    o.type = 4294967295u;
    o.state = 2;
    o.symbol = "EURUSD";
    o.comment = "欧元 \"q\"\n";
    json::Value ov = order_json(o);
    EXPECT_EQ(*ov.find("type"), json::Value(int64_t{4294967295}));
    EXPECT_EQ(*ov.find("state"), json::Value(int64_t{2}));
    EXPECT_EQ(*ov.find("comment"), json::Value("欧元 \"q\"\n"));
    EXPECT_EQ(*ov.find("volume_initial"), json::Value(0.0));

    Tick t;
    t.flags = 4294967295u;
    t.volume = 18446744073709551615ull;
    t.time_msc = -1;
    t.bid = kNaN;
    json::Value tv = tick_json(t);
    EXPECT_EQ(*tv.find("flags"), json::Value(uint64_t{4294967295}));
    EXPECT_EQ(*tv.find("volume"), json::Value(uint64_t{18446744073709551615ull}));
    EXPECT_EQ(*tv.find("time_msc"), json::Value(int64_t{-1}));
    EXPECT_EQ(*tv.find("bid"), json::Value(nullptr));

    SymbolInfo s;
    s.digits = 5;
    s.visible = true;
    s.bid = kNaN;
    json::Value sv = symbol_json(s);
    EXPECT_EQ(*sv.find("digits"), json::Value(int64_t{5}));
    EXPECT_EQ(*sv.find("visible"), json::Value(true));
    ASSERT_NE(sv.find("bid"), nullptr);
    EXPECT_TRUE(sv.find("bid")->is_null());

    TradeDeal d;
    d.fee = kNaN;
    d.entry = 1;
    EXPECT_TRUE(deal_json(d).find("fee")->is_null());

    OrderSendResult sr;
    sr.retcode = 10009;
    sr.request_id = 4294967295u;
    sr.retcode_external = -3;
    sr.deal = -7;
    sr.comment = "Request executed";
    EXPECT_EQ(json::to_string(send_result_json(sr)),
              R"({"ask":0.0,"bid":0.0,"comment":"Request executed","deal":-7,"order":0,)"
              R"("price":0.0,"request_id":4294967295,"retcode":10009,"retcode_external":-3,)"
              R"("volume":0.0})");

    AccountInfo a;
    a.login = 5012345;
    a.margin_level = kInf;
    a.trade_mode = -1;
    json::Value av = account_json(a);
    EXPECT_EQ(*av.find("login"), json::Value(int64_t{5012345}));
    EXPECT_TRUE(av.find("margin_level")->is_null());
    EXPECT_EQ(*av.find("trade_mode"), json::Value(int64_t{-1}));
}

// Texts that exercise the writer's escaping: controls, quotes, backslash, Chinese, DEL.
const char* const kTexts[] = {
    "", "EURUSD", "a\"b\\c", "\x01\x1f\b\t\n\f\r", "欧元/美元 现货", "\x7f end", "tab\there",
};

// Doubles that exercise the writer's number forms.
const double kDoubles[] = {
    0.0,
    -0.0,
    1.0,
    -1.5,
    0.1,
    1.0850500000000001,
    1e300,
    -1e-300,
    5e-324,
    123456789012345678.0,
    kNaN,
    -kNaN,
    kInf,
    -kInf,
    std::numeric_limits<double>::max(),
};

double dbl(size_t i) { return kDoubles[i % std::size(kDoubles)]; }
const char* txt(size_t i) { return kTexts[i % std::size(kTexts)]; }
uint64_t u64(size_t i) {
    const uint64_t v[] = {0,
                          1,
                          4294967295ull,
                          9223372036854775807ull,
                          9223372036854775808ull,
                          18446744073709551615ull};
    return v[i % std::size(v)];
}
int64_t i64(size_t i) {
    const int64_t v[] = {0, -1, 1, INT64_MIN, INT64_MAX, 1700000000, -1700000000123};
    return v[i % std::size(v)];
}

// Enough records that every sample value lands in every field of each type at least once.
constexpr size_t kSamples = 60;

template <typename Rec, typename Build>
std::string general_text(const std::vector<Rec>& list, Build build) {
    json::Array a;
    for (const Rec& r : list) a.push_back(build(r));
    return json::to_string(json::Value(std::move(a)));
}

TEST(ListWriters, MatchTheGeneralWriterByteForByte) {
    std::vector<Rate> rates;
    std::vector<Tick> ticks;
    std::vector<SymbolInfo> symbols;
    std::vector<TradeOrder> orders;
    std::vector<TradePosition> positions;
    std::vector<TradeDeal> deals;
    for (size_t i = 0; i < kSamples; ++i) {
        rates.push_back(Rate{i64(i), dbl(i), dbl(i + 1), dbl(i + 2), dbl(i + 3), u64(i),
                             static_cast<int32_t>(i64(i + 1)), u64(i + 1)});
        ticks.push_back(Tick{i64(i), dbl(i), dbl(i + 1), dbl(i + 2), u64(i), i64(i + 1),
                             static_cast<uint32_t>(u64(i + 2)), dbl(i + 3)});
        SymbolInfo s;
        s.symbol = txt(i);
        s.description = txt(i + 1);
        s.currency_base = txt(i + 2);
        s.currency_profit = txt(i + 3);
        s.currency_margin = txt(i + 4);
        s.visible = i % 2 == 0;
        s.digits = static_cast<uint32_t>(u64(i));
        s.trade_fill_flags = static_cast<uint32_t>(u64(i + 1));
        s.bid = dbl(i);
        s.ask = dbl(i + 1);
        s.point = dbl(i + 2);
        s.trade_tick_value = dbl(i + 3);
        s.trade_tick_size = dbl(i + 4);
        s.trade_contract_size = dbl(i + 5);
        s.volume_min = dbl(i + 6);
        s.volume_max = dbl(i + 7);
        s.volume_step = dbl(i + 8);
        symbols.push_back(s);
        orders.push_back(TradeOrder{
            i64(i), i64(i + 1), static_cast<uint32_t>(u64(i)), static_cast<uint32_t>(u64(i + 1)),
            static_cast<uint32_t>(u64(i + 2)), i64(i + 2), dbl(i), dbl(i + 1), dbl(i + 2),
            dbl(i + 3), dbl(i + 4), dbl(i + 5), txt(i), txt(i + 1)});
        positions.push_back(TradePosition{i64(i), i64(i + 1), static_cast<uint32_t>(u64(i)),
                                          i64(i + 2), dbl(i), dbl(i + 1), dbl(i + 2), dbl(i + 3),
                                          dbl(i + 4), dbl(i + 5), dbl(i + 6), txt(i)});
        deals.push_back(TradeDeal{i64(i), i64(i + 1), i64(i + 2), i64(i + 3),
                                  static_cast<uint32_t>(u64(i)), static_cast<uint32_t>(u64(i + 1)),
                                  i64(i + 4), i64(i + 5), dbl(i), dbl(i + 1), dbl(i + 2),
                                  dbl(i + 3), dbl(i + 4), dbl(i + 5), txt(i), txt(i + 1)});
    }
    EXPECT_EQ(rates_text(rates).text, general_text(rates, rate_json));
    EXPECT_EQ(ticks_text(ticks).text, general_text(ticks, tick_json));
    EXPECT_EQ(symbols_text(symbols).text, general_text(symbols, symbol_json));
    EXPECT_EQ(orders_text(orders).text, general_text(orders, order_json));
    EXPECT_EQ(positions_text(positions).text, general_text(positions, position_json));
    EXPECT_EQ(deals_text(deals).text, general_text(deals, deal_json));

    // A text written directly reads back to the builders' values (NaN and infinities as null).
    auto back = json::parse(rates_text(rates).text);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->as_array().size(), rates.size());
    EXPECT_EQ(back->as_array()[4], rate_json(rates[4]));

    EXPECT_EQ(rates_text({}).text, "[]");
    EXPECT_EQ(deals_text({}).text, "[]");
}

}  // namespace
}  // namespace vg
