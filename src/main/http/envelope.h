// The JSON-RPC answer texts: the service identity and the answer envelopes. The endpoint writes
// its refusals and the GET answer with them; handle_rpc (main/rpc.h) its answers.
#pragma once

#include <string>

#include "core/rpc_error.h"
#include "json/json.h"

namespace vg {

// {"bridge":"vardlen-gate","protocol":1,"version":"<kVersion>"}
std::string identity_json();

// Envelopes, written straight into `out` (the result is not copied into a new value first):
//   {"id":<id>,"jsonrpc":"2.0","result":<result>}
//   {"error":{"code":<code>[,"data":<data>],"message":<message>},"id":<id>,"jsonrpc":"2.0"}
void write_success(std::string& out, const json::Value& id, const json::Value& result);
void write_error(std::string& out, const json::Value& id, const RpcError& error);
std::string error_envelope(const RpcError& error);  // with "id": null

}  // namespace vg
