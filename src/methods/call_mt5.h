// The terminal-method layer: every mt5.* method, from JSON params to one Mt5Client operation
// and back to JSON.
//
// Stateless: call_mt5 reads the params, calls the client once and builds the answer; it never
// retries and takes no lock (the caller holds the client exclusively for the call).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "core/rpc_error.h"
#include "pipeclient/client/mt5_client.h"
#include "pipeclient/client/records.h"

namespace vg {

// Picks the method by exact name; -32601 "方法不存在: {method}" when not one of the 18.
RpcResult call_mt5(Mt5Client& client, std::string_view method, const json::Value& params);
// The names call_mt5 accepts, in table order.
std::vector<std::string_view> mt5_method_names();

// Parameter readers. A params value that is not an object has no members.
// Required text: -32602 "缺参数 {key}" when absent or not a string.
std::expected<std::string, RpcError> str_param(const json::Value& params, std::string_view key);
// Integer with a default: a JSON integer fitting i64, else `def`. Never fails.
int64_t int_param(const json::Value& params, std::string_view key, int64_t def);
// Optional text: the member's text when it is a JSON string, else nothing. Never fails.
std::optional<std::string> opt_str_param(const json::Value& params, std::string_view key);
// Boolean: the member's value when it is JSON true or false, else true. Never fails.
bool bool_param(const json::Value& params, std::string_view key);
// Timeframe name to the terminal's code; -32602 "未知周期: {tf}".
std::expected<uint32_t, RpcError> tf_const(std::string_view name);

// Object builders (members written in ascending key order). They never fail; NaN and
// infinities become null.
json::Value terminal_json(const TerminalInfo& t);
json::Value account_json(const AccountInfo& a);
json::Value symbol_json(const SymbolInfo& s);
json::Value tick_json(const Tick& t);
json::Value rate_json(const Rate& r);
json::Value order_json(const TradeOrder& o);
json::Value position_json(const TradePosition& p);
json::Value deal_json(const TradeDeal& d);
json::Value send_result_json(const OrderSendResult& r);
json::Value check_result_json(const OrderCheckResult& r);

// Whole lists written straight to text: a JSON array byte-identical to writing an Array of the
// matching builder's objects, without building one json::Value per record.
json::Fragment symbols_text(std::span<const SymbolInfo> list);
json::Fragment ticks_text(std::span<const Tick> list);
json::Fragment rates_text(std::span<const Rate> list);
json::Fragment orders_text(std::span<const TradeOrder> list);
json::Fragment positions_text(std::span<const TradePosition> list);
json::Fragment deals_text(std::span<const TradeDeal> list);

// The order_send / order_check record from the caller's `request` value (a value that is not an
// object has no members). The first missing or invalid required member fails with -32602
// "order_send 缺少必需字段 {field}（或值非法）".
std::expected<TradeRequest, RpcError> trade_request_from_json(const json::Value& request);

}  // namespace vg
