#include "main/session/watch_state.h"

#include <algorithm>

#include "core/clock.h"
#include "core/messages.h"
#include "platform/platform.h"

namespace vg {

namespace {

// A call that arrives after the expected end of a restart (a slow launch) is told to come back
// in this long rather than at once.
constexpr std::chrono::milliseconds kMinRetryAfter{500};

}  // namespace

std::string_view phase_name(WatchPhase phase) {
    switch (phase) {
        case WatchPhase::Starting: return "starting";
        case WatchPhase::Healthy: return "healthy";
        case WatchPhase::Degraded: return "degraded";
        case WatchPhase::Restarting: return "restarting";
        case WatchPhase::Failed: return "failed";
    }
    return "unknown";
}

WatchState::WatchState(std::string id) : id_(std::move(id)), since_(utc_seconds()) {}

void WatchState::move_to(WatchPhase to, std::string_view reason) {
    std::string line;
    {
        std::lock_guard lock(mu_);
        line = move_locked(to, reason);
    }
    if (!line.empty()) platform::write_stderr_line(line);
}

std::string WatchState::move_locked(WatchPhase to, std::string_view reason) {
    if (to == WatchPhase::Restarting || to == WatchPhase::Failed) {
        last_error_ = std::string(reason);
    }
    if (to == phase_) return {};
    std::string line = say<msg::watch_line>(id_, phase_name(phase_), phase_name(to), reason);
    phase_ = to;
    since_ = utc_seconds();
    return line;
}

WatchPhase WatchState::phase() const {
    std::lock_guard lock(mu_);
    return phase_;
}

void WatchState::begin_restart(std::string_view reason, Clock::time_point ready_by) {
    std::string line;
    {
        std::lock_guard lock(mu_);
        ++restarts_;
        ready_by_ = ready_by;
        line = move_locked(WatchPhase::Restarting, reason);
    }
    if (!line.empty()) platform::write_stderr_line(line);
}

std::chrono::milliseconds restart_wait(std::chrono::milliseconds backoff_left,
                                       std::chrono::milliseconds last_launch,
                                       std::chrono::milliseconds launch_budget) {
    using std::chrono::milliseconds;
    return std::max(backoff_left, milliseconds(0)) +
           std::clamp(last_launch, milliseconds(0), std::max(launch_budget, milliseconds(0)));
}

void WatchState::set_ready_by(Clock::time_point ready_by) {
    std::lock_guard lock(mu_);
    ready_by_ = ready_by;
}

uint32_t WatchState::restarts() const {
    std::lock_guard lock(mu_);
    return restarts_;
}

std::optional<RpcError> WatchState::call_error() const {
    std::lock_guard lock(mu_);
    if (phase_ == WatchPhase::Failed) {
        return rpc_error(kServerError, say<msg::watch_stopped_restarting>(
                                           id_, last_error_.value_or(say<msg::watch_reason_unknown>())));
    }
    // Starting here is the restart's own launch: the first launch registers nothing before it
    // is healthy.
    if (phase_ != WatchPhase::Restarting && phase_ != WatchPhase::Starting) return std::nullopt;
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   ready_by_ - Clock::now()),
                               kMinRetryAfter);
    RpcError e = rpc_error(kServerError, say<msg::watch_restarting>(id_));
    json::Object data;
    data["retry_after_ms"] = static_cast<uint64_t>(left.count());
    e.data = json::Value(std::move(data));
    return e;
}

WatchView WatchState::view() const {
    std::lock_guard lock(mu_);
    WatchView v;
    v.phase = phase_;
    v.restarts = restarts_;
    v.since = since_;
    v.last_error = last_error_;
    v.serving = phase_ != WatchPhase::Restarting && phase_ != WatchPhase::Starting &&
                phase_ != WatchPhase::Failed;
    return v;
}

void WatchState::add_members(json::Object& entry) const { view().add_members(entry); }

void WatchView::add_members(json::Object& entry) const {
    entry["state"] = std::string(phase_name(phase));
    entry["restarts"] = static_cast<uint64_t>(restarts);
    entry["since"] = since;
    entry["last_error"] = last_error ? json::Value(*last_error) : json::Value();
}

}  // namespace vg
