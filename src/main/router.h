// The method router: the service's own bridge.* control methods (bridge_methods.h) by name, and
// forwarding of every other method name to the session the request path (or the only session)
// names. The router only dispatches; it holds no state of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rpc_error.h"
#include "core/settings.h"
#include "json/json.h"
#include "main/session/registry.h"
#include "methods/call_mt5.h"

namespace vg {

// Method names are matched exactly. Forwarded calls take the registry lock only for routing;
// the pipe traffic runs outside it. `form` is passed on to call_mt5.
RpcResult dispatch(SessionRegistry& registry, const Deploy& deploy,
                   const std::optional<std::string>& session_id, std::string_view method,
                   const json::Value& params, ArrayForm form = ArrayForm::Json);

// The names of the control methods dispatch answers itself; every other name is forwarded.
std::vector<std::string_view> control_method_names();

}  // namespace vg
