#include "supervisor/launch.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "core/messages.h"
#include "pipeclient/protocol/naming.h"
#include "platform/platform.h"
#include "supervisor/config_files.h"
#include "supervisor/servers_dat.h"
#include "supervisor/session_dir.h"
#include "termlog/termlog.h"

namespace vg {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPipeRetryPause{1000};
constexpr milliseconds kLoginRetryPause{1000};
constexpr milliseconds kConnectRetryPause{500};
constexpr milliseconds kConnectBudgetCap{150000};
constexpr milliseconds kSettleBeforeRestart{1500};
constexpr milliseconds kRestartRetryPause{1000};

RpcError server_error(std::string message) { return rpc_error(kServerError, std::move(message)); }

// A deadline `budget_ms` from now; a budget too large for the clock saturates instead of
// overflowing.
Clock::time_point deadline_after(uint64_t budget_ms) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now);
    if (budget_ms >= static_cast<uint64_t>(room.count())) return Clock::time_point::max();
    return now + milliseconds(static_cast<int64_t>(budget_ms));
}

// Whether the deadline is looked at before each try (a try never starts after it) or after each
// try (a try that starts before it is the last).
enum class DeadlineCheck { BeforeEachTry, AfterEachTry };

// Calls `attempt` every `pause` until it returns true (true) or `deadline` has passed or the
// launch was cancelled (false).
template <typename Attempt>
bool poll_until(Clock::time_point deadline, milliseconds pause, DeadlineCheck check,
                const LaunchProgress& progress, Attempt&& attempt) {
    while (true) {
        if (progress.cancelled()) return false;
        if (check == DeadlineCheck::BeforeEachTry && Clock::now() > deadline) return false;
        if (attempt()) return true;
        if (check == DeadlineCheck::AfterEachTry && Clock::now() > deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

// A cancelled wait: the terminal it started is ended with its tree.
std::unexpected<RpcError> cancelled(TermChild& child) {
    kill_term_tree(child);
    child.process.close();
    return std::unexpected(server_error(say<msg::launch_cancelled>()));
}

// Whether a started terminal has ended, for the waits on it: a terminal that ends before it is
// ready ends the wait at once. Waiting out the budget would gain nothing, and the time-out's
// text would blame the server, the account or the trading setting.
class EndWatch {
  public:
    // `dir`: the terminal's data directory, whose journal may say why it ended.
    EndWatch(TermChild& child, std::string dir) : child_(child), dir_(std::move(dir)) {}
    // Checks now; true from the first check that found the process ended.
    bool ended() {
        if (!code_) code_ = child_.process.wait(std::chrono::milliseconds(0));
        return code_.has_value();
    }
    bool seen() const { return code_.has_value(); }
    // The error names the exit code; its data carries the journal's last error line, if the
    // newest journal ends with one (such as a file the terminal could not read).
    std::unexpected<RpcError> error() {
        child_.process.close();
        RpcError e = server_error(ended_before_ready_text(*code_));
        if (auto line = last_error_line()) {
            json::Object data;
            data["journal"] = std::move(*line);
            e.data = json::Value(std::move(data));
        }
        return std::unexpected(std::move(e));
    }

  private:
    std::optional<std::string> last_error_line() const {
        auto files = recent_log_files(dir_);
        if (files.empty()) return std::nullopt;
        auto bytes = platform::read_file(files.front());
        if (!bytes) return std::nullopt;
        auto lines = decode_lines(*bytes);
        if (lines.empty() || lines.back().level != 2) return std::nullopt;
        return lines.back().source + ": " + lines.back().message;
    }

    TermChild& child_;
    std::string dir_;
    std::optional<int> code_;
};

// This start's journal, looked at on every try of the pipe and login waits: a login the server
// refused ends the wait at once instead of after the budget with a time-out's text.
class JournalWatch {
  public:
    JournalWatch(std::string_view dir, JournalMark mark)
        : dir_(dir), mark_(std::move(mark)), start_(Clock::now()) {}
    // Reads what the journal gained; true from the first read that shows a refusal.
    bool refused() {
        if (!refusal_) {
            const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start_);
            refusal_ =
                watch_.see(journal_lines_since(dir_, mark_), static_cast<uint64_t>(ms.count()));
        }
        return refusal_.has_value();
    }
    bool seen() const { return refusal_.has_value(); }
    // Ends the terminal as a time-out does.
    std::unexpected<RpcError> error(TermChild& child) {
        child.process.terminate(1);
        return std::unexpected(server_error(login_refused_text(*refusal_)));
    }

  private:
    std::string dir_;
    JournalMark mark_;
    Clock::time_point start_;
    LoginRefusalWatch watch_;
    std::optional<std::string> refusal_;
};

}  // namespace

std::string login_refused_text(std::string_view journal_message) {
    return say<msg::login_refused>(journal_message);
}

bool is_login_refused(const RpcError& e) {
    return e.code == kServerError && e.message.starts_with(login_refused_text(""));
}

std::string ended_before_ready_text(int exit_code) {
    // -1: the code went to another parent (the stand-in's detached start).
    if (exit_code == -1) return say<msg::ended_before_ready>();
    return say<msg::ended_before_ready_code>(exit_code);
}

SessionPaths session_paths(const Deploy& deploy, std::string_view id) {
    SessionPaths p;
    p.dir = session_dir_path(deploy.term_root, id);
    p.exe = session_exe_path(p.dir);
    p.login_file = login_file_path(p.dir);
    p.common_ini = common_ini_path(p.dir);
    p.pipe = compute_pipe_name(p.exe);
    return p;
}

LaunchProgress::LaunchProgress(std::string id, const std::atomic<bool>* cancel)
    : id_(std::move(id)), start_(Clock::now()), cancel_(cancel) {}

void LaunchProgress::stage(std::string_view what) const {
    const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", secs);
    platform::write_stderr_line(say<msg::launch_stage_line>(id_, what, buf));
}

std::expected<void, RpcError> write_session_files(const Deploy& deploy, const SessionPaths& paths,
                                                  std::string_view id, int64_t login,
                                                  std::string_view password,
                                                  std::string_view server) {
    if (auto prepared = prepare_session_dir(deploy, paths.dir); !prepared) {
        return std::unexpected(server_error(prepared.error()));
    }
    if (auto w = write_login_file(paths.dir, login, password, server); !w) {
        return std::unexpected(server_error(say<msg::login_ini_failed>(w.error())));
    }
    if (auto r = force_experts_recipe(paths.common_ini); !r) {
        return std::unexpected(server_error(say<msg::common_ini_failed>(r.error())));
    }
    const auto roots = mt5_user_terminal_roots();
    const RefreshOutcome outcome =
        refresh_servers_dat(paths.dir, server, deploy.template_dir, roots);
    if (outcome.kind == RefreshOutcome::Kind::Refreshed) {
        platform::write_stderr_line(say<msg::servers_dat_refreshed>(
            id, seed_source_name(outcome.source), outcome.bytes));
    } else if (outcome.kind == RefreshOutcome::Kind::Failed) {
        platform::write_stderr_line(say<msg::servers_dat_refresh_failed>(id, outcome.error));
    }
    return {};
}

std::expected<TermChild, RpcError> start_terminal(const SessionPaths& paths,
                                                  std::string_view failure) {
    auto spawned = spawn_terminal_hidden(paths.exe, paths.login_file);
    if (!spawned) return std::unexpected(server_error(std::string(failure) + spawned.error()));
    return std::move(*spawned);
}

std::expected<ReadyTerminal, RpcError> wait_until_ready(TermChild child, const SessionPaths& paths,
                                                        int64_t login, uint64_t timeout_ms,
                                                        JournalMark journal_before_start,
                                                        const LaunchProgress& progress) {
    EndWatch end(child, paths.dir);
    JournalWatch journal(paths.dir, std::move(journal_before_start));
    Mt5Client client;
    auto pipe_answers = [&] {
        Mt5Client attempt;
        if (!attempt.initialize(paths.pipe)) return end.ended() || journal.refused();
        client = std::move(attempt);
        return true;
    };
    if (!poll_until(deadline_after(timeout_ms), kPipeRetryPause, DeadlineCheck::BeforeEachTry,
                    progress, pipe_answers)) {
        if (progress.cancelled()) return cancelled(child);
        child.process.terminate(1);
        return std::unexpected(server_error(say<msg::launch_pipe_timeout>(timeout_ms)));
    }
    if (end.seen()) return end.error();
    if (journal.seen()) return journal.error(child);
    progress.stage(say<msg::stage_pipe_open>());

    auto account_logged_in = [&] {
        auto acc = client.account_info();
        return (acc && acc->login == login && !acc->server.empty()) || end.ended() ||
               journal.refused();
    };
    if (!poll_until(deadline_after(timeout_ms), kLoginRetryPause, DeadlineCheck::BeforeEachTry,
                    progress, account_logged_in)) {
        if (progress.cancelled()) return cancelled(child);
        child.process.terminate(1);
        return std::unexpected(server_error(say<msg::launch_login_timeout>()));
    }
    if (end.seen()) return end.error();
    if (journal.seen()) return journal.error(child);
    progress.stage(say<msg::stage_logged_in>(login));

    auto server_connected = [&] {
        auto info = client.terminal_info();
        return (info && info->connected) || end.ended();
    };
    const auto connect_deadline =
        deadline_after(std::min<uint64_t>(timeout_ms, kConnectBudgetCap.count()));
    const bool connected = poll_until(connect_deadline, kConnectRetryPause,
                                      DeadlineCheck::AfterEachTry, progress, server_connected);
    if (progress.cancelled()) return cancelled(child);
    if (end.seen()) return end.error();
    progress.stage(connected ? say<msg::stage_connected>() : say<msg::stage_connect_wait_over>());

    auto info = client.terminal_info();
    if (!info) return std::unexpected(mt5_err(std::move(info.error())));
    return ReadyTerminal{std::move(child), std::move(client), std::move(*info)};
}

std::expected<std::optional<ReadyTerminal>, RpcError> restart_for_algo_trading(
    ReadyTerminal terminal, const SessionPaths& paths, uint64_t timeout_ms,
    const LaunchProgress& progress) {
    progress.stage(say<msg::stage_algo_restart>());
    terminal.client.close();
    kill_term_tree(terminal.child);
    terminal.child.process.close();
    std::this_thread::sleep_for(kSettleBeforeRestart);
    (void)force_experts_recipe(paths.common_ini);

    auto child = start_terminal(paths, say<msg::terminal_restart_failed>());
    if (!child) return std::unexpected(std::move(child.error()));
    EndWatch end(*child, paths.dir);
    auto trading_allowed = [&] {
        Mt5Client waiting;
        if (!waiting.initialize(paths.pipe)) return end.ended();
        auto info = waiting.terminal_info();
        return (info && info->trade_allowed) || end.ended();
    };
    if (!poll_until(deadline_after(timeout_ms), kRestartRetryPause, DeadlineCheck::BeforeEachTry,
                    progress, trading_allowed)) {
        if (progress.cancelled()) return cancelled(*child);
        child->process.terminate(1);
        child->process.close();
        progress.stage(say<msg::stage_algo_still_off>());
        return std::optional<ReadyTerminal>();
    }
    if (end.seen()) return end.error();

    Mt5Client fresh;
    if (auto init = fresh.initialize(paths.pipe); !init) {
        return std::unexpected(mt5_err(std::move(init.error())));
    }
    auto info = fresh.terminal_info();
    if (!info) return std::unexpected(mt5_err(std::move(info.error())));
    progress.stage(say<msg::stage_algo_on_after_restart>());
    return std::optional<ReadyTerminal>(
        ReadyTerminal{std::move(*child), std::move(fresh), std::move(*info)});
}

}  // namespace vg
