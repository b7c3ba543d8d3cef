// The terminal-method layer: every mt5.* method, from JSON params to one Mt5Client operation
// and back to JSON.
#pragma once

#include <string_view>

#include "json/json.h"
#include "main/rpc_error.h"
#include "pipeclient/client/mt5_client.h"
#include "pipeclient/client/records.h"

namespace vg {

// Picks the method by exact name; -32601 "方法不存在: {method}" when not one of the 18.
RpcResult call_mt5(Mt5Client& client, std::string_view method, const json::Value& params);

// Parameter readers.
// Required text: -32602 "缺参数 {key}" when absent or not a string.
std::expected<std::string, RpcError> str_param(const json::Value& params, std::string_view key);
// Integer with a default: a JSON integer fitting i64, else `def`. Never fails.
int64_t int_param(const json::Value& params, std::string_view key, int64_t def);
// Timeframe name to the terminal's code; -32602 "未知周期: {tf}".
std::expected<uint32_t, RpcError> tf_const(std::string_view name);

// Object builders (members written in ascending key order).
json::Value terminal_json(const TerminalInfo& t);
json::Value account_json(const AccountInfo& a);
json::Value symbol_json(const SymbolInfo& s);
json::Value tick_json(const Tick& t);
json::Value rate_json(const Rate& r);
json::Value order_json(const TradeOrder& o);
json::Value position_json(const TradePosition& p);
json::Value deal_json(const TradeDeal& d);

std::expected<TradeRequest, RpcError> trade_request_from_json(const json::Value& request);

}  // namespace vg
