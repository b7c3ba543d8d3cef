// bridge.replay_report, and the equity samples bridge.replay takes at each step it drives.
#pragma once

#include <string>

#include "core/rpc_error.h"
#include "json/json.h"
#include "main/session/registry.h"
#include "pipeclient/client/mt5_client.h"

namespace vg {

// Records the account's balance and equity at replay time `now_msc` for session `id`. A failed
// account call records nothing: the report then has one point fewer, the step is not failed.
void sample_replay_equity(Mt5Client& client, const std::string& id, int64_t now_msc);
// The same sample from figures the replay answer already carries.
void sample_replay_equity(const std::string& id, int64_t now_msc, double balance, double equity);

// Whether session `id` has no sample yet (the step about to be driven is its first).
bool replay_unsampled(const std::string& id);

// Drops what was sampled of session `id` (its terminal ends or is replaced).
void forget_replay(const std::string& id);

// {"id", "timeframe"?: "M1".."D1" (default "M1"), "max_points"?: 2..100000 (default 2000)}.
RpcResult bridge_replay_report(SessionRegistry& registry, const json::Value& params);

}  // namespace vg
