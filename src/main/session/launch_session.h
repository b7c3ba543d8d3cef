// bridge.launch: answers with a healthy session of that id, or starts a terminal for the account
// and registers it as the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/rpc_error.h"
#include "core/settings.h"
#include "main/session/registry.h"

namespace vg {

// Launches of one id run one at a time (the second sees the first's outcome, reuse included);
// launches of different ids run side by side. An id that cannot be a directory name is -32602.
// A session it registers carries `watch` (null: not kept alive). A registered session of that id
// that is not reused is taken out and its terminal stopped; `replaced` then learns that
// session's login, before anything new is started.
RpcResult launch_session(SessionRegistry& registry, const Deploy& deploy, const std::string& id,
                         int64_t login, const std::string& password, const std::string& server,
                         uint64_t timeout_ms, std::shared_ptr<WatchState> watch = nullptr,
                         const std::function<void(int64_t login)>& replaced = {});

// The account a kept-alive session is launched again with; held in memory only.
struct LaunchAccount {
    int64_t login = 0;
    std::string password;
    std::string server;
    uint64_t timeout_ms = 0;
};

// The watch's restart of session `id`, serialized with launches of that id: the launch steps
// without the reuse check, the registered session kept (its calls get the watch's error) until
// the ready terminal replaces it, with the same `watch`. True when it did; false, with nothing
// left running, when `id` is no longer registered with `watch` (shut down, or launched anew by a
// caller) or `cancel` was set. An error is the launch's, its terminal ended.
std::expected<bool, RpcError> relaunch_session(SessionRegistry& registry, const Deploy& deploy,
                                               const std::string& id, const LaunchAccount& account,
                                               const std::shared_ptr<WatchState>& watch,
                                               const std::atomic<bool>& cancel);

}  // namespace vg
