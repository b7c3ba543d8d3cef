// The steps of starting a session's terminal, in the order a launch takes them: write the
// session's files, start the terminal hidden, wait until it is ready (pipe, login, connection),
// and restart it once when algorithmic trading is off. Which session is reused, evicted or
// registered, and the answer, are main/session/launch_session.h's.
//
// Every step runs on the caller's thread and takes no lock; launches of one id are serialized by
// the caller. Operator lines (one per readiness stage, servers.dat refreshes) go to stderr.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/rpc_error.h"
#include "core/settings.h"
#include "pipeclient/client/mt5_client.h"
#include "pipeclient/client/records.h"
#include "supervisor/term_process.h"
#include "termlog/termlog.h"

namespace vg {

// The paths of session `id` under term_root (session_dir.h and config_files.h spell them).
struct SessionPaths {
    std::string dir;         // term_root/<id>
    std::string exe;         // dir/terminal64.exe
    std::string login_file;  // dir/vardlen_login.ini, named on the terminal's command line
    std::string common_ini;  // dir/Config/common.ini
    std::string pipe;        // the pipe the terminal at `exe` serves
};
SessionPaths session_paths(const Deploy& deploy, std::string_view id);

// Operator feedback while a launch waits: one line per readiness stage reached, with the time
// since the object was made. It also carries the launch's cancellation: once `*cancel` is true,
// the waits below end at their next try, stop the terminal they started and fail.
class LaunchProgress {
  public:
    explicit LaunchProgress(std::string id, const std::atomic<bool>* cancel = nullptr);
    void stage(std::string_view what) const;
    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }

  private:
    std::string id_;
    std::chrono::steady_clock::time_point start_;
    const std::atomic<bool>* cancel_;
};

// The error of a launch step ended by LaunchProgress's cancellation: msg::launch_cancelled.

// Guarantees the session directory holds a terminal (prepare_session_dir), the login file for
// this account, the [Experts] recipe in common.ini, and an address book in step with `server`
// (a failed refresh is reported and does not stop the launch). Errors are -32000 and leave what
// was already written.
std::expected<void, RpcError> write_session_files(const Deploy& deploy, const SessionPaths& paths,
                                                  std::string_view id, int64_t login,
                                                  std::string_view password,
                                                  std::string_view server);

// Starts the session's terminal hidden (spawn_terminal_hidden). `failure` begins the -32000
// message when it cannot be started.
std::expected<TermChild, RpcError> start_terminal(const SessionPaths& paths,
                                                  std::string_view failure);

// A started terminal whose pipe answers, with the connection that found it ready and the
// terminal's information as that connection last read it.
struct ReadyTerminal {
    TermChild child;
    Mt5Client client;
    TerminalInfo info;
};

// Waits until the terminal serves its pipe, is logged in to `login` and is connected to the
// trade server. The pipe and the login have `timeout_ms` each and stop the terminal on expiry
// (-32000); the connection has at most 150 s and its expiry only ends the wait. A terminal that
// ends during any of them ends the wait at once (-32000, ended_before_ready_text). During the
// pipe and login waits the lines of the session's journal written after `journal_before_start`
// (journal_mark of the session directory, taken before the terminal was started) are watched: a
// refused login (LoginRefusalWatch) stops the terminal as a time-out does and fails at once
// (-32000, login_refused_text). A failure of the final terminal_info is the client's error
// (mt5_err); the terminal then keeps running.
// msg::ended_before_ready_code, or msg::ended_before_ready when the code is not known (-1).
std::string ended_before_ready_text(int exit_code);
// msg::login_refused: {message} is the journal line's message column.
std::string login_refused_text(std::string_view journal_message);
// Whether `e` is a login_refused_text error.
bool is_login_refused(const RpcError& e);

std::expected<ReadyTerminal, RpcError> wait_until_ready(TermChild child, const SessionPaths& paths,
                                                        int64_t login, uint64_t timeout_ms,
                                                        JournalMark journal_before_start,
                                                        const LaunchProgress& progress);

// For a ready terminal whose algorithmic trading is off: stops it, puts the [Experts] recipe
// back and starts it again, then waits up to `timeout_ms` for a pipe connection that reports
// trading allowed. The terminal ready again with a fresh connection; nullopt when trading stayed
// off (the terminal is stopped); an error when it could not be restarted, ended during the wait
// (at once, ended_before_ready_text) or the fresh connection failed.
std::expected<std::optional<ReadyTerminal>, RpcError> restart_for_algo_trading(
    ReadyTerminal terminal, const SessionPaths& paths, uint64_t timeout_ms,
    const LaunchProgress& progress);

}  // namespace vg
