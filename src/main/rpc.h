// The JSON-RPC side of the endpoint: handle_rpc, which
// turns one POST body into one answer text (its envelopes are written by main/http/envelope.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "main/http/envelope.h"
#include "main/http/event_stream.h"
#include "main/router.h"
#include "main/session/registry.h"

namespace vg {

// The POST path: parses `body` as one call, routes it through dispatch and returns the complete
// answer text. Never fails.
std::string handle_rpc(Services& services, std::string_view target, std::string_view body);

// The POST path of a caller that accepts "application/x-npy": a successful copy_rates_* or
// copy_ticks_* call is answered with its records as a .npy file of that type; every other call
// and every error gets handle_rpc's JSON text (type "application/json; charset=utf-8").
HttpAnswer handle_rpc_npy(Services& services, std::string_view target, std::string_view body);

}  // namespace vg
