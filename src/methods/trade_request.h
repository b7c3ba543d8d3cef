// The trade request of mt5.order_send and mt5.order_check, read from the caller's JSON.
#pragma once

#include <expected>

#include "core/rpc_error.h"
#include "json/json.h"
#include "pipeclient/client/records.h"

namespace vg {

// The order_send / order_check record from the caller's `request` value (a value that is not an
// object has no members). Fails with -32602 msg::order_send_bad_field naming, in this order: a
// missing or invalid `action` or required member; the first member, present and not null, that
// its field cannot take exactly as given; the first member (by key) that names no field. Absent
// and null members take their field's default.
std::expected<TradeRequest, RpcError> trade_request_from_json(const json::Value& request);

}  // namespace vg
