// Mt5Error: the error value of every terminal-client operation, and its one conversion into a
// JSON-RPC error (mt5_err).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "core/rpc_error.h"
#include "platform/platform.h"

namespace vg {

struct Mt5Error {
    enum class Kind {
        Io,
        ConnectionFailed,
        Protocol,
        InvalidResponse,
        NotInitialized,
        UnknownSymbol,
        CommandFailed,
        NotSupported,
    };
    Kind kind = Kind::NotInitialized;
    std::string text;      // payload text (ConnectionFailed, Protocol, ... CommandFailed)
    platform::OsError os;  // payload of Io
    uint32_t command = 0;  // payload of CommandFailed

    static Mt5Error io(platform::OsError e) { return {Kind::Io, {}, std::move(e), 0}; }
    static Mt5Error connection_failed(std::string t) {
        return {Kind::ConnectionFailed, std::move(t), {}, 0};
    }
    static Mt5Error protocol(std::string t) { return {Kind::Protocol, std::move(t), {}, 0}; }
    static Mt5Error invalid_response(std::string t) {
        return {Kind::InvalidResponse, std::move(t), {}, 0};
    }
    static Mt5Error not_initialized() { return {Kind::NotInitialized, {}, {}, 0}; }
    static Mt5Error unknown_symbol(std::string t) {
        return {Kind::UnknownSymbol, std::move(t), {}, 0};
    }
    static Mt5Error command_failed(uint32_t cmd, std::string t) {
        return {Kind::CommandFailed, std::move(t), {}, cmd};
    }
    static Mt5Error not_supported(std::string t) {
        return {Kind::NotSupported, std::move(t), {}, 0};
    }

    // "IO error: ...", "Connection failed: ...", "Invalid response: ...", "MT5 not initialized",
    // ...
    std::string display() const;
};

template <typename T>
using Mt5Result = std::expected<T, Mt5Error>;

// Code -32000, message msg::mt5_call_failed, data {"mt5_code": -1, "mt5_desc": display()}.
RpcError mt5_err(Mt5Error e);

}  // namespace vg
