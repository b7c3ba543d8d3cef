#include "main/session/launch_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "methods/record_json.h"
#include "pipeclient/protocol/naming.h"
#include "platform/platform.h"
#include "supervisor/config_files.h"
#include "supervisor/servers_dat.h"
#include "supervisor/session_dir.h"
#include "supervisor/term_process.h"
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
constexpr std::string_view kAlgoNote = "AlgoTrading 自愈重启后仍未开启——GUI 手动点一次";

// A deadline `budget_ms` from now; a budget too large for the clock saturates instead of
// overflowing.
Clock::time_point deadline_after(uint64_t budget_ms) {
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now);
    if (budget_ms >= static_cast<uint64_t>(room.count())) return Clock::time_point::max();
    return now + milliseconds(static_cast<int64_t>(budget_ms));
}

bool timed_out(Clock::time_point deadline) { return Clock::now() > deadline; }

RpcError server_error(std::string message) { return rpc_error(kServerError, std::move(message)); }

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

// Operator feedback while a launch waits: one line per readiness stage reached.
class Progress {
public:
    explicit Progress(std::string id) : id_(std::move(id)), start_(Clock::now()) {}
    void stage(std::string_view what) const {
        const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", secs);
        platform::write_stderr_line("[bridge] 会话 " + id_ + " 启动进度：" + std::string(what) + "（" + buf + "s）");
    }

private:
    std::string id_;
    Clock::time_point start_;
};

// Reuse check: the session's terminal answers and is connected.
std::optional<json::Value> healthy_reuse_reply(const SessionListing& s) {
    auto lease = s.pool->checkout();
    if (!lease) return std::nullopt;
    auto info = lease->client().terminal_info();
    if (!info || !info->connected) return std::nullopt;
    json::Object reply;
    reply["ok"] = true;
    reply["id"] = s.id;
    reply["login"] = s.login;
    reply["server"] = s.server;
    reply["reused"] = true;
    reply["terminal"] = terminal_json(*info);
    return json::Value(std::move(reply));
}

std::string account_server_or_empty(Mt5Client& client) {
    auto acc = client.account_info();
    return acc ? acc->server : std::string();
}

RpcResult launch_locked(SessionRegistry& registry, const Deploy& deploy, const std::string& id,
                        int64_t login, const std::string& password, const std::string& server,
                        uint64_t timeout_ms) {
    // Another spelling of a registered id names its directory and pipe: refused before anything
    // is touched.
    if (auto existing = registry.case_clash(id)) {
        return std::unexpected(case_clash_error(id, *existing));
    }

    // A. Reuse check.
    if (auto found = registry.find(id)) {
        if (auto reply = healthy_reuse_reply(*found)) return std::move(*reply);
    }

    // B. Removal of an unhealthy or stale entry; the kill runs under the registry lock.
    registry.evict(id, [&id] {
        platform::write_stderr_line("[bridge] 会话 " + id + " 病态（终端死/断连）——拆除重拉");
    });

    // C. Preparation and files.
    const char sep = platform::path_separator();
    const std::string dir = deploy.term_root + sep + id;
    const std::string exe = dir + sep + "terminal64.exe";
    const std::string ini = dir + sep + "vardlen_login.ini";
    const std::string common_ini = dir + sep + "Config" + sep + "common.ini";

    if (auto prepared = prepare_session_dir(deploy, dir); !prepared) {
        return std::unexpected(server_error(prepared.error()));
    }
    if (auto w = write_login_file(dir, login, password, server); !w) {
        return std::unexpected(server_error("login ini 写入失败: " + w.error()));
    }
    if (auto r = force_experts_recipe(common_ini); !r) {
        return std::unexpected(server_error("common.ini 配方重写失败: " + r.error()));
    }
    {
        const auto roots = mt5_user_terminal_roots();
        const RefreshOutcome outcome = refresh_servers_dat(dir, server, deploy.template_dir, roots);
        if (outcome.kind == RefreshOutcome::Kind::Refreshed) {
            platform::write_stderr_line("[bridge] 会话 " + id + " servers.dat 已刷新（" +
                                        std::string(seed_source_name(outcome.source)) + "，" +
                                        std::to_string(outcome.bytes) + "B）");
        } else if (outcome.kind == RefreshOutcome::Kind::Failed) {
            platform::write_stderr_line("[bridge] 会话 " + id + " servers.dat 刷新失败：" + outcome.error);
        }
    }

    // D. Start.
    Progress progress(id);
    auto spawned = spawn_terminal_hidden(exe, ini);
    if (!spawned) return std::unexpected(server_error("terminal64.exe 拉起失败: " + spawned.error()));
    TermChild child = std::move(*spawned);
    const std::string pipe = compute_pipe_name(exe);

    // E. Readiness: pipe, login, connection.
    Mt5Client client;
    {
        const auto deadline = deadline_after(timeout_ms);
        while (true) {
            if (timed_out(deadline)) {
                child.process.terminate(1);
                return std::unexpected(server_error("终端 " + std::to_string(timeout_ms) +
                                                    "ms 内未就绪（管道/登录超时）——查服务器名/账号密码"));
            }
            Mt5Client attempt;
            if (attempt.initialize(pipe)) {
                client = std::move(attempt);
                break;
            }
            std::this_thread::sleep_for(kPipeRetryPause);
        }
    }
    progress.stage("管道已通");

    int64_t account_login = 0;
    {
        const auto deadline = deadline_after(timeout_ms);
        while (true) {
            if (timed_out(deadline)) {
                child.process.terminate(1);
                return std::unexpected(server_error("管道已通但登录未完成（超时）——查账号密码"));
            }
            auto acc = client.account_info();
            if (acc && acc->login == login && !acc->server.empty()) {
                account_login = acc->login;
                break;
            }
            std::this_thread::sleep_for(kLoginRetryPause);
        }
    }
    progress.stage("账号 " + std::to_string(account_login) + " 已登录");

    {
        const auto deadline =
            deadline_after(std::min<uint64_t>(timeout_ms, kConnectBudgetCap.count()));
        bool connected = false;
        while (true) {
            auto info = client.terminal_info();
            if (info && info->connected) {
                connected = true;
                break;
            }
            if (timed_out(deadline)) break;
            std::this_thread::sleep_for(kConnectRetryPause);
        }
        progress.stage(connected ? "已连接交易服务器" : "连接等待到时，继续");
    }

    auto final_info = client.terminal_info();
    if (!final_info) return std::unexpected(mt5_err(std::move(final_info.error())));

    // F. Algorithmic-trading check.
    if (final_info->trade_allowed) {
        progress.stage("AlgoTrading 已开启");
        const std::string account_server = account_server_or_empty(client);
        json::Object reply;
        reply["ok"] = true;
        reply["id"] = id;
        reply["login"] = account_login;
        reply["server"] = account_server;
        reply["reused"] = false;
        reply["terminal"] = terminal_json(*final_info);
        reply["boot"] = boot_json(dir);
        Session s;
        s.child = std::move(child);
        s.id = id;
        s.server = account_server;
        s.dir = dir;
        s.pool = PipePool::from_client(pipe, std::move(client));
        s.login = account_login;
        auto replaced = registry.insert(std::move(s));  // dropped here, outside the lock
        return json::Value(std::move(reply));
    }

    // Self-healing restart, once.
    progress.stage("AlgoTrading 未开启——自愈重启");
    client.close();
    kill_term_tree(child);
    child.process.close();
    std::this_thread::sleep_for(kSettleBeforeRestart);
    (void)force_experts_recipe(common_ini);
    auto respawned = spawn_terminal_hidden(exe, ini);
    if (!respawned) {
        return std::unexpected(server_error("terminal64.exe 自愈重启失败: " + respawned.error()));
    }
    TermChild new_child = std::move(*respawned);
    {
        const auto deadline = deadline_after(timeout_ms);
        while (true) {
            if (timed_out(deadline)) {
                new_child.process.terminate(1);
                new_child.process.close();
                progress.stage("自愈重启后 AlgoTrading 仍未开启");
                json::Object reply;
                reply["ok"] = true;
                reply["id"] = id;
                reply["login"] = login;
                reply["server"] = server;
                reply["reused"] = false;
                reply["trade_allowed"] = false;
                reply["note"] = std::string(kAlgoNote);
                return json::Value(std::move(reply));
            }
            Mt5Client waiting;
            if (waiting.initialize(pipe)) {
                auto info = waiting.terminal_info();
                if (info && info->trade_allowed) break;
            }
            std::this_thread::sleep_for(kRestartRetryPause);
        }
    }

    Mt5Client fresh;
    if (auto init = fresh.initialize(pipe); !init) return std::unexpected(mt5_err(std::move(init.error())));
    auto info = fresh.terminal_info();
    if (!info) return std::unexpected(mt5_err(std::move(info.error())));
    progress.stage("自愈重启后 AlgoTrading 已开启");
    const std::string account_server = account_server_or_empty(fresh);

    json::Object reply;
    reply["ok"] = true;
    reply["id"] = id;
    reply["login"] = login;
    reply["server"] = account_server;
    reply["reused"] = false;
    reply["trade_allowed"] = info->trade_allowed;
    reply["terminal"] = terminal_json(*info);
    reply["boot"] = boot_json(dir);
    Session s;
    s.child = std::move(new_child);
    s.id = id;
    s.server = server;
    s.dir = dir;
    s.pool = PipePool::from_client(pipe, std::move(fresh));
    s.login = login;
    auto replaced = registry.insert(std::move(s));
    return json::Value(std::move(reply));
}

}  // namespace

RpcResult launch_session(SessionRegistry& registry, const Deploy& deploy, const std::string& id,
                         int64_t login, const std::string& password, const std::string& server,
                         uint64_t timeout_ms) {
    if (auto ok = check_session_id(id); !ok) return std::unexpected(rpc_error(kInvalidParams, ok.error()));

    auto lock = id_locks().acquire(id);
    RpcResult result;
    {
        std::lock_guard serialize(*lock);
        result = launch_locked(registry, deploy, id, login, password, server, timeout_ms);
    }
    lock.reset();
    id_locks().release(id);
    return result;
}

}  // namespace vg
