// Health for probes and orchestrators, as JSON-RPC (bridge.health) and as
// application/health+json. Every session's terminal is asked at once, within a deadline.
#pragma once

#include <chrono>

#include "core/rpc_error.h"
#include "main/http/event_stream.h"
#include "main/session/registry.h"

namespace vg {

// bridge.health: {"ok","reasons":[…],"sessions":[{"id","state"}]}; ok when every kept-alive
// session is healthy and every terminal answered within `deadline` (sessions without the watch
// are listed with state "unwatched"; a terminal that did not answer also has "answering":
// false and a reason).
RpcResult bridge_health(SessionRegistry& registry, std::chrono::milliseconds deadline);

// The same as application/health+json: "pass" (200) when ok; "fail" (503) when a kept-alive
// session is not healthy; else "warn" (200) when a terminal did not answer: its state is then
// unknown rather than bad. A session's check says "not answering" as its output.
HttpAnswer health_answer(SessionRegistry& registry, std::chrono::milliseconds deadline);

}  // namespace vg
