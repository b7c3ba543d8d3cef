// The method router: the service's own bridge.* control methods, and forwarding of every other
// method name to the session the request path (or the only session) names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "main/session/registry.h"
#include "core/rpc_error.h"
#include "core/settings.h"

namespace vg {

// Method names are matched exactly. Forwarded calls take the registry lock only for routing;
// the pipe traffic runs outside it.
RpcResult dispatch(SessionRegistry& registry, const Deploy& deploy,
                   const std::optional<std::string>& session_id, std::string_view method,
                   const json::Value& params);

// The names of the control methods dispatch answers itself; every other name is forwarded.
std::vector<std::string_view> control_method_names();

// bridge.launch's "timeout_ms": a JSON non-negative integer as it is, anything else (absent,
// negative, fractional, text) 90000.
uint64_t launch_timeout_ms(const json::Value& params);

// Starts a detached thread that ends the process with exit code 0 after 300 ms (time for the
// answer of bridge.quit to leave). Throws std::system_error when the thread cannot be started.
void request_exit();

}  // namespace vg
