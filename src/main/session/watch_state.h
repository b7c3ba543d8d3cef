// The health of one kept-alive session as its watch sees it: a phase, the restarts made, when the
// phase last changed and the last error. Shared by the watch (which moves it), the registry
// (whose routing refuses calls while a restart runs or after the watch gave up) and
// bridge.sessions (which lists it).
//
// Thread safety: every member may be called from any thread; one mutex guards the state and is
// never held while anything else is locked or waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/rpc_error.h"
#include "json/json.h"

namespace vg {

enum class WatchPhase { Starting, Healthy, Degraded, Restarting, Failed };

// "starting", "healthy", "degraded", "restarting", "failed".
std::string_view phase_name(WatchPhase phase);

// How long from now a restart is expected to take: the back-off still to wait plus the launch time
// the session needed last (its first launch's before any restart), that launch time never more
// than the launch budget.
std::chrono::milliseconds restart_wait(std::chrono::milliseconds backoff_left,
                                       std::chrono::milliseconds last_launch,
                                       std::chrono::milliseconds launch_budget);

// One consistent reading of a WatchState: what a listing says of the session and whether its
// terminal is there to be asked, from the same moment.
struct WatchView {
    WatchPhase phase = WatchPhase::Starting;
    uint32_t restarts = 0;
    double since = 0;
    std::optional<std::string> last_error;
    bool serving = false;  // neither restarting (nor its launch) nor given up

    // state, restarts, since (UTC seconds of the last change) and last_error (null when none).
    void add_members(json::Object& entry) const;
};

class WatchState {
  public:
    using Clock = std::chrono::steady_clock;

    explicit WatchState(std::string id);

    // Moves to `to` with `reason` (msg::watch_line, once per
    // change; staying in a phase prints nothing). Restarting and Failed also keep `reason` as
    // the last error.
    void move_to(WatchPhase to, std::string_view reason);
    WatchPhase phase() const;

    // A restart begins: counted and moved to Restarting with `reason` at once, so that no
    // reader sees the new count beside the old phase; `ready_by` is when the session is
    // expected to serve again (what retry_after_ms counts down to).
    void begin_restart(std::string_view reason, Clock::time_point ready_by);
    void set_ready_by(Clock::time_point ready_by);
    uint32_t restarts() const;

    // The error a forwarded call gets now: msg::watch_restarting with retry_after_ms while a
    // restart runs, the last error once the watch gave up; nothing while the terminal serves.
    std::optional<RpcError> call_error() const;

    WatchView view() const;
    // view().add_members.
    void add_members(json::Object& entry) const;

  private:
    // With mu_ held: the change to `to`; its line to print (empty when the phase stays).
    std::string move_locked(WatchPhase to, std::string_view reason);

    mutable std::mutex mu_;
    const std::string id_;
    WatchPhase phase_ = WatchPhase::Starting;  // guarded by mu_, as are the members below
    uint32_t restarts_ = 0;
    double since_ = 0;
    std::optional<std::string> last_error_;
    Clock::time_point ready_by_{};
};

}  // namespace vg
