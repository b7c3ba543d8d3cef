// Encoders of request payloads and of answer payloads/records. Mt5Client builds its requests
// with the request encoders; the terminal simulator builds its answers with the answer encoders,
// and tests build byte fixtures with them. Each record's layout is the same one the decoders use
// (client/layouts.h), so the two directions cannot drift apart.
//
// Answer encoders write every field of the layout, the uninterpreted ones as zeros. Texts in
// answer records are written as read fixed fields: at most the field's N/2 units, zero-filled
// (a text of exactly N/2 units has no NUL, as a terminal may send it).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pipeclient/client/codec.h"
#include "pipeclient/client/records.h"

namespace vg {

// ---- Requests (client to terminal) -------------------------------------------------------

// u32 3, counted "Go": 03 00 00 00 02 00 00 00 47 00 6F 00.
std::string encode_handshake_request();
// counted symbol, u8 1/0.
std::string encode_symbol_select_request(std::string_view symbol, bool enable);
// counted symbol, i32 timeframe, i32 start, i32 count.
std::string encode_copy_rates_from_pos_request(std::string_view symbol, uint32_t timeframe,
                                               int32_t start_pos, int32_t count);
// counted symbol, i32 timeframe, i64 from, i64 to.
std::string encode_copy_rates_range_request(std::string_view symbol, uint32_t timeframe,
                                            int64_t date_from, int64_t date_to);
// counted symbol, i64 from, i32 count, i32 flags.
std::string encode_copy_ticks_from_request(std::string_view symbol, int64_t date_from,
                                           int32_t count, int32_t flags);
// counted symbol, i64 from, i64 to, i32 flags.
std::string encode_copy_ticks_range_request(std::string_view symbol, int64_t date_from,
                                            int64_t date_to, int32_t flags);
// i64 from, i64 to.
std::string encode_history_deals_request(int64_t date_from, int64_t date_to);
// Exactly 232 bytes; symbol and comment in the written 64-byte fixed form (31 units at most).
std::string encode_trade_request(const TradeRequest& request);

// ---- Answers (terminal to client) --------------------------------------------------------

// The handshake answer: the build as i32.
std::string encode_handshake_answer(int32_t build);
// symbols_total, orders_total, positions_total.
std::string encode_count_answer(uint32_t n);
// 3161 bytes: the numbers and flags, then the six texts at 41 + 520 * i (260 units each).
std::string encode_terminal_info_answer(const TerminalInfo& info);
// 851 bytes: the 147-byte fixed part, then name, server, currency, company.
std::string encode_account_info_answer(const AccountInfo& info);

// One record on its own: the answers of symbol_info (2993 bytes) and symbol_info_tick (60 bytes).
std::string encode_symbol_record(const SymbolInfo& s);
std::string encode_tick(const Tick& t);

// Lists: u32 count (the number of records given), then the records.
std::string encode_symbols_answer(std::span<const SymbolInfo> symbols);
std::string encode_rates_answer(std::span<const Rate> rates);
std::string encode_ticks_answer(std::span<const Tick> ticks);
std::string encode_orders_answer(std::span<const TradeOrder> orders);
std::string encode_positions_answer(std::span<const TradePosition> positions);
std::string encode_deals_answer(std::span<const TradeDeal> deals);

// One record appended to `w`: a list answer made in pieces is the u32 count, then its records
// in order, the same bytes as the list encoder above gives for the whole list.
void put_symbol_record(Writer& w, const SymbolInfo& s);
void put_rate(Writer& w, const Rate& r);
void put_tick(Writer& w, const Tick& t);

// 260 bytes; the comment as a 200-byte field (100 units at most).
std::string encode_order_send_result(const OrderSendResult& r);
// 252 bytes.
std::string encode_order_check_result(const OrderCheckResult& r);

}  // namespace vg
