#include "pipeclient/client/encoders.h"

#include "pipeclient/client/layouts.h"

namespace vg {

namespace {

template <typename R, typename Layout>
void put_record(Writer& w, const R& rec, Layout layout) {
    layout::LayoutWriter io(w);
    layout(io, rec);
}

template <typename R, typename Layout>
std::string encode_one(const R& rec, size_t size, Layout layout) {
    Writer w(size);
    put_record(w, rec, layout);
    return w.take();
}

template <typename R, typename Layout>
std::string encode_list(std::span<const R> recs, size_t size, Layout layout) {
    Writer w(4 + recs.size() * size);
    w.put_u32(static_cast<uint32_t>(recs.size()));
    for (const R& r : recs) put_record(w, r, layout);
    return w.take();
}

}  // namespace

// ---- Requests ----------------------------------------------------------------------------------

std::string encode_handshake_request() {
    Writer w(12);
    w.put_u32(3);
    w.put_counted_text("Go");
    return w.take();
}

std::string encode_symbol_select_request(std::string_view symbol, bool enable) {
    Writer w;
    w.put_counted_text(symbol);
    w.put_u8(enable ? 1 : 0);
    return w.take();
}

std::string encode_copy_rates_from_pos_request(std::string_view symbol, uint32_t timeframe,
                                               int32_t start_pos, int32_t count) {
    Writer w;
    w.put_counted_text(symbol);
    w.put_i32(static_cast<int32_t>(timeframe));
    w.put_i32(start_pos);
    w.put_i32(count);
    return w.take();
}

std::string encode_copy_rates_range_request(std::string_view symbol, uint32_t timeframe,
                                            int64_t date_from, int64_t date_to) {
    Writer w;
    w.put_counted_text(symbol);
    w.put_i32(static_cast<int32_t>(timeframe));
    w.put_i64(date_from);
    w.put_i64(date_to);
    return w.take();
}

std::string encode_copy_ticks_from_request(std::string_view symbol, int64_t date_from,
                                           int32_t count, int32_t flags) {
    Writer w;
    w.put_counted_text(symbol);
    w.put_i64(date_from);
    w.put_i32(count);
    w.put_i32(flags);
    return w.take();
}

std::string encode_copy_ticks_range_request(std::string_view symbol, int64_t date_from,
                                            int64_t date_to, int32_t flags) {
    Writer w;
    w.put_counted_text(symbol);
    w.put_i64(date_from);
    w.put_i64(date_to);
    w.put_i32(flags);
    return w.take();
}

std::string encode_history_deals_request(int64_t date_from, int64_t date_to) {
    Writer w(16);
    w.put_i64(date_from);
    w.put_i64(date_to);
    return w.take();
}

std::string encode_trade_request(const TradeRequest& request) {
    return encode_one(request, kTradeRequestBytes,
                      [](auto& io, auto& r) { layout::trade_request(io, r); });
}

// ---- Answers -----------------------------------------------------------------------------------

std::string encode_handshake_answer(int32_t build) {
    Writer w(4);
    w.put_i32(build);
    return w.take();
}

std::string encode_count_answer(uint32_t n) {
    Writer w(4);
    w.put_u32(n);
    return w.take();
}

std::string encode_terminal_info_answer(const TerminalInfo& info) {
    return encode_one(info, kTerminalInfoAnswerBytes,
                      [](auto& io, auto& r) { layout::terminal_info(io, r); });
}

std::string encode_account_info_answer(const AccountInfo& info) {
    Writer w(kAccountInfoAnswerBytes);
    layout::LayoutWriter io(w);
    layout::account_fixed(io, info);
    layout::account_texts(io, info);
    return w.take();
}

std::string encode_symbol_record(const SymbolInfo& s) {
    return encode_one(s, kSymbolRecordBytes, layout::kSymbol);
}
std::string encode_tick(const Tick& t) { return encode_one(t, kTickBytes, layout::kTick); }

std::string encode_symbols_answer(std::span<const SymbolInfo> symbols) {
    return encode_list(symbols, kSymbolRecordBytes, layout::kSymbol);
}
std::string encode_rates_answer(std::span<const Rate> rates) {
    return encode_list(rates, kRateBytes, layout::kRate);
}
std::string encode_ticks_answer(std::span<const Tick> ticks) {
    return encode_list(ticks, kTickBytes, layout::kTick);
}
std::string encode_orders_answer(std::span<const TradeOrder> orders) {
    return encode_list(orders, kOrderBytes, layout::kOrder);
}
std::string encode_positions_answer(std::span<const TradePosition> positions) {
    return encode_list(positions, kPositionBytes, layout::kPosition);
}
std::string encode_deals_answer(std::span<const TradeDeal> deals) {
    return encode_list(deals, kDealBytes, layout::kDeal);
}

void put_symbol_record(Writer& w, const SymbolInfo& s) { put_record(w, s, layout::kSymbol); }
void put_rate(Writer& w, const Rate& r) { put_record(w, r, layout::kRate); }
void put_tick(Writer& w, const Tick& t) { put_record(w, t, layout::kTick); }

std::string encode_order_send_result(const OrderSendResult& r) {
    return encode_one(r, kOrderSendAnswerBytes,
                      [](auto& io, auto& x) { layout::order_send_result(io, x); });
}

std::string encode_order_check_result(const OrderCheckResult& r) {
    return encode_one(r, kOrderCheckAnswerBytes,
                      [](auto& io, auto& x) { layout::order_check_result(io, x); });
}

}  // namespace vg
