// bridge.launch: answers with a healthy session of that id, or starts a terminal for the account
// and registers it as the session.
#pragma once

#include <cstdint>
#include <string>

#include "core/rpc_error.h"
#include "core/settings.h"
#include "main/session/registry.h"

namespace vg {

// Launches of one id run one at a time (the second sees the first's outcome, reuse included);
// launches of different ids run side by side. An id that cannot be a directory name is -32602.
RpcResult launch_session(SessionRegistry& registry, const Deploy& deploy, const std::string& id,
                         int64_t login, const std::string& password, const std::string& server,
                         uint64_t timeout_ms);

}  // namespace vg
