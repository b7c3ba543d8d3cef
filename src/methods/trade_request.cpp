// The trade request of mt5.order_send / mt5.order_check, read from the caller's JSON.
//
// Member reading rules (absent and null alike):
//   signed integer        a JSON integer fitting i64, else 0
//   non-negative integer  a JSON integer 0..2^64-1 without minus sign, else 0 (32-bit fields
//                         keep the low 32 bits)
//   number                any JSON number as a double, else 0.0
//   text                  a JSON string, else empty

#include "methods/trade_request.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/messages.h"
#include "methods/params.h"

namespace vg {

namespace {

RpcError bad_field(std::string_view field) {
    return rpc_error(kInvalidParams,
                     say<msg::order_send_bad_field>(field));
}

// A non-negative JSON integer, or nothing.
std::optional<uint64_t> non_negative(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_uint()) return v->as_uint();
    if (v->is_int() && v->as_int() >= 0) return static_cast<uint64_t>(v->as_int());
    return std::nullopt;
}

uint64_t uint_member(const json::Value& req, std::string_view key) {
    return non_negative(req.find(key)).value_or(0);
}

uint32_t uint32_member(const json::Value& req, std::string_view key) {
    return static_cast<uint32_t>(uint_member(req, key));
}

double num_member(const json::Value& req, std::string_view key) {
    const json::Value* v = req.find(key);
    return v != nullptr && v->is_number() ? v->to_double() : 0.0;
}

std::string text_member(const json::Value& req, std::string_view key) {
    const json::Value* v = req.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// A JSON string that is not empty, or nothing.
std::optional<std::string> non_empty_text(const json::Value& req, std::string_view key) {
    const json::Value* v = req.find(key);
    if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
    return v->as_string();
}

}  // namespace

std::expected<TradeRequest, RpcError> trade_request_from_json(const json::Value& req) {
    std::optional<uint64_t> action = non_negative(req.find("action"));
    if (!action) return std::unexpected(bad_field("action"));

    TradeRequest r;
    r.action = static_cast<uint32_t>(*action);

    // Required members by action, in checking order. Market deals (1) and pending orders (5)
    // need a symbol and a positive volume; a position change (6) a symbol and the position;
    // order changes and removals (7, 8) the order.
    switch (r.action) {
        case 1:
        case 5: {
            std::optional<std::string> symbol = non_empty_text(req, "symbol");
            if (!symbol) return std::unexpected(bad_field("symbol"));
            const json::Value* volume = req.find("volume");
            if (volume == nullptr || !volume->is_number() || !(volume->to_double() > 0)) {
                return std::unexpected(bad_field("volume"));
            }
            r.symbol = std::move(*symbol);
            break;
        }
        case 6: {
            std::optional<std::string> symbol = non_empty_text(req, "symbol");
            if (!symbol) return std::unexpected(bad_field("symbol"));
            if (!non_negative(req.find("position"))) return std::unexpected(bad_field("position"));
            r.symbol = std::move(*symbol);
            break;
        }
        case 7:
        case 8:
            if (!non_negative(req.find("order"))) return std::unexpected(bad_field("order"));
            r.symbol = text_member(req, "symbol");
            break;
        default:
            r.symbol = text_member(req, "symbol");
            break;
    }

    r.magic = int_param(req, "magic", 0);
    r.order = int_param(req, "order", 0);
    r.volume = num_member(req, "volume");
    r.price = num_member(req, "price");
    r.stoplimit = num_member(req, "stoplimit");
    r.sl = num_member(req, "sl");
    r.tp = num_member(req, "tp");
    r.deviation = uint_member(req, "deviation");
    r.type = uint32_member(req, "type");
    r.type_filling = uint32_member(req, "type_filling");
    r.type_time = uint32_member(req, "type_time");
    r.expiration = int_param(req, "expiration", 0);
    r.comment = text_member(req, "comment");
    r.position = int_param(req, "position", 0);
    r.position_by = int_param(req, "position_by", 0);
    return r;
}

}  // namespace vg
