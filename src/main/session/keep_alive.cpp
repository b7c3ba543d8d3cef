#include "main/session/keep_alive.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "core/messages.h"
#include "platform/platform.h"

namespace vg {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a watch looks at its stop flag while nothing else wakes it.
constexpr milliseconds kSlice{250};
constexpr std::chrono::hours kRestartWindow{1};
// What a restart is expected to take when the first launch's time is unknown.
constexpr milliseconds kFirstLaunchGuess{10000};

std::string seconds_text(milliseconds d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
    return buf;
}

// One terminal_info through the pool, on a thread of its own, so that the watch can give up on
// it (a hung pipe) without waiting for the pipe's own time-out.
struct Probe {
    const Clock::time_point started = Clock::now();
    std::mutex mu;
    bool done = false;                     // guarded by mu
    std::optional<Mt5Result<TerminalInfo>> result;  // guarded by mu

    static std::shared_ptr<Probe> start(std::shared_ptr<PipePool> pool) {
        auto probe = std::make_shared<Probe>();
        std::thread([probe, pool = std::move(pool)] {
            Mt5Result<TerminalInfo> r = [&]() -> Mt5Result<TerminalInfo> {
                auto lease = pool->checkout();
                if (!lease) return std::unexpected(std::move(lease.error()));
                return lease->client().terminal_info();
            }();
            std::lock_guard lock(probe->mu);
            probe->result = std::move(r);
            probe->done = true;
        }).detach();
        return probe;
    }
    std::optional<Mt5Result<TerminalInfo>> take() {
        std::lock_guard lock(mu);
        if (!done) return std::nullopt;
        return std::move(result);
    }
};

}  // namespace

struct KeepAlive::Watch {
    Watch(SessionRegistry& r, const Deploy& d, std::string i, LaunchAccount a,
          std::shared_ptr<WatchState> s)
        : registry(r), deploy(d), id(std::move(i)), account(std::move(a)), state(std::move(s)) {}

    SessionRegistry& registry;
    const Deploy deploy;
    const std::string id;
    const LaunchAccount account;
    const std::shared_ptr<WatchState> state;
    std::atomic<bool> stopping{false};
    std::atomic<bool> restart_asked{false};
    std::mutex mu;
    std::condition_variable wake;
    std::thread thread;

    const WatchSettings& settings() const { return deploy.watch; }

    void request_stop() {
        {
            std::lock_guard lock(mu);
            stopping = true;
        }
        wake.notify_all();
    }

    // Sleeps up to `d`; false when stopped.
    bool pause(milliseconds d) {
        std::unique_lock lock(mu);
        return !wake.wait_for(lock, d, [&] { return stopping.load(); });
    }

    // Why the terminal is to be restarted. A caller's restart (`asked`) is no fault: it is
    // neither backed off nor counted toward the hourly limit.
    struct Cause {
        Cause(std::string w, bool a = false) : why(std::move(w)), asked(a) {}
        std::string why;
        bool asked;
    };

    void run();
    // Watches the registered terminal until it needs a restart (the cause) or the watch ends
    // (nothing).
    std::optional<Cause> observe();
    milliseconds backoff(size_t restarts_in_window) const {
        const uint64_t first = std::max<uint64_t>(settings().backoff_first_ms, 1);
        const uint64_t cap = std::max(settings().backoff_max_ms, first);
        const size_t shift = std::min<size_t>(restarts_in_window, 40);
        // A shift that would lose bits is past any cap.
        const uint64_t d = (first << shift) >> shift != first ? cap : first << shift;
        return milliseconds(std::min(d, cap));
    }
};

std::optional<KeepAlive::Watch::Cause> KeepAlive::Watch::observe() {
    auto found = registry.find(id);
    if (!found || found->watch != state || !found->pool) return std::nullopt;
    std::optional<platform::Process> process;
    if (found->pid != 0) {
        if (auto p = platform::open_process(found->pid)) process = std::move(*p);
    }
    if (!process) return say<msg::watch_process_gone>();

    const milliseconds interval{std::max<uint64_t>(settings().interval_ms, 1)};
    const milliseconds pipe_grace{settings().pipe_grace_ms};
    const milliseconds disconnect_grace{settings().disconnect_grace_ms};
    Clock::time_point next_probe = Clock::now() + interval;
    std::optional<Clock::time_point> failing_since, disconnected_since;
    // A launched session is registered only once trading is allowed.
    bool trade_allowed = true;
    std::shared_ptr<Probe> probe;

    while (!stopping) {
        milliseconds wait = kSlice;
        if (!probe) {
            wait = std::clamp(std::chrono::duration_cast<milliseconds>(next_probe - Clock::now()),
                              milliseconds(0), kSlice);
        }
        // The wait on the process is the watch's clock: an exit ends it at once.
        if (auto ended = process->wait(wait)) {
            // -1: the code went to another parent (the stand-in's detached start).
            if (*ended == -1) return say<msg::watch_process_exited>();
            return say<msg::watch_process_exited_code>(*ended);
        }
        if (stopping) break;
        if (restart_asked.exchange(false)) return Cause(say<msg::watch_restart_asked>(), true);
        const auto now = Clock::now();
        if (probe) {
            auto result = probe->take();
            if (!result) {
                const auto waited = std::chrono::duration_cast<milliseconds>(now - probe->started);
                if (waited >= pipe_grace) return say<msg::watch_pipe_silent>(seconds_text(waited));
                if (waited >= interval) state->move_to(WatchPhase::Degraded, say<msg::watch_pipe_slow>());
                continue;
            }
            const auto started = probe->started;
            probe.reset();
            if (!*result) {
                if (!failing_since) failing_since = started;
                const std::string why = result->error().display();
                const auto failing = std::chrono::duration_cast<milliseconds>(now - *failing_since);
                if (failing >= pipe_grace) {
                    return say<msg::watch_pipe_failing_for>(seconds_text(failing), why);
                }
                state->move_to(WatchPhase::Degraded, say<msg::watch_pipe_failing>(why));
            } else {
                failing_since.reset();
                const TerminalInfo& info = **result;
                if (!info.connected) {
                    if (!disconnected_since) disconnected_since = now;
                    const auto off =
                        std::chrono::duration_cast<milliseconds>(now - *disconnected_since);
                    if (off >= disconnect_grace) {
                        return say<msg::watch_disconnected_for>(seconds_text(off));
                    }
                    state->move_to(WatchPhase::Degraded, say<msg::watch_disconnected>());
                } else {
                    disconnected_since.reset();
                    state->move_to(WatchPhase::Healthy, say<msg::watch_healthy>());
                }
                if (trade_allowed && !info.trade_allowed) {
                    // A person may have switched it off on purpose: said, not restarted.
                    platform::write_stderr_line(say<msg::watch_algo_switched_off>(id));
                }
                trade_allowed = info.trade_allowed;
            }
        }
        if (!probe && now >= next_probe) {
            probe = Probe::start(found->pool);
            next_probe = now + interval;
        }
    }
    return std::nullopt;
}

void KeepAlive::Watch::run() {
    std::deque<Clock::time_point> recent;  // restarts within the last kRestartWindow
    // The launch time a restart is expected to need: the last one's, the first launch's before.
    milliseconds launch_took = kFirstLaunchGuess;
    if (auto found = registry.find(id); found && found->launch_seconds > 0) {
        launch_took = std::chrono::duration_cast<milliseconds>(
            std::chrono::duration<double>(found->launch_seconds));
    }
    const milliseconds budget{account.timeout_ms};
    while (!stopping) {
        std::optional<Cause> cause = observe();
        if (!cause) return;
        std::string reason = std::move(cause->why);
        bool asked = cause->asked;
        while (true) {
            const auto now = Clock::now();
            while (!recent.empty() && now - recent.front() >= kRestartWindow) recent.pop_front();
            if (!asked && recent.size() >= settings().max_restarts_per_hour) {
                (void)registry.end_terminal(id, state.get());
                state->move_to(WatchPhase::Failed,
                               say<msg::watch_too_many_restarts>(reason, recent.size()));
                while (pause(std::chrono::hours(1))) {
                }
                return;
            }
            const milliseconds delay = asked ? milliseconds(0) : backoff(recent.size());
            if (!asked) recent.push_back(now);
            state->begin_restart(reason, now + restart_wait(delay, launch_took, budget));
            // What is left of the terminal goes first: a hung one must not hold the pipe.
            if (!registry.end_terminal(id, state.get())) return;
            if (!pause(delay)) return;
            state->move_to(WatchPhase::Starting, say<msg::watch_relaunching>(state->restarts()));
            const auto began = Clock::now();
            state->set_ready_by(began + restart_wait(milliseconds(0), launch_took, budget));
            auto relaunched = relaunch_session(registry, deploy, id, account, state, stopping);
            if (stopping) return;
            if (relaunched && *relaunched) {
                launch_took = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
                // A restart asked for while this one ran was this one: the terminal that just
                // came up is not killed again for it. One asked for once it is healthy counts.
                restart_asked = false;
                state->move_to(WatchPhase::Healthy, say<msg::watch_recovered>(seconds_text(launch_took)));
                break;
            }
            if (relaunched) return;  // no longer this watch's session
            reason = say<msg::watch_relaunch_failed>(relaunched.error().message);
            asked = false;
        }
    }
}

KeepAlive::~KeepAlive() { stop_all(); }

void KeepAlive::watch(SessionRegistry& registry, const Deploy& deploy, const std::string& id,
                      LaunchAccount account, std::shared_ptr<WatchState> state) {
    stop(id);
    state->move_to(WatchPhase::Healthy, say<msg::watch_started>());
    auto w = std::make_shared<Watch>(registry, deploy, id, std::move(account), std::move(state));
    std::lock_guard lock(mu_);
    w->thread = std::thread([w] { w->run(); });
    watches_[id] = std::move(w);
}

void KeepAlive::stop(const std::string& id) {
    std::shared_ptr<Watch> w;
    {
        std::lock_guard lock(mu_);
        auto it = watches_.find(id);
        if (it == watches_.end()) return;
        w = std::move(it->second);
        watches_.erase(it);
    }
    w->request_stop();
    if (w->thread.joinable()) w->thread.join();
}

void KeepAlive::stop_all() {
    std::unordered_map<std::string, std::shared_ptr<Watch>> all;
    {
        std::lock_guard lock(mu_);
        all.swap(watches_);
    }
    for (auto& [id, w] : all) w->request_stop();
    for (auto& [id, w] : all) {
        if (w->thread.joinable()) w->thread.join();
    }
}

bool KeepAlive::request_restart(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return false;
    it->second->restart_asked = true;
    return true;
}

}  // namespace vg
