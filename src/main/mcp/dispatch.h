// How the tools call the service's methods: the in-process dispatch a JSON-RPC request goes
// through, given the session the call names (nullopt: the only one), the method and its params.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/rpc_error.h"
#include "json/json.h"

namespace vg::mcp {

using Dispatch = std::function<RpcResult(const std::optional<std::string>& session,
                                         std::string_view method, const json::Value& params)>;

}  // namespace vg::mcp
