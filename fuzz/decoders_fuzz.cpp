// Every decoder of terminal answers on arbitrary payloads. Nothing may read outside the payload
// (AddressSanitizer) and whatever decodes must become valid JSON: the single-record builders
// read back, and each list written straight to text is byte-identical to the array of the
// builder's objects.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "json/json.h"
#include "methods/record_json.h"
#include "pipeclient/client/decoders.h"

namespace {

using namespace vg;

void check_json(const json::Value& v, std::string_view what) {
    const std::string text = json::to_string(v);
    auto back = json::parse(text);
    if (!back) fuzz::fail(what, back.error().to_string() + "\n" + text);
}

template <typename R, typename Builder, typename Texter>
void check_list(const Mt5Result<std::vector<R>>& list, Builder build, Texter text,
                std::string_view what) {
    if (!list) {
        fuzz::check(!list.error().display().empty(), what, "error without text");
        return;
    }
    json::Array items;
    for (const R& r : *list) items.push_back(build(r));
    const std::string expected = json::to_string(json::Value(std::move(items)));
    const json::Fragment direct = text(std::span<const R>(*list));
    fuzz::check(direct.text == expected, what, direct.text + "\n" + expected);
    auto back = json::parse(direct.text);
    if (!back) fuzz::fail(what, back.error().to_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);

    (void)decode_handshake_build(payload);
    (void)decode_count(payload);
    (void)decode_symbol_select(payload);
    (void)decode_trade_request(payload);

    if (auto t = decode_terminal_info(payload)) check_json(terminal_json(*t), "terminal_json");
    if (auto a = decode_account_info(payload)) check_json(account_json(*a), "account_json");
    if (auto s = decode_symbol_info(payload); s && *s) check_json(symbol_json(**s), "symbol_json");
    if (auto t = decode_tick(payload); t && *t) check_json(tick_json(**t), "tick_json");
    if (auto r = decode_order_send_result(payload)) check_json(send_result_json(*r), "send_result");
    if (auto r = decode_order_check_result(payload))
        check_json(check_result_json(*r), "check_result");

    check_list(decode_symbols(payload), symbol_json, symbols_text, "symbols list");
    check_list(decode_rates(payload), rate_json, rates_text, "rates list");
    check_list(decode_ticks(payload), tick_json, ticks_text, "ticks list");
    check_list(decode_orders(payload), order_json, orders_text, "orders list");
    check_list(decode_positions(payload), position_json, positions_text, "positions list");
    check_list(decode_deals(payload), deal_json, deals_text, "deals list");
    return 0;
}
