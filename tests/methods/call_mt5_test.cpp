// call_mt5 end to end against an in-process fake terminal: which request each method sends,
// which parameter errors stop it before the terminal is asked, and how answers become JSON.

#include "methods/call_mt5.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "methods/json_fixture.h"
#include "methods/record_json.h"
#include "pipeclient/client/encoders.h"
#include "support/fake_terminal.h"

namespace vg {
namespace {

using test::FakeReply;
using test::FakeTerminal;
using test::parse_or_fail;

// Record fixtures.
SymbolInfo sample_symbol(std::string name) {
    SymbolInfo s;
    s.symbol = std::move(name);
    s.description = "欧元 vs 美元\t\"spot\"";
    s.currency_base = "EUR";
    s.currency_profit = "USD";
    s.currency_margin = "EUR";
    s.visible = true;
    s.digits = 5;
    s.trade_fill_flags = 3;
    s.bid = std::numeric_limits<double>::quiet_NaN();
    s.ask = 1.08512;
    s.point = 0.00001;
    s.trade_tick_value = 1.0;
    s.trade_tick_size = 0.00001;
    s.trade_contract_size = 100000.0;
    s.volume_min = 0.01;
    s.volume_max = 500.0;
    s.volume_step = 0.01;
    return s;
}

Tick sample_tick(int64_t t) {
    return Tick{t, 1.0850, 1.0851, 0.0, 18446744073709551615ull, t * 1000 + 7, 6, 1.5};
}

Rate sample_rate(int64_t t) {
    return Rate{
        t, 1.1, 1.2, std::numeric_limits<double>::infinity(), -0.0, 18446744073709551615ull, -1, 9};
}

TradeOrder sample_order(int64_t ticket) {
    return TradeOrder{ticket, 1700000000, 2,    1,    1,     -5,       0.1,
                      0.1,    1.08,       1.07, 1.09, 1.085, "EURUSD", "挂单"};
}

TradePosition sample_position(int64_t ticket) {
    return TradePosition{ticket, 1700000000, 1, 7, 0.5, 1.08, 0, 0, 1.081, -0.25, 12.5, "EURUSD"};
}

TradeDeal sample_deal(int64_t ticket) {
    return TradeDeal{ticket,     ticket + 1,
                     1700000000, 1700000000123,
                     0,          1,
                     7,          ticket + 2,
                     0.1,        1.08,
                     -0.7,       0,
                     3.5,        std::numeric_limits<double>::quiet_NaN(),
                     "EURUSD",   "成交\n"};
}

OrderSendResult sample_send_result() {
    OrderSendResult r;
    r.retcode = 10009;
    r.deal = 11;
    r.order = 12;
    r.volume = 0.1;
    r.price = 1.0851;
    r.bid = 1.085;
    r.ask = 1.0851;
    r.comment = "Request executed";
    r.request_id = 4294967295u;
    r.retcode_external = -1;
    return r;
}

OrderCheckResult sample_check_result() {
    OrderCheckResult r;
    r.retcode = 0;
    r.balance = 1000;
    r.equity = 1001.5;
    r.profit = 1.5;
    r.margin = 108.5;
    r.margin_free = 893;
    r.margin_level = std::numeric_limits<double>::infinity();
    r.comment = "完成";
    return r;
}

// A valid answer for every command, so that any method's call succeeds unless a test says
// otherwise.
std::map<uint32_t, std::string> default_answers() {
    return {
        {cmd::kAccountInfo, encode_account_info_answer(AccountInfo{})},
        {cmd::kTerminalInfo, encode_terminal_info_answer(TerminalInfo{})},
        {cmd::kSymbolsTotal, encode_count_answer(0)},
        {cmd::kSymbolsGet, encode_symbols_answer({})},
        {cmd::kSymbolInfo, encode_symbol_record(sample_symbol("EURUSD"))},
        {cmd::kSymbolSelect, encode_count_answer(1)},
        {cmd::kSymbolInfoTick, encode_tick(sample_tick(1))},
        {cmd::kCopyRatesFromPos, encode_rates_answer({})},
        {cmd::kCopyRatesRange, encode_rates_answer({})},
        {cmd::kCopyTicksFrom, encode_ticks_answer({})},
        {cmd::kCopyTicksRange, encode_ticks_answer({})},
        {cmd::kOrdersTotal, encode_count_answer(0)},
        {cmd::kOrdersGet, encode_orders_answer({})},
        {cmd::kPositionsTotal, encode_count_answer(0)},
        {cmd::kPositionsGet, encode_positions_answer({})},
        {cmd::kHistoryDealsGet, encode_deals_answer({})},
        {cmd::kOrderCheck, encode_order_check_result(OrderCheckResult{})},
        {cmd::kOrderSend, encode_order_send_result(OrderSendResult{})},
    };
}

class CallMt5 : public ::testing::Test {
  protected:
    void SetUp() override {
        answers_ = default_answers();
        term_ = std::make_unique<FakeTerminal>(
            test::with_handshake(4100, [this](uint32_t command, std::string_view) {
                std::lock_guard<std::mutex> lock(mu_);
                auto it = answers_.find(command);
                return it == answers_.end() ? FakeReply("") : FakeReply(it->second);
            }));
        ASSERT_TRUE(term_->ok());
        ASSERT_TRUE(client_.initialize(term_->path()).has_value());
    }

    void answer(uint32_t command, std::string payload) {
        std::lock_guard<std::mutex> lock(mu_);
        answers_[command] = std::move(payload);
    }

    RpcResult call(std::string_view method, std::string_view params) {
        return call_mt5(client_, method, parse_or_fail(params));
    }

    // Requests after the handshake.
    std::vector<FakeTerminal::Request> sent() const {
        std::vector<FakeTerminal::Request> out;
        for (auto& r : term_->received()) {
            if (r.command != cmd::kHandshake) out.push_back(std::move(r));
        }
        return out;
    }

    std::mutex mu_;
    std::map<uint32_t, std::string> answers_;  // guarded by mu_
    std::unique_ptr<FakeTerminal> term_;
    Mt5Client client_;
};

TEST_F(CallMt5, NamesOutsideTheTableAreNotFound) {
    const char* names[] = {"mt5.Account_info",
                           "mt5.account_info ",
                           " mt5.account_info",
                           "account_info",
                           "mt5.",
                           "mt5",
                           "",
                           "mt5.initialize",
                           "mt5.shutdown",
                           "mt5.login",
                           "bridge.status",
                           "mt5.symbols_get.x"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        auto got = call(name, "{}");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, -32601);
        EXPECT_EQ(got.error().message, std::string("方法不存在: ") + name);
        EXPECT_FALSE(got.error().data.has_value());
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(CallMt5, ParameterErrorsStopBeforeTheTerminal) {
    struct Case {
        const char* method;
        const char* params;
        const char* message;
    } cases[] = {
        {"mt5.symbol_info", R"({"symbol":5})", "缺参数 symbol"},
        {"mt5.symbol_info", R"(null)", "缺参数 symbol"},
        {"mt5.symbol_info", R"(["EURUSD"])", "缺参数 symbol"},
        {"mt5.symbol_select", R"({"enable":true})", "缺参数 symbol"},
        {"mt5.symbol_info_tick", R"({"symbol":null})", "缺参数 symbol"},
        {"mt5.copy_rates_from_pos", R"({"tf":"bad"})", "缺参数 symbol"},
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD"})", "缺参数 tf"},
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":16385})", "缺参数 tf"},
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"m1"})", "未知周期: m1"},
        {"mt5.copy_rates_range", R"({"symbol":"EURUSD","tf":"H5"})", "未知周期: H5"},
        {"mt5.copy_rates_range", R"({"tf":"H1"})", "缺参数 symbol"},
        {"mt5.copy_ticks_from", R"({})", "缺参数 symbol"},
        {"mt5.copy_ticks_range", R"({"symbol":1})", "缺参数 symbol"},
        {"mt5.order_send", R"({})", "缺 request"},
        {"mt5.order_check", R"(null)", "缺 request"},
        {"mt5.order_send", R"({"request":null})", "order_send 缺少必需字段 action（或值非法）"},
        {"mt5.order_send", R"({"request":{"action":1.0}})",
         "order_send 缺少必需字段 action（或值非法）"},
        {"mt5.order_send", R"({"request":{"action":1,"symbol":"","volume":0}})",
         "order_send 缺少必需字段 symbol（或值非法）"},
        {"mt5.order_check", R"({"request":{"action":7}})",
         "order_send 缺少必需字段 order（或值非法）"},
        {"mt5.order_send", R"({"request":{"action":1,"symbol":"EURUSD","volume":0.1,"type":"sell"}})",
         "order_send 缺少必需字段 type（或值非法）"},
        {"mt5.order_check",
         R"({"request":{"action":1,"symbol":"EURUSD","volume":0.1,"stoploss":1.085}})",
         "order_send 缺少必需字段 stoploss（或值非法）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        auto got = call(c.method, c.params);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, -32602);
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_FALSE(got.error().data.has_value());
    }
    EXPECT_TRUE(sent().empty());
}

TradeRequest market_request() {
    TradeRequest r;
    r.action = 1;
    r.symbol = "EURUSD";
    r.volume = 0.1;
    r.magic = -5;
    return r;
}

TradeRequest remove_request() {
    TradeRequest r;
    r.action = 8;
    r.order = 42;
    r.comment = "撤单";
    return r;
}

TEST_F(CallMt5, SendsOneRequestWithTheConvertedParameters) {
    struct Case {
        const char* method;
        const char* params;
        uint32_t command;
        std::string payload;
    } cases[] = {
        {"mt5.account_info", R"(null)", cmd::kAccountInfo, ""},
        {"mt5.account_info", R"({"x":1})", cmd::kAccountInfo, ""},
        {"mt5.terminal_info", R"([])", cmd::kTerminalInfo, ""},
        {"mt5.symbols_total", R"({})", cmd::kSymbolsTotal, ""},
        {"mt5.symbols_get", R"({})", cmd::kSymbolsGet, ""},
        {"mt5.symbol_info", R"({"symbol":"EURUSD"})", cmd::kSymbolInfo, encode_string("EURUSD")},
        {"mt5.symbol_info", R"({"symbol":""})", cmd::kSymbolInfo, encode_string("")},
        {"mt5.symbol_info_tick", R"({"symbol":"黄金"})", cmd::kSymbolInfoTick,
         encode_string("黄金")},
        {"mt5.symbol_select", R"({"symbol":"EURUSD"})", cmd::kSymbolSelect,
         encode_symbol_select_request("EURUSD", true)},
        {"mt5.symbol_select", R"({"symbol":"EURUSD","enable":false})", cmd::kSymbolSelect,
         encode_symbol_select_request("EURUSD", false)},
        {"mt5.symbol_select", R"({"symbol":"EURUSD","enable":"false"})", cmd::kSymbolSelect,
         encode_symbol_select_request("EURUSD", true)},
        {"mt5.symbol_select", R"({"symbol":"EURUSD","enable":null})", cmd::kSymbolSelect,
         encode_symbol_select_request("EURUSD", true)},
        {"mt5.symbol_select", R"({"symbol":"EURUSD","enable":0})", cmd::kSymbolSelect,
         encode_symbol_select_request("EURUSD", true)},
        // Bars by position: defaults 0 and 10; 32-bit arguments keep the low 32 bits.
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"H1"})", cmd::kCopyRatesFromPos,
         encode_copy_rates_from_pos_request("EURUSD", 16385, 0, 10)},
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"M1","count":4294967306})",
         cmd::kCopyRatesFromPos, encode_copy_rates_from_pos_request("EURUSD", 1, 0, 10)},
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"MN1","count":-1})",
         cmd::kCopyRatesFromPos, encode_copy_rates_from_pos_request("EURUSD", 49153, 0, -1)},
        {"mt5.copy_rates_from_pos",
         R"({"symbol":"EURUSD","tf":"W1","count":25.0,"start_pos":18446744073709551615})",
         cmd::kCopyRatesFromPos, encode_copy_rates_from_pos_request("EURUSD", 32769, 0, 10)},
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"D1","count":2.5e1,"start_pos":-3})",
         cmd::kCopyRatesFromPos, encode_copy_rates_from_pos_request("EURUSD", 16408, -3, 10)},
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"H12","start_pos":2147483648})",
         cmd::kCopyRatesFromPos,
         encode_copy_rates_from_pos_request("EURUSD", 16396, INT32_MIN, 10)},
        // Bars by range: times pass unchanged as 64-bit seconds, default 0.
        {"mt5.copy_rates_range", R"({"symbol":"EURUSD","tf":"M15"})", cmd::kCopyRatesRange,
         encode_copy_rates_range_request("EURUSD", 15, 0, 0)},
        {"mt5.copy_rates_range",
         R"({"symbol":"EURUSD","tf":"M15","from_server_s":-86400,"to_server_s":4102444800})",
         cmd::kCopyRatesRange, encode_copy_rates_range_request("EURUSD", 15, -86400, 4102444800)},
        {"mt5.copy_rates_range",
         R"({"symbol":"EURUSD","tf":"M15","from_server_s":1.7e9,"to_server_s":9223372036854775808})",
         cmd::kCopyRatesRange, encode_copy_rates_range_request("EURUSD", 15, 0, 0)},
        // Ticks: default 1000 ticks from 0, flags always 2; members of the other form ignored.
        {"mt5.copy_ticks_from", R"({"symbol":"EURUSD"})", cmd::kCopyTicksFrom,
         encode_copy_ticks_from_request("EURUSD", 0, 1000, 2)},
        {"mt5.copy_ticks_from",
         R"({"symbol":"EURUSD","from_server_s":1700000000,"count":4294967306,"to_server_s":5,"flags":1})",
         cmd::kCopyTicksFrom, encode_copy_ticks_from_request("EURUSD", 1700000000, 10, 2)},
        {"mt5.copy_ticks_range", R"({"symbol":"EURUSD"})", cmd::kCopyTicksRange,
         encode_copy_ticks_range_request("EURUSD", 0, 0, 2)},
        {"mt5.copy_ticks_range",
         R"({"symbol":"EURUSD","from_server_s":1,"to_server_s":-2,"count":5})",
         cmd::kCopyTicksRange, encode_copy_ticks_range_request("EURUSD", 1, -2, 2)},
        // Orders and positions: a string symbol filters, anything else means no symbol.
        {"mt5.orders_total", R"({})", cmd::kOrdersTotal, ""},
        {"mt5.orders_get", R"({})", cmd::kOrdersGet, ""},
        {"mt5.orders_get", R"({"symbol":5})", cmd::kOrdersGet, ""},
        {"mt5.orders_get", R"({"symbol":""})", cmd::kOrdersGet, encode_string("")},
        {"mt5.orders_get", R"({"symbol":"EURUSD"})", cmd::kOrdersGet, encode_string("EURUSD")},
        {"mt5.positions_total", R"(null)", cmd::kPositionsTotal, ""},
        {"mt5.positions_get", R"(null)", cmd::kPositionsGet, ""},
        {"mt5.positions_get", R"({"symbol":"XAUUSD"})", cmd::kPositionsGet,
         encode_string("XAUUSD")},
        {"mt5.history_deals_get", R"({})", cmd::kHistoryDealsGet,
         encode_history_deals_request(0, 0)},
        {"mt5.history_deals_get", R"({"from_server_s":1600000000,"to_server_s":-1})",
         cmd::kHistoryDealsGet, encode_history_deals_request(1600000000, -1)},
        // Trade requests.
        {"mt5.order_send",
         R"({"request":{"action":1,"symbol":"EURUSD","volume":0.1,"magic":-5,"deviation":null}})",
         cmd::kOrderSend, encode_trade_request(market_request())},
        {"mt5.order_check", R"({"request":{"action":8,"order":42,"comment":"撤单"}})",
         cmd::kOrderCheck, encode_trade_request(remove_request())},
    };
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        auto got = call(c.method, c.params);
        EXPECT_TRUE(got.has_value()) << got.error().message;
        auto reqs = sent();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().command, c.command);
        EXPECT_EQ(reqs.back().payload, c.payload);
        before = reqs.size();
    }
}

// The text of `{"<key>": [builder(r) for r in list]}` by the general writer.
template <typename Rec, typename Build>
std::string wrapped(const char* key, const std::vector<Rec>& list, Build build) {
    json::Array a;
    for (const Rec& r : list) a.push_back(build(r));
    json::Object o;
    o.emplace(key, json::Value(std::move(a)));
    return json::to_string(json::Value(std::move(o)));
}

TEST_F(CallMt5, ListsAreWrappedInTheClientsOrder) {
    const std::vector<Rate> rates = {sample_rate(300), sample_rate(100), sample_rate(200)};
    const std::vector<Tick> ticks = {sample_tick(5), sample_tick(4)};
    const std::vector<SymbolInfo> symbols = {sample_symbol("EURUSD"), sample_symbol("黄金")};
    const std::vector<TradeOrder> orders = {sample_order(9), sample_order(3)};
    const std::vector<TradePosition> positions = {sample_position(8), sample_position(2)};
    const std::vector<TradeDeal> deals = {sample_deal(7), sample_deal(1), sample_deal(4)};
    answer(cmd::kCopyRatesFromPos, encode_rates_answer(rates));
    answer(cmd::kCopyRatesRange, encode_rates_answer(rates));
    answer(cmd::kCopyTicksFrom, encode_ticks_answer(ticks));
    answer(cmd::kCopyTicksRange, encode_ticks_answer(ticks));
    answer(cmd::kSymbolsGet, encode_symbols_answer(symbols));
    answer(cmd::kOrdersGet, encode_orders_answer(orders));
    answer(cmd::kPositionsGet, encode_positions_answer(positions));
    answer(cmd::kHistoryDealsGet, encode_deals_answer(deals));

    struct Case {
        const char* method;
        const char* params;
        std::string want;
    } cases[] = {
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"M1"})",
         wrapped("bars", rates, rate_json)},
        {"mt5.copy_rates_range", R"({"symbol":"EURUSD","tf":"M1"})",
         wrapped("bars", rates, rate_json)},
        {"mt5.copy_ticks_from", R"({"symbol":"EURUSD"})", wrapped("ticks", ticks, tick_json)},
        {"mt5.copy_ticks_range", R"({"symbol":"EURUSD"})", wrapped("ticks", ticks, tick_json)},
        {"mt5.symbols_get", R"({})", wrapped("symbols", symbols, symbol_json)},
        {"mt5.orders_get", R"({})", wrapped("orders", orders, order_json)},
        {"mt5.positions_get", R"({})", wrapped("positions", positions, position_json)},
        {"mt5.history_deals_get", R"({})", wrapped("deals", deals, deal_json)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto got = call(c.method, c.params);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(json::to_string(*got), c.want);
    }
}

TEST_F(CallMt5, EmptyListsAndZeroCounts) {
    struct Case {
        const char* method;
        const char* params;
        const char* want;
    } cases[] = {
        {"mt5.symbols_get", R"({})", R"({"symbols":[]})"},
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"M1"})", R"({"bars":[]})"},
        {"mt5.copy_ticks_range", R"({"symbol":"EURUSD"})", R"({"ticks":[]})"},
        {"mt5.orders_get", R"({})", R"({"orders":[]})"},
        {"mt5.positions_get", R"({})", R"({"positions":[]})"},
        {"mt5.history_deals_get", R"({})", R"({"deals":[]})"},
        {"mt5.positions_total", R"({})", "0"},
        {"mt5.orders_total", R"({})", "0"},
        {"mt5.symbols_total", R"({})", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto got = call(c.method, c.params);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(json::to_string(*got), c.want);
    }
}

TEST_F(CallMt5, SingleRecordsAndCounts) {
    AccountInfo acc;
    acc.login = 5012345;
    acc.balance = 1000.5;
    acc.name = "张三";
    acc.currency = "USD";
    acc.trade_allowed = true;
    TerminalInfo term;
    term.build = 4100;
    term.connected = true;
    term.path = "C:\\MT5";
    answer(cmd::kAccountInfo, encode_account_info_answer(acc));
    answer(cmd::kTerminalInfo, encode_terminal_info_answer(term));
    answer(cmd::kSymbolsTotal, encode_count_answer(4294967295u));
    answer(cmd::kOrdersTotal, encode_count_answer(3));
    answer(cmd::kSymbolInfo, encode_symbol_record(sample_symbol("EURUSD")));
    answer(cmd::kSymbolInfoTick, encode_tick(sample_tick(1700000000)));
    answer(cmd::kOrderSend, encode_order_send_result(sample_send_result()));
    answer(cmd::kOrderCheck, encode_order_check_result(sample_check_result()));
    const char* market = R"({"request":{"action":1,"symbol":"EURUSD","volume":0.1}})";

    struct Case {
        const char* method;
        const char* params;
        json::Value want;
    } cases[] = {
        {"mt5.account_info", "{}", account_json(acc)},
        {"mt5.terminal_info", "{}", terminal_json(term)},
        {"mt5.symbols_total", "{}", json::Value(uint32_t{4294967295u})},
        {"mt5.orders_total", "{}", json::Value(uint32_t{3})},
        {"mt5.symbol_info", R"({"symbol":"EURUSD"})", symbol_json(sample_symbol("EURUSD"))},
        {"mt5.symbol_info_tick", R"({"symbol":"EURUSD"})", tick_json(sample_tick(1700000000))},
        {"mt5.symbol_select", R"({"symbol":"EURUSD"})", parse_or_fail(R"({"ok":true})")},
        {"mt5.order_send", market, send_result_json(sample_send_result())},
        {"mt5.order_check", market, check_result_json(sample_check_result())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto got = call(c.method, c.params);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(json::to_string(*got), json::to_string(c.want));
    }

    // symbol_select reports the terminal's verdict.
    answer(cmd::kSymbolSelect, encode_count_answer(0));
    auto off = call("mt5.symbol_select", R"({"symbol":"EURUSD"})");
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(json::to_string(*off), R"({"ok":false})");
}

TEST_F(CallMt5, MissingSymbolOrTickIsUnknown) {
    answer(cmd::kSymbolInfo, "");
    answer(cmd::kSymbolInfoTick, "");
    struct Case {
        const char* method;
        const char* params;
        const char* message;
    } cases[] = {
        {"mt5.symbol_info", R"({"symbol":"XYZ"})", "未知品种 XYZ"},
        {"mt5.symbol_info", R"({"symbol":""})", "未知品种 "},
        {"mt5.symbol_info_tick", R"({"symbol":"XYZ"})", "无 XYZ 行情"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        auto got = call(c.method, c.params);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, -32002);
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_FALSE(got.error().data.has_value());
    }
}

TEST_F(CallMt5, ClientErrorsGoThroughMt5Err) {
    answer(cmd::kSymbolsTotal, "");
    answer(cmd::kCopyRatesFromPos, std::string("\x01\x00", 2));
    answer(cmd::kOrderSend, std::string(259, '\0'));
    struct Case {
        const char* method;
        const char* params;
        const char* desc;
    } cases[] = {
        {"mt5.symbols_total", "{}", "Invalid response: Response too short"},
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"M1"})",
         "Invalid response: Response too short"},
        {"mt5.order_send", R"({"request":{"action":2}})",
         "Invalid response: order_send 应答过短: 259 字节（需 260）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto got = call(c.method, c.params);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, -32000);
        EXPECT_EQ(got.error().message, "MetaTrader5 调用失败");
        ASSERT_TRUE(got.error().data.has_value());
        EXPECT_EQ(json::to_string(*got.error().data),
                  std::string(R"({"mt5_code":-1,"mt5_desc":")") + c.desc + "\"}");
    }

    // A client without a connection fails the same way, after the parameters are read.
    Mt5Client idle;
    auto got = call_mt5(idle, "mt5.account_info", json::Value());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(json::to_string(*got.error().data),
              R"({"mt5_code":-1,"mt5_desc":"MT5 not initialized"})");
    auto bad = call_mt5(idle, "mt5.symbol_info", json::Value());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "缺参数 symbol");
}

}  // namespace
}  // namespace vg
