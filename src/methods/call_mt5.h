// The terminal-method layer: every mt5.* method, from JSON params to one Mt5Client operation
// and back to JSON. The parameters are read with params.h, the request of the two trade methods
// with trade_request.h, and the answers are built with record_json.h.
//
// Stateless: call_mt5 reads the params, calls the client once and builds the answer; it never
// retries and takes no lock (the caller holds the client exclusively for the call).
#pragma once

#include <string_view>
#include <vector>

#include "core/rpc_error.h"
#include "json/json.h"
#include "pipeclient/client/mt5_client.h"

namespace vg {

// How the four copy_rates_* and copy_ticks_* methods answer: the JSON object, or the records as
// a .npy file (methods/npy.h) held as the text of a Fragment that is not JSON: the caller sends
// it as the body. Every other method answers JSON either way.
enum class ArrayForm { Json, Npy };

// Picks the method by exact name; -32601 msg::method_not_found_named when not one of the 18.
RpcResult call_mt5(Mt5Client& client, std::string_view method, const json::Value& params,
                   ArrayForm form = ArrayForm::Json);
// True for the methods whose answer ArrayForm changes.
bool answers_array(std::string_view method);
// The names call_mt5 accepts, in table order.
std::vector<std::string_view> mt5_method_names();

}  // namespace vg
