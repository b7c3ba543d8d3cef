// The keep-alive watch: one thread per kept-alive session that notices a dead, hung or
// disconnected terminal and launches it again (main/session/launch_session.h's relaunch_session)
// with the account it was launched with, held in memory only.
//
// What it watches: the terminal process (an exit is seen as it happens), the pipe (terminal_info
// through the session's pool every interval) and the terminal record (connected,
// trade_allowed). What it does, with the times of WatchSettings: process gone, or pipe calls
// failing or unanswered for the pipe grace -> restart; not connected for the disconnect grace ->
// restart; trade_allowed turning false -> one operator line. Restarts back off (first step,
// doubling, up to the cap) and stop once the hourly limit is reached: the session is then
// failed, stays registered and says why. Phases and their lines are WatchState's.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/settings.h"
#include "main/session/launch_session.h"
#include "main/session/registry.h"
#include "main/session/watch_state.h"

namespace vg {

class KeepAlive {
  public:
    KeepAlive() = default;
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;
    ~KeepAlive();  // stops every watch

    // Starts watching session `id`, registered with `state` (which moves to healthy). A watch of
    // `id` already running is stopped first. `registry` must outlive the watch.
    void watch(SessionRegistry& registry, const Deploy& deploy, const std::string& id,
               LaunchAccount account, std::shared_ptr<WatchState> state);

    // Stops the watch of `id`, if any, and waits for it: a restart in progress is cancelled (the
    // terminal it started is ended, nothing is registered).
    void stop(const std::string& id);
    void stop_all();

    // Has the watch of `id` restart its terminal now, as for a fault (msg::watch_restart_asked);
    // asked for while a restart is in progress, it is that restart. False when `id` has no watch.
    bool request_restart(const std::string& id);

  private:
    struct Watch;
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Watch>> watches_;  // guarded by mu_
};

}  // namespace vg
