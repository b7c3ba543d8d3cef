// Session launch: returns a healthy session of that id, or prepares, starts and checks a new
// terminal and registers it.
#pragma once

#include <cstdint>
#include <string>

#include "main/registry.h"
#include "main/rpc_error.h"
#include "main/settings.h"

namespace vg {

RpcResult launch_session(SessionRegistry& registry, const Deploy& deploy, const std::string& id,
                         int64_t login, const std::string& password, const std::string& server,
                         uint64_t timeout_ms);

}  // namespace vg
