#include "main/session/launch_session.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/messages.h"
#include "methods/record_json.h"
#include "pipeclient/client/sim_replay.h"
#include "pipeclient/protocol/naming.h"
#include "platform/platform.h"
#include "supervisor/launch.h"
#include "supervisor/session_dir.h"
#include "supervisor/term_process.h"
#include "termlog/termlog.h"

namespace vg {
namespace {

constexpr std::chrono::milliseconds kStaleEndWait{10000};

// Launches of one id run one at a time: the second sees the first's outcome (reuse included)
// instead of racing a second terminal into the same directory. Ids that differ only in letter
// case share a lock (one directory and one pipe on Windows).
class IdLocks {
  public:
    std::shared_ptr<std::mutex> acquire(const std::string& id) {
        std::lock_guard lock(mu_);
        auto& slot = locks_[fold_session_id(id)];
        if (!slot) slot = std::make_shared<std::mutex>();
        return slot;
    }
    void release(const std::string& id) {
        std::lock_guard lock(mu_);
        auto it = locks_.find(fold_session_id(id));
        // Only the map holds it: no launch of this id runs or waits.
        if (it != locks_.end() && it->second.use_count() == 1) locks_.erase(it);
    }

  private:
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

IdLocks& id_locks() {
    static IdLocks locks;
    return locks;
}

struct LaunchRequest {
    const std::string& id;
    int64_t login;
    const std::string& password;
    const std::string& server;
    uint64_t timeout_ms;
    std::shared_ptr<WatchState> watch;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::function<void(int64_t)> replaced = nullptr;  // learns the login of a session taken out
};

// The answer for session `id` when it is registered and its terminal answers and is connected;
// nothing otherwise.
std::optional<json::Value> reuse_healthy_session(SessionRegistry& registry, const std::string& id) {
    auto found = registry.find(id);
    if (!found) return std::nullopt;
    auto lease = found->pool->checkout();
    if (!lease) return std::nullopt;
    auto info = lease->client().terminal_info();
    if (!info || !info->connected) return std::nullopt;
    json::Object reply;
    reply["ok"] = true;
    reply["id"] = found->id;
    reply["login"] = found->login;
    reply["server"] = found->server;
    reply["reused"] = true;
    reply["terminal"] = terminal_json(*info);
    return json::Value(std::move(reply));
}

// Takes a registered session of `id` (unhealthy or stale, since it was not reused) out of the
// registry and stops its terminal, so that the new terminal starts alone in the directory.
void evict_stale_session(SessionRegistry& registry, const std::string& id,
                         const std::function<void(int64_t)>& replaced) {
    auto login = registry.evict(id, [&id] {
        platform::write_stderr_line(say<msg::session_evicted>(id));
    });
    if (login && replaced) replaced(*login);
}

// Terminals that launches have started and not yet registered (or given up on).
class StartingTerminals {
  public:
    void add(uint32_t pid) {
        std::lock_guard lock(mu_);
        pids_.insert(pid);
    }
    void remove(uint32_t pid) {
        std::lock_guard lock(mu_);
        pids_.erase(pid);
    }
    std::set<uint32_t> all() {
        std::lock_guard lock(mu_);
        return pids_;
    }

  private:
    std::mutex mu_;
    std::set<uint32_t> pids_;
};

StartingTerminals& starting_terminals() {
    static StartingTerminals s;
    return s;
}

// Keeps a started terminal in starting_terminals() for the rest of the launch.
class StartingGuard {
  public:
    explicit StartingGuard(uint32_t pid) : pid_(pid) { starting_terminals().add(pid); }
    ~StartingGuard() { starting_terminals().remove(pid_); }
    StartingGuard(const StartingGuard&) = delete;
    StartingGuard& operator=(const StartingGuard&) = delete;

  private:
    uint32_t pid_;
};

// The terminals of other sessions (registered, or being started by another launch) and their
// children: never stale, whatever path they report. (Wine reports one path for every hard link
// of the shared executable: another session's terminal can look as if it ran from this one.)
std::set<uint32_t> others_terminals(SessionRegistry& registry, const std::string& id) {
    std::set<uint32_t> keep = starting_terminals().all();
    for (const SessionListing& s : registry.listing()) {
        if (s.id != id && s.pid != 0) keep.insert(s.pid);
    }
    if (auto snap = platform::process_snapshot()) {
        for (const platform::ProcessEntry& e : *snap) {
            if (keep.count(e.parent_pid)) keep.insert(e.pid);
        }
    }
    return keep;
}

// Ends every terminal still running from `exe` (one an earlier failed launch left behind, which
// would otherwise answer this launch's pipe), one operator line each. Paths are compared as the
// pipe name compares them, ignoring case: a terminal at any spelling of `exe` serves its pipe.
void end_stale_terminals(SessionRegistry& registry, const std::string& id, const std::string& exe) {
    auto procs = terminal64_processes();
    if (!procs) return;
    const std::string wanted = platform::to_lower(exe);
    std::optional<std::set<uint32_t>> others;
    for (const TerminalProcess& p : *procs) {
        if (platform::to_lower(p.path) != wanted) continue;
        if (!others) others = others_terminals(registry, id);
        if (others->count(p.pid)) continue;
        auto handle = platform::open_process(p.pid);  // held so that the wait below names it
        if (!kill_pid_tree(p.pid, p.path)) continue;
        platform::write_stderr_line(say<msg::stale_terminal_ended>(id, p.pid));
        // Its pipe and its hold on the executable go with it; the relink and the new terminal
        // must not meet them.
        if (handle) (void)handle->wait(kStaleEndWait);
    }
}

// The session's paths once leftovers are ended and its files written for this account.
std::expected<SessionPaths, RpcError> prepare_directory(SessionRegistry& registry,
                                                        const Deploy& deploy,
                                                        const LaunchRequest& req) {
    SessionPaths paths = session_paths(deploy, req.id);
    end_stale_terminals(registry, req.id, paths.exe);
    if (auto written =
            write_session_files(deploy, paths, req.id, req.login, req.password, req.server);
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    return paths;
}

// Whether the session's terminal is the simulator serving recorded history: asked with the
// simulator's own command, which only a terminal that says it is the simulator is sent.
bool serves_replay(const std::shared_ptr<PipePool>& pool) {
    auto lease = pool->checkout();
    if (!lease) return false;
    auto info = lease->client().terminal_info();
    if (!info || !is_simulator(*info)) return false;
    auto raw = lease->client().send(cmd::kSimReplay, encode_sim_replay_request({}));
    if (!raw) return false;
    auto answer = decode_sim_replay_answer(*raw);
    return answer && answer->replaying;
}

// How the terminal came to be ready: the first start, or the restart for algorithmic trading
// (whose answer also carries trade_allowed, and whose session keeps the server name asked for).
enum class ReadyAfter { FirstStart, Restart };

// Registers the ready terminal as session `req.id` (a session it replaces is discarded outside
// the lock) and answers with the account's server as the terminal reports it, the terminal's
// information and its journal's boot phase.
json::Value register_and_reply(SessionRegistry& registry, const LaunchRequest& req,
                               const SessionPaths& paths, ReadyTerminal ready, ReadyAfter after) {
    auto account = ready.client.account_info();
    const std::string account_server = account ? account->server : std::string();
    json::Object reply;
    reply["ok"] = true;
    reply["id"] = req.id;
    reply["login"] = req.login;
    reply["server"] = account_server;
    reply["reused"] = false;
    if (after == ReadyAfter::Restart) reply["trade_allowed"] = ready.info.trade_allowed;
    reply["terminal"] = terminal_json(ready.info);
    reply["boot"] = boot_json(paths.dir);
    Session s;
    s.child = std::move(ready.child);
    s.id = req.id;
    s.server = after == ReadyAfter::Restart ? req.server : account_server;
    s.dir = paths.dir;
    s.pool = PipePool::from_client(paths.pipe, std::move(ready.client));
    s.login = req.login;
    s.watch = req.watch;
    s.launch_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - req.started).count();
    s.replay = serves_replay(s.pool);
    auto replaced = registry.insert(std::move(s));  // dropped here, outside the lock
    return json::Value(std::move(reply));
}

// The answer when algorithmic trading stayed off after the restart: no session is registered.
json::Value algo_trading_off_reply(const LaunchRequest& req) {
    json::Object reply;
    reply["ok"] = true;
    reply["id"] = req.id;
    reply["login"] = req.login;
    reply["server"] = req.server;
    reply["reused"] = false;
    reply["trade_allowed"] = false;
    reply["note"] = say<msg::algo_trading_note>();
    return json::Value(std::move(reply));
}

RpcResult launch_locked(SessionRegistry& registry, const Deploy& deploy, const LaunchRequest& req) {
    // Another spelling of a registered id names its directory and pipe: refused before anything
    // is touched.
    if (auto existing = registry.case_clash(req.id)) {
        return std::unexpected(case_clash_error(req.id, *existing));
    }
    if (auto reply = reuse_healthy_session(registry, req.id)) return std::move(*reply);
    evict_stale_session(registry, req.id, req.replaced);

    auto prepared = prepare_directory(registry, deploy, req);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const SessionPaths& paths = *prepared;

    LaunchProgress progress(req.id);
    JournalMark journal = journal_mark(paths.dir);
    auto child = start_terminal(paths, say<msg::terminal_start_failed>());
    if (!child) return std::unexpected(std::move(child.error()));
    StartingGuard starting(child->pid());
    auto ready = wait_until_ready(std::move(*child), paths, req.login, req.timeout_ms,
                                  std::move(journal), progress);
    if (!ready) {
        if (is_login_refused(ready.error())) registry.note_refused_launch(req.id, paths.dir);
        return std::unexpected(std::move(ready.error()));
    }
    if (ready->info.trade_allowed) {
        progress.stage(say<msg::stage_algo_on>());
        return register_and_reply(registry, req, paths, std::move(*ready), ReadyAfter::FirstStart);
    }

    auto restarted = restart_for_algo_trading(std::move(*ready), paths, req.timeout_ms, progress);
    if (!restarted) return std::unexpected(std::move(restarted.error()));
    if (!*restarted) return algo_trading_off_reply(req);
    return register_and_reply(registry, req, paths, std::move(**restarted), ReadyAfter::Restart);
}

bool still_watched_by(SessionRegistry& registry, const std::string& id,
                      const std::shared_ptr<WatchState>& watch) {
    auto found = registry.find(id);
    return found && found->watch == watch;
}

std::expected<bool, RpcError> relaunch_locked(SessionRegistry& registry, const Deploy& deploy,
                                              const LaunchRequest& req,
                                              const std::atomic<bool>& cancel) {
    if (cancel || !still_watched_by(registry, req.id, req.watch)) return false;
    auto prepared = prepare_directory(registry, deploy, req);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const SessionPaths& paths = *prepared;

    LaunchProgress progress(req.id, &cancel);
    JournalMark journal = journal_mark(paths.dir);
    auto child = start_terminal(paths, say<msg::terminal_start_failed>());
    if (!child) return std::unexpected(std::move(child.error()));
    StartingGuard starting(child->pid());
    auto ready = wait_until_ready(std::move(*child), paths, req.login, req.timeout_ms,
                                  std::move(journal), progress);
    if (!ready) {
        if (progress.cancelled()) return false;
        return std::unexpected(std::move(ready.error()));
    }
    ReadyAfter after = ReadyAfter::FirstStart;
    if (!ready->info.trade_allowed) {
        auto restarted = restart_for_algo_trading(std::move(*ready), paths, req.timeout_ms, progress);
        if (!restarted) {
            if (progress.cancelled()) return false;
            return std::unexpected(std::move(restarted.error()));
        }
        if (!*restarted) return std::unexpected(rpc_error(kServerError, say<msg::algo_trading_note>()));
        ready.emplace(std::move(**restarted));
        after = ReadyAfter::Restart;
    }
    // Shut down or taken over while this terminal started: it must not outlive the attempt.
    if (cancel || !still_watched_by(registry, req.id, req.watch)) {
        ready->client.close();
        kill_term_tree(ready->child);
        ready->child.process.close();
        return false;
    }
    (void)register_and_reply(registry, req, paths, std::move(*ready), after);
    return true;
}

// Runs `locked` holding the launch lock of `id`.
template <typename Locked>
auto with_id_lock(const std::string& id, Locked&& locked) {
    auto lock = id_locks().acquire(id);
    decltype(locked()) result;
    {
        std::lock_guard serialize(*lock);
        result = locked();
    }
    lock.reset();
    id_locks().release(id);
    return result;
}

}  // namespace

RpcResult launch_session(SessionRegistry& registry, const Deploy& deploy, const std::string& id,
                         int64_t login, const std::string& password, const std::string& server,
                         uint64_t timeout_ms, std::shared_ptr<WatchState> watch,
                         const std::function<void(int64_t login)>& replaced) {
    if (auto ok = check_session_id(id); !ok) {
        return std::unexpected(rpc_error(kInvalidParams, ok.error()));
    }
    LaunchRequest req{id, login, password, server, timeout_ms, std::move(watch)};
    req.replaced = replaced;
    return with_id_lock(id, [&] { return launch_locked(registry, deploy, req); });
}

std::expected<bool, RpcError> relaunch_session(SessionRegistry& registry, const Deploy& deploy,
                                               const std::string& id, const LaunchAccount& account,
                                               const std::shared_ptr<WatchState>& watch,
                                               const std::atomic<bool>& cancel) {
    const LaunchRequest req{id, account.login, account.password, account.server,
                            account.timeout_ms, watch};
    return with_id_lock(id, [&] { return relaunch_locked(registry, deploy, req, cancel); });
}

}  // namespace vg
