// The session registry: the service's central shared state, a map from session id to Session
// guarded by one mutex. Only the named operations of SessionRegistry run under the lock, each for
// its own duration; reap_session() and the snapshots' users run outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/rpc_error.h"
#include "main/session/watch_state.h"
#include "pipe_pool/pipe_pool.h"
#include "supervisor/term_process.h"

namespace vg {

// One terminal the service can talk to. Discarding a Session closes the process handle of
// `child` (the terminal keeps running) and releases the share of `pool`; it never kills.
struct Session {
    std::optional<TermChild> child;       // absent for an attached terminal
    std::string id;
    std::string server;
    std::optional<std::string> dir;       // absent for an attached terminal
    std::shared_ptr<PipePool> pool;
    int64_t login = 0;
    std::shared_ptr<WatchState> watch;    // set for a kept-alive session only
    double launch_seconds = 0;            // how long the launch that registered it took
    bool replay = false;                  // a simulator serving recorded history

    bool spawned() const { return dir.has_value(); }
};

// Session ids name a directory under term_root and a pipe, and on Windows both ignore letter
// case: ids are compared for registration and launch serialization after this folding, the same
// lower-casing the pipe name applies to the executable's path.
std::string fold_session_id(std::string_view id);

// The registered id in `sessions` that equals `id` ignoring case but not exactly, if any.
std::optional<std::string> case_clash_in(const std::unordered_map<std::string, Session>& sessions,
                                         std::string_view id);

// -32602 for registering `id` while `existing` (equal to it ignoring case) is registered.
RpcError case_clash_error(std::string_view id, std::string_view existing);

struct SessionListing {
    std::string id;
    int64_t login = 0;
    std::string server;
    bool spawned = false;
    std::shared_ptr<PipePool> pool;
    std::shared_ptr<WatchState> watch;
    uint32_t pid = 0;  // the launched terminal's, 0 for an attached one or once it was ended
    double launch_seconds = 0;
    bool replay = false;
};

struct SessionDir {
    std::string id;
    std::string dir;
};

class SessionRegistry {
public:
    // Route a forwarded call: the session named by `id`, or the only session when `id` is absent.
    // A kept-alive session that is being restarted, or whose watch gave up, answers with its
    // watch's error instead (WatchState::call_error).
    std::expected<std::shared_ptr<PipePool>, RpcError> route(const std::optional<std::string>& id);

    // The session id a request path names (`raw`: the path's text between its slashes, as sent):
    // `raw` when a session is registered under it, else its percent-decoding when that is UTF-8
    // (what browsers and clients send for "zürich" or "a&b"), else `raw`.
    std::string path_id(std::string_view raw);

    // Everything below takes the lock for its own duration only.
    size_t size();
    // Build of the first session in map order, 0 when there is none.
    int32_t first_build();
    // Inserts `s` under its id; returns the session it replaced (to be discarded by the caller
    // outside the lock).
    std::optional<Session> insert(Session s);
    std::optional<Session> remove(const std::string& id);
    // Moves every session out (the map is left empty).
    std::vector<Session> drain_all();
    std::vector<SessionListing> listing();
    // Look-up for a launch's reuse check: (pool share, login, server).
    std::optional<SessionListing> find(const std::string& id);
    // case_clash_in over the registered sessions. Registration refuses such an id, so at most one
    // spelling of an id is registered; look-ups stay exact.
    std::optional<std::string> case_clash(std::string_view id);
    // The id and directory of every launched session, in map order.
    std::vector<SessionDir> session_dirs();
    // A launch of `id` in `dir` whose login the terminal's journal reported refused: its
    // directory stays, and its journal is listed (refused_launch_dirs) until `id` is registered.
    void note_refused_launch(const std::string& id, std::string dir);
    // The noted refused launches whose id is not registered, in ascending id order.
    std::vector<SessionDir> refused_launch_dirs();

    // Registers the terminal behind `client` (handshaken on `pipe`) as session `id`: its login
    // from the client's account call (0 when that fails), `server` as given, a pool made from
    // the client. The clash check, the account call, the pool and the insert happen under one
    // hold of the lock, so that a concurrent attach cannot interleave between them; a session it
    // replaces is discarded under the lock (its handle is closed, its terminal keeps running).
    // When a registered id equals `id` ignoring case but not exactly, nothing is registered,
    // `client` is left as it was and that id is returned.
    std::optional<std::string> register_attached(const std::string& id, std::string server,
                                                 std::string pipe, Mt5Client&& client);

    // Takes session `id` out and, for a launched one, kills its terminal tree and closes the
    // handle, all under the lock; `before_kill` runs first, under the lock, when there is such a
    // session. Returns its login; nothing when there was none.
    std::optional<int64_t> evict(const std::string& id, const std::function<void()>& before_kill);

    // For the watch `owner` of session `id`: kills the session's terminal tree and closes its
    // handle, leaving the session registered (its calls get the watch's error meanwhile). False,
    // and nothing done, when `id` is not registered with that watch.
    bool end_terminal(const std::string& id, const WatchState* owner);
    // Gives the registered session `id` the watch `watch` when it has none and is a launched
    // session; returns whether it did.
    bool set_watch(const std::string& id, std::shared_ptr<WatchState> watch);

private:
    std::mutex mu_;
    std::unordered_map<std::string, Session> sessions_;  // guarded by mu_
    std::map<std::string, std::string> refused_launches_;  // id -> dir; guarded by mu_
};

// Tears a removed session down: kills the terminal tree (launched sessions only), closes the
// handle, optionally deletes the directory (errors ignored), releases the pool share.
void reap_session(Session s, bool remove_dir);

}  // namespace vg
