// Result JSON of the terminal's records: one object per record, and whole lists written straight
// to text. Both walk the member lists of record_fields.h, so the two forms cannot drift apart.
#pragma once

#include <span>

#include "json/json.h"
#include "pipeclient/client/records.h"

namespace vg {

// Object builders (members written in ascending key order). They never fail; NaN and
// infinities become null.
json::Value terminal_json(const TerminalInfo& t);
json::Value account_json(const AccountInfo& a);
json::Value symbol_json(const SymbolInfo& s);
json::Value tick_json(const Tick& t);
json::Value rate_json(const Rate& r);
json::Value order_json(const TradeOrder& o);
json::Value position_json(const TradePosition& p);
json::Value deal_json(const TradeDeal& d);
json::Value send_result_json(const OrderSendResult& r);
json::Value check_result_json(const OrderCheckResult& r);

// Whole lists written straight to text: a JSON array byte-identical to writing an Array of the
// matching builder's objects, without building one json::Value per record.
json::Fragment symbols_text(std::span<const SymbolInfo> list);
json::Fragment ticks_text(std::span<const Tick> list);
json::Fragment rates_text(std::span<const Rate> list);
json::Fragment orders_text(std::span<const TradeOrder> list);
json::Fragment positions_text(std::span<const TradePosition> list);
json::Fragment deals_text(std::span<const TradeDeal> list);

// A list written in pieces: the records' objects appended to `out`, a comma before each but the
// list's first (`first` says whether none is written yet, and is kept up to date). Between "["
// and "]" the pieces are byte for byte what the whole-list writers write.
void append_list_items(std::string& out, std::span<const SymbolInfo> list, bool& first);
void append_list_items(std::string& out, std::span<const Tick> list, bool& first);
void append_list_items(std::string& out, std::span<const Rate> list, bool& first);

}  // namespace vg
