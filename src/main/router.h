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
#include "main/metrics.h"
#include "main/session/keep_alive.h"
#include "main/session/registry.h"
#include "methods/call_mt5.h"

namespace vg {

// What calls work on, made once by main (a test makes its own) and passed down: the sessions,
// the deployment, the keep-alive watches and the call figures.
struct Services {
    SessionRegistry& registry;
    const Deploy& deploy;
    KeepAlive& watches;
    CallStats& calls;
};

// Method names are matched exactly. Forwarded calls take the registry lock only for routing;
// the pipe traffic runs outside it. `form` and `stream` are passed on to call_mt5.
RpcResult dispatch(Services& services, const std::optional<std::string>& session_id,
                   std::string_view method, const json::Value& params,
                   ArrayForm form = ArrayForm::Json, AnswerStream* stream = nullptr);

// The names of the control methods dispatch answers itself; every other name is forwarded.
std::vector<std::string_view> control_method_names();
// Every name dispatch knows: the control methods and the terminal methods.
std::vector<std::string_view> dispatched_method_names();

}  // namespace vg
