// The JSON-RPC side of the endpoint: handle_rpc, which
// turns one POST body into one answer text (its envelopes are written by main/http/envelope.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "main/http/endpoint.h"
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

// Both POST paths in one (`accept`: every Accept field of the request, joined), with the answers
// of symbols_get, copy_rates_* and copy_ticks_* streamed on `out` as the terminal's answer arrives:
// the same bytes as the whole answer, sent in pieces. A failure before the first byte is sent is
// answered whole, as handle_rpc would; one after it leaves the answer cut (BodyWriter::finish
// not called) and is logged. The whole answer's type is empty for JSON.
HttpAnswer handle_rpc_streamed(Services& services, std::string_view target,
                               std::string_view body, std::string_view accept, BodyWriter& out);

}  // namespace vg
