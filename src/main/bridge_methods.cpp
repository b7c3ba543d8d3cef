// The bridge.* control methods. Each reads its params, works on the registry (whose named
// operations take its lock for their own duration only) and builds its answer.
#include "main/bridge_methods.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/messages.h"
#include "core/version.h"
#include "main/events/event_hub.h"
#include "main/report/report_method.h"
#include "main/session/keep_alive.h"
#include "main/session/launch_session.h"
#include "main/session/session_probe.h"
#include "methods/params.h"
#include "methods/record_json.h"
#include "pipeclient/client/sim_replay.h"
#include "pipeclient/protocol/naming.h"
#include "platform/platform.h"
#include "termlog/termlog.h"

namespace vg {

namespace {

constexpr std::chrono::seconds kDrainLimit{10};
// A stop request from outside: all calls in flight together, so that the terminals are ended
// well within what service managers (ten seconds) and a closing console (five) give.
constexpr std::chrono::seconds kStopDrainLimit{3};
constexpr uint64_t kDefaultLaunchTimeoutMs = 90000;
constexpr std::string_view kAttachedId = "default";

// Ends the attached session's streams: the terminal behind "default" is gone or replaced.
void end_attached_streams() {
    if (EventHub* hub = event_hub()) hub->end_session(std::string(kAttachedId), "detach");
    forget_replay(std::string(kAttachedId));
}

}  // namespace

RpcResult bridge_status(SessionRegistry& registry) {
    double now = utc_seconds();
    size_t n = registry.size();
    json::Object out;
    out["attached"] = n != 0;
    out["sessions"] = static_cast<uint64_t>(n);
    out["utc_now"] = now;
    return out;
}

RpcResult bridge_version(SessionRegistry& registry) {
    json::Object out;
    out["bridge"] = kPackageName;
    out["build"] = registry.first_build();
    out["protocol"] = kProtocol;
    out["version"] = kVersion;
    return out;
}

RpcResult bridge_sessions(SessionRegistry& registry, const Deploy& deploy) {
    json::Array list;
    const std::chrono::milliseconds deadline(deploy.probe_timeout_ms);
    // A terminal being restarted (or given up on) is not asked: its pipe is gone.
    for (SessionProbe& p : probe_sessions(registry, ProbeDepth::Terminal, deadline)) {
        json::Object entry;
        entry["connected"] = p.connected;
        entry["id"] = std::move(p.s.id);
        entry["login"] = p.s.login;
        entry["server"] = std::move(p.s.server);
        entry["spawned"] = p.s.spawned;
        entry["trade_allowed"] = p.trade_allowed;
        // Its flags are unknown, not false.
        if (p.not_answering()) entry["answering"] = false;
        if (p.watch) p.watch->add_members(entry);
        list.emplace_back(std::move(entry));
    }
    json::Object out;
    out["sessions"] = std::move(list);
    return out;
}

RpcResult bridge_attach(SessionRegistry& registry, const json::Value& params) {
    std::string pipe;
    const json::Value* path = params.find("path");
    if (path != nullptr && path->is_string()) {
        pipe = compute_pipe_name(path->as_string());
    } else {
        auto found = discover_mt5_pipe();
        if (!found)
            return std::unexpected(rpc_error(kServerError, say<msg::no_running_terminal>()));
        pipe = std::move(*found);
    }

    Mt5Client client;
    if (auto r = client.initialize(pipe); !r) return std::unexpected(mt5_err(std::move(r.error())));
    auto info = client.terminal_info();
    if (!info) {
        client.close();
        return std::unexpected(mt5_err(std::move(info.error())));
    }
    json::Object out;
    out["build"] = client.build();
    out["ok"] = true;
    out["terminal"] = terminal_json(*info);

    // A replaced "default" is discarded: its handle is closed, its terminal keeps running. A
    // launched session whose id is "default" in another letter case keeps its name. The
    // replaced session's streams end as on detach: their tick and trade state is another
    // terminal's.
    end_attached_streams();
    auto clash = registry.register_attached(std::string(kAttachedId), info->company, pipe,
                                            std::move(client));
    if (clash) {
        client.close();
        return std::unexpected(case_clash_error(kAttachedId, *clash));
    }
    return out;
}

RpcResult bridge_detach(SessionRegistry& registry, KeepAlive& watches) {
    watches.stop(std::string(kAttachedId));
    (void)registry.remove(std::string(kAttachedId));  // its terminal keeps running
    end_attached_streams();
    json::Object out;
    out["ok"] = true;
    return out;
}

RpcResult bridge_shutdown(SessionRegistry& registry, KeepAlive& watches, const json::Value& params) {
    auto id = str_param(params, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    const json::Value* flag = params.find("remove_dir");
    bool remove_dir = flag != nullptr && flag->is_bool() && flag->as_bool();

    watches.stop(*id);  // a restart in progress ends with nothing left running
    auto session = registry.remove(*id);
    if (!session) return std::unexpected(rpc_error(kUnknownSession, say<msg::session_not_found>(*id)));
    if (EventHub* hub = event_hub()) hub->end_session(*id, "shutdown");
    forget_replay(*id);
    // Calls in flight get up to kDrainLimit to finish before the terminal is killed.
    if (session->pool) session->pool->drain(kDrainLimit);
    reap_session(std::move(*session), remove_dir);

    json::Object out;
    out["id"] = std::move(*id);
    out["ok"] = true;
    return out;
}

namespace {

// What bridge.quit and a stop request share: watches stopped, streams ended, every session's
// terminal ended after its calls in flight finished or `drain` passed (one limit for all). The
// number of sessions ended.
uint64_t end_every_session(SessionRegistry& registry, KeepAlive& watches,
                           std::chrono::milliseconds drain, bool one_limit) {
    watches.stop_all();
    if (EventHub* hub = event_hub()) hub->end_all("quit");
    std::vector<Session> all = registry.drain_all();
    const uint64_t n = all.size();
    const auto deadline = std::chrono::steady_clock::now() + drain;
    for (Session& s : all) {
        auto left = drain;
        if (one_limit) {
            left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()),
                            std::chrono::milliseconds(0));
        }
        if (s.pool) s.pool->drain(left);
        reap_session(std::move(s), false);
    }
    return n;
}

}  // namespace

void quit_on_request(SessionRegistry& registry, KeepAlive& watches, std::string_view what) {
    const uint64_t n = end_every_session(registry, watches, kStopDrainLimit, true);
    platform::write_stderr_line(say<msg::stop_requested>(what, n));
    platform::exit_process(0);
}

RpcResult bridge_quit(SessionRegistry& registry, KeepAlive& watches) {
    const uint64_t n = end_every_session(registry, watches, kDrainLimit, false);
    request_exit();
    json::Object out;
    out["ok"] = true;
    out["shutdown"] = n;
    return out;
}

RpcResult bridge_launch(SessionRegistry& registry, KeepAlive& watches, const Deploy& deploy,
                        const json::Value& params) {
    auto id = str_param(params, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    const json::Value* login = params.find("login");
    if (login == nullptr || !login->is_int()) {
        return std::unexpected(rpc_error(kInvalidParams, say<msg::missing_login>()));
    }
    auto password = str_param(params, "password");
    if (!password) return std::unexpected(std::move(password.error()));
    auto server = str_param(params, "server");
    if (!server) return std::unexpected(std::move(server.error()));
    bool keep = deploy.watch.on_by_default;
    if (const json::Value* k = params.find("keep_alive"); k != nullptr && !k->is_null()) {
        if (!k->is_bool()) {
            return std::unexpected(rpc_error(kInvalidParams, say<msg::keep_alive_not_bool>()));
        }
        keep = k->as_bool();
    }
    const uint64_t timeout_ms = launch_timeout_ms(params);
    // A session this launch replaces keeps its streams when the account stays (ticks missed
    // meanwhile are read from the history, as after a keep-alive restart); they end when it
    // changes, before the new terminal is polled: what they saw was another account's.
    auto replaced = [&](int64_t old_login) {
        forget_replay(*id);  // a new terminal: its replay's report starts afresh
        if (old_login == login->as_int()) return;
        if (EventHub* hub = event_hub()) hub->end_session(*id, "relaunch");
    };
    if (!keep) {
        return launch_session(registry, deploy, *id, login->as_int(), *password, *server,
                              timeout_ms, nullptr, replaced);
    }

    auto state = std::make_shared<WatchState>(*id);
    RpcResult result = launch_session(registry, deploy, *id, login->as_int(), *password, *server,
                                      timeout_ms, state, replaced);
    if (!result) return result;
    auto found = registry.find(*id);
    // Registered by this launch, or an unwatched session reused for the same account: watched
    // from now on. A session that already has a watch keeps it; a launch that registered
    // nothing (trading stayed off) has nothing to watch.
    const bool ours = found && found->watch == state;
    const bool adopt = found && !ours && found->login == login->as_int() &&
                       registry.set_watch(*id, state);
    if (ours || adopt) {
        watches.watch(registry, deploy, *id,
                           LaunchAccount{login->as_int(), *password, *server, timeout_ms}, state);
    }
    return result;
}

RpcResult bridge_terminal_log(SessionRegistry& registry, const Deploy& deploy) {
    json::Array logs;
    auto entry = [&logs](std::string id, std::string text) {
        json::Object e;
        e["id"] = std::move(id);
        e["text"] = std::move(text);
        logs.emplace_back(std::move(e));
    };
    for (const SessionDir& s : registry.session_dirs()) {
        if (auto text = journal_tail(s.dir)) entry(s.id, std::move(*text));
    }
    // A launch whose login was refused registered nothing; its journal says why.
    for (const SessionDir& s : registry.refused_launch_dirs()) {
        if (auto text = journal_tail(s.dir)) entry(s.id, std::move(*text));
    }
    if (auto text = journal_tail(deploy.template_dir)) entry("template", std::move(*text));
    json::Object out;
    out["logs"] = std::move(logs);
    return out;
}

RpcResult bridge_replay(SessionRegistry& registry, const json::Value& params) {
    constexpr int64_t kMaxSeconds = INT64_MAX / 1000;
    auto id = str_param(params, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    const json::Value* until = params.find("until_server_s");
    const json::Value* steps = params.find("steps");
    const json::Value* speed = params.find("speed");
    if ((until != nullptr) + (steps != nullptr) + (speed != nullptr) != 1) {
        return std::unexpected(rpc_error(kInvalidParams, say<msg::replay_param_one_of>()));
    }
    SimReplayRequest req;
    if (until != nullptr) {
        if (!until->is_int() && !until->is_uint())
            return std::unexpected(rpc_error(kInvalidParams, say<msg::replay_until_not_int>()));
        const int64_t s = until->is_int() ? until->as_int()
                                          : static_cast<int64_t>(std::min<uint64_t>(
                                                until->as_uint(), kMaxSeconds + 1));
        if (s < -kMaxSeconds || s > kMaxSeconds)
            return std::unexpected(rpc_error(kInvalidParams, say<msg::replay_until_range>()));
        req.mode = SimReplayRequest::Mode::Until;
        req.until_msc = s * 1000;
    } else if (steps != nullptr) {
        const bool positive = (steps->is_int() && steps->as_int() > 0) || steps->is_uint();
        if (!positive) return std::unexpected(rpc_error(kInvalidParams, say<msg::replay_steps_not_positive>()));
        req.mode = SimReplayRequest::Mode::Steps;
        req.steps = steps->is_int() ? static_cast<uint64_t>(steps->as_int()) : steps->as_uint();
    } else {
        req.mode = SimReplayRequest::Mode::Speed;
        if (speed->is_string() && speed->as_string() == "max") {
            req.speed = -1;
        } else if (speed->is_number() && speed->to_double() >= 0 && speed->to_double() <= 1e6) {
            req.speed = speed->to_double();
        } else {
            return std::unexpected(rpc_error(kInvalidParams, say<msg::replay_speed_bad>()));
        }
    }

    auto pool = registry.route(*id);
    if (!pool) return std::unexpected(std::move(pool.error()));
    // A session registered as replaying was asked at its launch, with the simulator's own
    // command after terminal_info named the simulator: its steps need not ask again.
    const auto listed = registry.find(*id);
    const bool known_simulator = listed && listed->replay;
    std::optional<SimReplayAnswer> answer;
    {  // the connection goes back to the pool before the streams are waited for
        auto lease = (*pool)->checkout();
        if (!lease) return std::unexpected(mt5_err(std::move(lease.error())));
        Mt5Client& client = lease->client();
        // The command is the simulator's own: another terminal is not sent it at all.
        if (!known_simulator) {
            auto info = client.terminal_info();
            if (!info) return std::unexpected(mt5_err(std::move(info.error())));
            if (!is_simulator(*info)) {
                return std::unexpected(
                    rpc_error(kServerError, say<msg::replay_not_simulator>(*id, info->name)));
            }
        }
        // The report's equity curve: a sample where the clock stood before the first step,
        // then one after each step.
        const bool moves = req.mode != SimReplayRequest::Mode::Speed;
        if (moves && replay_unsampled(*id)) {
            auto raw = client.send(cmd::kSimReplay, encode_sim_replay_request({}));
            auto start = raw ? decode_sim_replay_answer(*raw) : std::nullopt;
            if (start && start->replaying) {
                if (start->balance) {
                    sample_replay_equity(*id, start->now_msc, *start->balance, *start->equity);
                } else {
                    sample_replay_equity(client, *id, start->now_msc);
                }
            }
        }
        auto raw = client.send(cmd::kSimReplay, encode_sim_replay_request(req));
        if (!raw) return std::unexpected(mt5_err(std::move(raw.error())));
        answer = decode_sim_replay_answer(*raw);
        if (!answer) return std::unexpected(rpc_error(kServerError, say<msg::replay_answer_unreadable>()));
        if (!answer->replaying) {
            return std::unexpected(rpc_error(kServerError, say<msg::replay_not_replaying>(*id)));
        }
        if (moves && answer->balance) {
            sample_replay_equity(*id, answer->now_msc, *answer->balance, *answer->equity);
        } else if (moves) {
            sample_replay_equity(client, *id, answer->now_msc);
        }
    }
    if (!answer->error.empty()) {
        return std::unexpected(rpc_error(kServerError,
                                         say<msg::replay_data_bad>(answer->now_msc, answer->error)));
    }
    // Streams are handed every event up to the new time before the answer goes.
    if (EventHub* hub = event_hub()) {
        if (!hub->sync(*id))
            return std::unexpected(rpc_error(kServerError, say<msg::replay_streams_behind>(*id)));
    }
    json::Object out;
    out["now_msc"] = answer->now_msc;
    out["end"] = answer->end;
    return out;
}

RpcResult bridge_restart(SessionRegistry& registry, KeepAlive& watches, const json::Value& params) {
    auto id = str_param(params, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto found = registry.find(*id);
    if (!found) return std::unexpected(rpc_error(kUnknownSession, say<msg::session_not_found>(*id)));
    if (!found->watch) {
        return std::unexpected(rpc_error(kInvalidParams, say<msg::session_not_kept_alive>(*id)));
    }
    if (found->watch->phase() == WatchPhase::Failed) {
        return std::unexpected(*found->watch->call_error());
    }
    if (!watches.request_restart(*id)) {
        return std::unexpected(rpc_error(kServerError, say<msg::session_watch_ended>(*id)));
    }
    json::Object out;
    out["id"] = std::move(*id);
    out["ok"] = true;
    return out;
}
uint64_t launch_timeout_ms(const json::Value& params) {
    if (const json::Value* t = params.find("timeout_ms")) {
        if (t->is_uint()) return t->as_uint();
        if (t->is_int() && t->as_int() >= 0) return static_cast<uint64_t>(t->as_int());
    }
    return kDefaultLaunchTimeoutMs;
}

void request_exit() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        platform::exit_process(0);
    }).detach();
}

}  // namespace vg
