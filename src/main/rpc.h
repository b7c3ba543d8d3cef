// The JSON-RPC side of the endpoint: handle_rpc, which
// turns one POST body into one answer text (its envelopes are written by main/http/envelope.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "main/http/envelope.h"
#include "main/router.h"

namespace vg {

// The POST path: parses `body` as one call, routes it through dispatch and returns the complete
// answer text. Never fails.
std::string handle_rpc(Services& services, std::string_view target, std::string_view body);

}  // namespace vg
