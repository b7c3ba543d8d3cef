// The error value of one JSON-RPC call. Methods return either a result or an RpcError; only the
// endpoint turns it into the error envelope.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json/json.h"

namespace vg {

struct RpcError {
    int64_t code = 0;
    std::string message;
    std::optional<json::Value> data;
};

// Codes in use.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kUnknownSession = -32002;   // unknown session or symbol
inline constexpr int64_t kForbidden = -32003;        // refused caller (Host, Origin, token)
inline constexpr int64_t kServerError = -32000;      // supervisor or terminal-client failure

using RpcResult = std::expected<json::Value, RpcError>;

inline RpcError rpc_error(int64_t code, std::string message) {
    return RpcError{code, std::move(message), std::nullopt};
}

}  // namespace vg
