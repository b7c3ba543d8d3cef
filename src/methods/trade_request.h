// The trade request of mt5.order_send and mt5.order_check, read from the caller's JSON.
#pragma once

#include <expected>

#include "core/rpc_error.h"
#include "json/json.h"
#include "pipeclient/client/records.h"

namespace vg {

// The order_send / order_check record from the caller's `request` value (a value that is not an
// object has no members). The first missing or invalid required member fails with -32602
// msg::order_send_bad_field.
std::expected<TradeRequest, RpcError> trade_request_from_json(const json::Value& request);

}  // namespace vg
