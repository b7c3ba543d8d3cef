// The trade request of mt5.order_send / mt5.order_check, read from the caller's JSON.
//
// A request moves money, so a member is taken exactly as given or the request is refused: a
// member that is absent or null gets its field's default (0, 0.0, empty text), any other value
// must fit its field's rule, and a member that names no field is refused (a typo would
// otherwise drop a stop-loss silently). Field rules:
//   signed integer    a JSON integer (no fraction, no exponent) within i64
//   unsigned integer  a JSON integer without minus sign within the field's width (u32 or u64)
//   number            any JSON number, as a double
//   text              a JSON string

#include "methods/trade_request.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/messages.h"
#include "methods/params.h"

namespace vg {

namespace {

RpcError bad_field(std::string_view field) {
    return rpc_error(kInvalidParams,
                     say<msg::order_send_bad_field>(field));
}

// Every member a request may carry.
constexpr std::array<std::string_view, 17> kFields = {
    "action",    "symbol",     "magic",   "order",     "volume",      "price",
    "stoplimit", "sl",         "tp",      "deviation", "type",        "type_filling",
    "type_time", "expiration", "comment", "position",  "position_by",
};

// The member, or nullptr when it is absent or null.
const json::Value* member(const json::Value& req, std::string_view key) {
    const json::Value* v = req.find(key);
    return v != nullptr && !v->is_null() ? v : nullptr;
}

// A JSON integer without minus sign up to `max`, or nothing.
std::optional<uint64_t> unsigned_value(const json::Value& v, uint64_t max) {
    uint64_t u = 0;
    if (v.is_uint()) {
        u = v.as_uint();
    } else if (v.is_int() && v.as_int() >= 0) {
        u = static_cast<uint64_t>(v.as_int());
    } else {
        return std::nullopt;
    }
    if (u > max) return std::nullopt;
    return u;
}

// Readers of the optional members: the default when absent or null, the value when it fits,
// else the error naming the member.
using Read = std::expected<void, RpcError>;

Read read_unsigned(const json::Value& req, std::string_view key, uint64_t max, uint64_t& out) {
    const json::Value* v = member(req, key);
    if (v == nullptr) return {};
    std::optional<uint64_t> u = unsigned_value(*v, max);
    if (!u) return std::unexpected(bad_field(key));
    out = *u;
    return {};
}

Read read_u32(const json::Value& req, std::string_view key, uint32_t& out) {
    uint64_t u = out;
    auto r = read_unsigned(req, key, std::numeric_limits<uint32_t>::max(), u);
    out = static_cast<uint32_t>(u);
    return r;
}

Read read_u64(const json::Value& req, std::string_view key, uint64_t& out) {
    return read_unsigned(req, key, std::numeric_limits<uint64_t>::max(), out);
}

Read read_i64(const json::Value& req, std::string_view key, int64_t& out) {
    const json::Value* v = member(req, key);
    if (v == nullptr) return {};
    if (!v->is_int()) return std::unexpected(bad_field(key));  // UInt lies above i64
    out = v->as_int();
    return {};
}

Read read_number(const json::Value& req, std::string_view key, double& out) {
    const json::Value* v = member(req, key);
    if (v == nullptr) return {};
    if (!v->is_number()) return std::unexpected(bad_field(key));
    out = v->to_double();
    return {};
}

Read read_text(const json::Value& req, std::string_view key, std::string& out) {
    const json::Value* v = member(req, key);
    if (v == nullptr) return {};
    if (!v->is_string()) return std::unexpected(bad_field(key));
    out = v->as_string();
    return {};
}

// A JSON string that is not empty, or nothing.
std::optional<std::string> non_empty_text(const json::Value& req, std::string_view key) {
    const json::Value* v = member(req, key);
    if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
    return v->as_string();
}

bool non_negative(const json::Value& req, std::string_view key) {
    const json::Value* v = member(req, key);
    return v != nullptr && unsigned_value(*v, std::numeric_limits<uint64_t>::max());
}

}  // namespace

std::expected<TradeRequest, RpcError> trade_request_from_json(const json::Value& req) {
    TradeRequest r;
    {
        const json::Value* a = member(req, "action");
        std::optional<uint64_t> action =
            a != nullptr ? unsigned_value(*a, std::numeric_limits<uint32_t>::max()) : std::nullopt;
        if (!action) return std::unexpected(bad_field("action"));
        r.action = static_cast<uint32_t>(*action);
    }

    // Required members by action, in checking order. Market deals (1) and pending orders (5)
    // need a symbol and a positive volume; a position change (6) a symbol and the position;
    // order changes and removals (7, 8) the order.
    switch (r.action) {
        case 1:
        case 5: {
            if (!non_empty_text(req, "symbol")) return std::unexpected(bad_field("symbol"));
            const json::Value* volume = member(req, "volume");
            if (volume == nullptr || !volume->is_number() || !(volume->to_double() > 0)) {
                return std::unexpected(bad_field("volume"));
            }
            break;
        }
        case 6:
            if (!non_empty_text(req, "symbol")) return std::unexpected(bad_field("symbol"));
            if (!non_negative(req, "position")) return std::unexpected(bad_field("position"));
            break;
        case 7:
        case 8:
            if (!non_negative(req, "order")) return std::unexpected(bad_field("order"));
            break;
        default:
            break;
    }

    // Every member by its field's rule, symbol first, then in reading order; the first that
    // does not fit fails. (A braced list evaluates its elements in order.)
    const Read steps[] = {
        read_text(req, "symbol", r.symbol),
        read_i64(req, "magic", r.magic),
        read_i64(req, "order", r.order),
        read_number(req, "volume", r.volume),
        read_number(req, "price", r.price),
        read_number(req, "stoplimit", r.stoplimit),
        read_number(req, "sl", r.sl),
        read_number(req, "tp", r.tp),
        read_u64(req, "deviation", r.deviation),
        read_u32(req, "type", r.type),
        read_u32(req, "type_filling", r.type_filling),
        read_u32(req, "type_time", r.type_time),
        read_i64(req, "expiration", r.expiration),
        read_text(req, "comment", r.comment),
        read_i64(req, "position", r.position),
        read_i64(req, "position_by", r.position_by),
    };
    for (const Read& step : steps) {
        if (!step) return std::unexpected(step.error());
    }

    // A member that names no field: the first in ascending key order.
    if (req.is_object()) {
        for (const auto& [key, value] : req.as_object()) {
            bool known = false;
            for (std::string_view f : kFields) known = known || key == f;
            if (!known) return std::unexpected(bad_field(key));
        }
    }
    return r;
}

}  // namespace vg
