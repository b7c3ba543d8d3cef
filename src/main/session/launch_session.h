// Session launch: returns a healthy session of that id, or prepares, starts and checks a new
// terminal and registers it.
#pragma once

#include <cstdint>
#include <string>

#include "main/session/registry.h"
#include "core/rpc_error.h"
#include "core/settings.h"

namespace vg {

RpcResult launch_session(SessionRegistry& registry, const Deploy& deploy, const std::string& id,
                         int64_t login, const std::string& password, const std::string& server,
                         uint64_t timeout_ms);

}  // namespace vg
