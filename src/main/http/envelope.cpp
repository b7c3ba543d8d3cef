#include "main/http/envelope.h"

#include "core/version.h"

namespace vg {

std::string identity_json() {
    std::string out = R"({"bridge":)";
    json::write_string(out, kPackageName);
    out += R"(,"protocol":)";
    json::write_int(out, kProtocol);
    out += R"(,"version":)";
    json::write_string(out, kVersion);
    out += '}';
    return out;
}

void write_success(std::string& out, const json::Value& id, const json::Value& result) {
    out += R"({"id":)";
    json::write(out, id);
    out += R"(,"jsonrpc":"2.0","result":)";
    json::write(out, result);
    out += '}';
}

void write_error(std::string& out, const json::Value& id, const RpcError& error) {
    out += R"({"error":{"code":)";
    json::write_int(out, error.code);
    if (error.data) {
        out += R"(,"data":)";
        json::write(out, *error.data);
    }
    out += R"(,"message":)";
    json::write_string(out, error.message);
    out += R"(},"id":)";
    json::write(out, id);
    out += R"(,"jsonrpc":"2.0"})";
}

std::string error_envelope(const RpcError& error) {
    std::string out;
    write_error(out, json::Value(), error);
    return out;
}

std::optional<std::string> session_id_from_target(std::string_view target) {
    while (target.starts_with('/')) target.remove_prefix(1);
    while (target.ends_with('/')) target.remove_suffix(1);
    if (target.empty()) return std::nullopt;
    return std::string(target);
}

}  // namespace vg
