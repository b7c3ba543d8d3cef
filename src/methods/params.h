// Parameter readers of the methods, and the timeframe names. A params value that is not an
// object has no members.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/rpc_error.h"
#include "json/json.h"

namespace vg {

// Required text: -32602 msg::missing_param when absent or not a string.
std::expected<std::string, RpcError> str_param(const json::Value& params, std::string_view key);
// Integer with a default: a JSON integer fitting i64, else `def`. Never fails.
int64_t int_param(const json::Value& params, std::string_view key, int64_t def);
// Optional text: the member's text when it is a JSON string, else nothing. Never fails.
std::optional<std::string> opt_str_param(const json::Value& params, std::string_view key);
// Boolean: the member's value when it is JSON true or false, else true. Never fails.
bool bool_param(const json::Value& params, std::string_view key);
// Timeframe name to the terminal's code; -32602 msg::unknown_timeframe.
std::expected<uint32_t, RpcError> tf_const(std::string_view name);

}  // namespace vg
