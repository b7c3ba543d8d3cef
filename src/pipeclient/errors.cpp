#include "pipeclient/errors.h"

#include <string>
#include "core/messages.h"

namespace vg {

std::string Mt5Error::display() const {
    switch (kind) {
        case Kind::Io:
            return "IO error: " + platform::os_error_text(os);
        case Kind::ConnectionFailed:
            return "Connection failed: " + text;
        case Kind::Protocol:
            return "Protocol error: " + text;
        case Kind::InvalidResponse:
            return "Invalid response: " + text;
        case Kind::NotInitialized:
            return "MT5 not initialized";
        case Kind::UnknownSymbol:
            return "Unknown symbol: " + text;
        case Kind::CommandFailed:
            return "Command failed: cmd=" + std::to_string(command) + ", error=" + text;
        case Kind::NotSupported:
            return "Not supported: " + text;
    }
    return "MT5 not initialized";  // unreachable: every kind is handled above
}

RpcError mt5_err(Mt5Error e) {
    json::Object data;
    data["mt5_code"] = json::Value(int64_t{-1});
    data["mt5_desc"] = json::Value(e.display());
    return RpcError{kServerError, say<msg::mt5_call_failed>(), json::Value(std::move(data))};
}

}  // namespace vg
