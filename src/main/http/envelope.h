// The JSON-RPC answer texts: the service identity and the answer envelopes, and the session a
// request path names. The endpoint writes its refusals and the GET answer with them;
// handle_rpc (main/rpc.h) its answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The session a request path names: every leading and trailing "/" removed from the whole path;
// empty means none (the only session). POSTs and event streams route by it alike.
std::optional<std::string> session_id_from_target(std::string_view target);

}  // namespace vg
