// The JSON-RPC side of the endpoint: the answer envelopes, the session id of a request target and
// handle_rpc, which turns one POST body into one answer text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "main/registry.h"
#include "main/rpc_error.h"
#include "main/settings.h"

namespace vg {

// {"bridge":"vardlen-gate","protocol":1,"version":"0.3.4"}
std::string identity_json();

// Envelopes, written straight into `out` (the result is not copied into a new value first):
//   {"id":<id>,"jsonrpc":"2.0","result":<result>}
//   {"error":{"code":<code>[,"data":<data>],"message":<message>},"id":<id>,"jsonrpc":"2.0"}
void write_success(std::string& out, const json::Value& id, const json::Value& result);
void write_error(std::string& out, const json::Value& id, const RpcError& error);
std::string error_envelope(const RpcError& error);  // with "id": null

// Every leading and trailing "/" removed from the whole target; empty means none.
std::optional<std::string> session_id_from_target(std::string_view target);

// The POST path: parses `body` as one call, routes it through dispatch and returns the complete
// answer text. Never fails.
std::string handle_rpc(SessionRegistry& registry, const Deploy& deploy, std::string_view target,
                       std::string_view body);

}  // namespace vg
