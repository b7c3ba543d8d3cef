// The service's own control methods, bridge.*: status and listings, attaching to a running
// terminal, launching, restarting and ending sessions, journals, and quitting (health is
// health.h's). The router (router.h)
// dispatches to them by name; the README's Methods section and docs/openrpc.json describe them.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/rpc_error.h"
#include "core/settings.h"
#include "json/json.h"
#include "main/session/keep_alive.h"
#include "main/session/registry.h"

namespace vg {

RpcResult bridge_status(SessionRegistry& registry);
RpcResult bridge_version(SessionRegistry& registry);
// Each terminal is asked within deploy.probe_timeout_ms; one that has not answered by then is
// listed with "answering": false besides its false flags.
RpcResult bridge_sessions(SessionRegistry& registry, const Deploy& deploy);
RpcResult bridge_attach(SessionRegistry& registry, const json::Value& params);
RpcResult bridge_detach(SessionRegistry& registry, KeepAlive& watches);
RpcResult bridge_shutdown(SessionRegistry& registry, KeepAlive& watches, const json::Value& params);
RpcResult bridge_quit(SessionRegistry& registry, KeepAlive& watches);
RpcResult bridge_launch(SessionRegistry& registry, KeepAlive& watches, const Deploy& deploy,
                        const json::Value& params);
RpcResult bridge_terminal_log(SessionRegistry& registry, const Deploy& deploy);
// The simulator's replay clock: {"id", "until_server_s"} | {"id", "steps"} | {"id", "speed"},
// answered with {"now_msc", "end"} once the clock is there and the session's event streams have
// been handed everything up to it. Refused, with nothing sent, for a terminal that is not the
// simulator.
RpcResult bridge_replay(SessionRegistry& registry, const json::Value& params);
// bridge.restart {"id"}: has the keep-alive watch restart the session's terminal now; asked for
// while a restart is in progress, it is that restart.
RpcResult bridge_restart(SessionRegistry& registry, KeepAlive& watches, const json::Value& params);

// bridge.launch's "timeout_ms": a JSON non-negative integer as it is, anything else (absent,
// negative, fractional, text) 90000.
uint64_t launch_timeout_ms(const json::Value& params);

// Ends the service for a stop request from outside (`what`: "SIGTERM", "Ctrl-C", ...) as
// bridge.quit does: watches stopped, streams ended, every session's terminal ended (calls in
// flight get up to 3 s in all), then one line and exit code 0.
[[noreturn]] void quit_on_request(SessionRegistry& registry, KeepAlive& watches,
                                  std::string_view what);

// Starts a detached thread that ends the process with exit code 0 after 300 ms (time for the
// answer of bridge.quit to leave). Throws std::system_error when the thread cannot be started.
void request_exit();

}  // namespace vg
