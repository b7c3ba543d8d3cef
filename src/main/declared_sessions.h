// Declared sessions: the sessions a service keeps running, listed in a JSON file
// (VARDLEN_SESSIONS) rather than launched by callers, so that a restarted service comes back
// with them.
//
// The file is an object with a "sessions" list (other members are refused, so that later ones
// can be added safely):
//   {"sessions": [{"id": "s1", "login": 51234567, "server": "Broker-Demo",
//                  "password_file": "/secrets/s1.password",   (or "password_env": "S1_PASSWORD")
//                  "keep_alive": true, "timeout_ms": 90000}]}
// A bad file (not JSON, an unknown member, an id twice ignoring letter case, no usable password
// source) is refused as a whole, with a line naming the entry and the member.
//
// At start the entries are launched a few at a time; the service is ready once each was launched
// once, whatever the outcome. A reload (SIGHUP, bridge.reload) reads the file again and launches
// new entries, shuts down removed ones and relaunches changed ones; a bad file changes nothing.
// Entries are never retried on their own: one that failed, or that a caller shut down, stays down
// until the next reload or start. Passwords stay in memory and never appear in an answer or line.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rpc_error.h"
#include "core/settings.h"
#include "json/json.h"
#include "main/session/keep_alive.h"
#include "main/session/registry.h"

namespace vg {

inline constexpr uint64_t kDeclaredTimeoutMs = 90000;
// Launches of declared sessions running at once.
inline constexpr size_t kDeclaredParallel = 4;

// One entry as written in the file.
struct DeclaredSession {
    std::string id;
    int64_t login = 0;
    std::string server;
    std::optional<std::string> password_file;
    std::optional<std::string> password_env;
    bool keep_alive = true;
    uint64_t timeout_ms = kDeclaredTimeoutMs;
};

// Reads the file's text. The error is the operator line's detail: "<where>: <what>", where is
// "the file" or the entry (its position and id) and its member.
std::expected<std::vector<DeclaredSession>, std::string> parse_sessions_text(std::string_view text);

// An entry with its password read from its source.
struct ResolvedSession {
    DeclaredSession entry;
    std::string password;
};

// Reads the file at `path` and each entry's password. An unset or empty variable, an unreadable
// or empty file is an error naming the entry and member. A password file that others may read
// (POSIX mode bits; not known on Windows) adds one line to `warnings`.
std::expected<std::vector<ResolvedSession>, std::string> load_sessions_file(
    std::string_view path, std::vector<std::string>* warnings);

// What became of a declared entry.
// Up and Failed say how the last launch ended; the session may have gone since (shut down by a
// caller, or its watch gave up).
enum class DeclaredState { Pending, Launching, Up, Failed };
std::string_view declared_state_name(DeclaredState s);  // "pending", "launching", "up", "failed"

struct DeclaredStatus {
    std::string id;
    DeclaredState state = DeclaredState::Pending;
    std::string error;  // why the last launch failed (Failed only)
};

// Declared entries of the running service (declared_sessions()) that are not among `listed`,
// with the state health and metrics give them: "failed" (the launch failed), "starting" (not
// launched yet); one that was up and is gone (a caller shut it down) is left out.
std::vector<std::pair<std::string, std::string>> declared_absent(
    const std::vector<std::string>& listed);

class DeclaredSessions {
  public:
    // `path` empty: no file, nothing declared, ready at once.
    explicit DeclaredSessions(std::string path);

    // Reads and checks the file before anything runs; the error is the line refusing the start.
    std::expected<void, std::string> load();
    // Launches the loaded entries on a thread of its own, kDeclaredParallel at a time.
    // `registry` and `deploy` must outlive the service.
    void start(SessionRegistry& registry, KeepAlive& watches, const Deploy& deploy);
    // Reads the file again and applies it; waits for a start or reload still running. The
    // answer names what was launched, relaunched and shut down; a bad file is -32602 with the
    // reason, and nothing changes.
    RpcResult reload();

    // Every entry of the start was launched once (always true without a file).
    bool ready() const;
    // {"ready", "declared", "launched", "sessions": [{"id", "state", "error"?}]}
    json::Object readiness() const;
    std::vector<DeclaredStatus> statuses() const;
    const std::string& path() const { return path_; }

  private:
    void launch_all(const std::vector<ResolvedSession>& entries);
    void launch_one(const ResolvedSession& s);
    void set_state(const std::string& id, DeclaredState state, std::string error = {});

    const std::string path_;
    SessionRegistry* registry_ = nullptr;
    KeepAlive* watches_ = nullptr;
    const Deploy* deploy_ = nullptr;
    std::mutex apply_mu_;                 // one start or reload applies at a time
    mutable std::mutex mu_;               // guards the members below
    std::vector<ResolvedSession> applied_;
    std::vector<DeclaredStatus> status_;  // in file order
    bool started_ = false;
    bool ready_ = false;
};

// The service's declared sessions, once main has made them; nullptr before (tests, tools).
DeclaredSessions* declared_sessions();
void install_declared_sessions(DeclaredSessions* d);

// Reads VARDLEN_SESSIONS and installs the declared sessions (warnings, such as a password file
// others may read, are printed): the error line refuses the start.
std::expected<DeclaredSessions*, std::string> prepare_declared_sessions();
// bridge.reload: DeclaredSessions::reload, or -32602 when no file is declared.
RpcResult bridge_reload();
// bridge.ready: DeclaredSessions::readiness (ready, nothing declared, without a file).
RpcResult bridge_ready();

// Starts the declared sessions' launches and has SIGHUP reload them (where the OS has it).
void begin_declared_sessions(SessionRegistry& registry, KeepAlive& watches, const Deploy& deploy);

}  // namespace vg
