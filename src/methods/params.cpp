// Parameter readers of the mt5.* methods and the timeframe table.

#include "methods/params.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include "core/messages.h"

namespace vg {

std::expected<std::string, RpcError> str_param(const json::Value& params, std::string_view key) {
    const json::Value* v = params.find(key);
    if (v == nullptr || !v->is_string()) {
        return std::unexpected(rpc_error(kInvalidParams, say<msg::missing_param>(key)));
    }
    return v->as_string();
}

int64_t int_param(const json::Value& params, std::string_view key, int64_t def) {
    const json::Value* v = params.find(key);
    if (v == nullptr) return def;
    if (v->is_int()) return v->as_int();
    // The reader makes an integer unsigned only above the signed range, which takes the
    // default; a smaller unsigned value built in code is taken as it is.
    if (v->is_uint() &&
        v->as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(v->as_uint());
    }
    return def;
}

std::optional<std::string> opt_str_param(const json::Value& params, std::string_view key) {
    const json::Value* v = params.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

bool bool_param(const json::Value& params, std::string_view key) {
    const json::Value* v = params.find(key);
    if (v == nullptr || !v->is_bool()) return true;
    return v->as_bool();
}

namespace {

struct Timeframe {
    std::string_view name;
    uint32_t code;
};

// Minutes are the count of minutes; hours 0x4000 + hours (D1 = 24 h); W1 0x8001; MN1 0xC001.
constexpr std::array<Timeframe, 21> kTimeframes = {{
    {"M1", 1},       {"M2", 2},      {"M3", 3},       {"M4", 4},      {"M5", 5},
    {"M6", 6},       {"M10", 10},    {"M12", 12},     {"M15", 15},    {"M20", 20},
    {"M30", 30},     {"H1", 0x4001}, {"H2", 0x4002},  {"H3", 0x4003}, {"H4", 0x4004},
    {"H6", 0x4006},  {"H8", 0x4008}, {"H12", 0x400C}, {"D1", 0x4018}, {"W1", 0x8001},
    {"MN1", 0xC001},
}};

}  // namespace

std::expected<uint32_t, RpcError> tf_const(std::string_view name) {
    for (const Timeframe& tf : kTimeframes) {
        if (tf.name == name) return tf.code;
    }
    return std::unexpected(rpc_error(kInvalidParams, say<msg::unknown_timeframe>(name)));
}

}  // namespace vg
