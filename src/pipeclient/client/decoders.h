// Decoders of the terminal's answer payloads (the bytes after the 8-byte answer header), one per
// answer kind. Mt5Client calls them after each exchange; tests and fuzzers feed them payloads
// directly. All are pure and never read outside `payload`.
//
// Failure texts (InvalidResponse), by answer:
//   counts, lists, series, symbols   < 4 bytes                "Response too short"
//   symbol_select                    1 to 3 bytes             "Response too short"
//   terminal_info                    < 40 bytes               "Response too short"
//   account_info                     < 8 bytes                "Response too short"
//                                    8 to 147 bytes           "Response too short for strings:
//                                                              {n} < 147"
//                                    148 to 850 bytes         "Failed to read strings"
//   symbol record(s)                 a record does not fit    "Failed to read symbol info"
//   tick                             1 to 59 bytes            "Failed to read tick info"
//   order_send                       < 260 bytes              msg::order_send_answer_short
//   order_check                      < 252 bytes              msg::order_check_answer_short
//       (always in Chinese: the text goes into data.mt5_desc, which never follows the language)
//
// Series and order/position/deal lists are lenient: a count larger than the records present
// yields the whole records present, without an error. No list reserves room for more records
// than the payload can hold.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pipeclient/client/records.h"
#include "pipeclient/errors.h"

namespace vg {

// Handshake answer: the build in its first 4 bytes, nullopt when shorter.
std::optional<int32_t> decode_handshake_build(std::string_view payload);

Mt5Result<TerminalInfo> decode_terminal_info(std::string_view payload);
Mt5Result<AccountInfo> decode_account_info(std::string_view payload);

// symbols_total, orders_total, positions_total.
Mt5Result<uint32_t> decode_count(std::string_view payload);
Mt5Result<bool> decode_symbol_select(std::string_view payload);
// Empty payload: the symbol is unknown (nullopt). Extra bytes after the record are ignored.
Mt5Result<std::optional<SymbolInfo>> decode_symbol_info(std::string_view payload);
// u32 count, then the records; the first record that does not fit fails the whole list.
Mt5Result<std::vector<SymbolInfo>> decode_symbols(std::string_view payload);
// Empty payload: no tick (nullopt).
Mt5Result<std::optional<Tick>> decode_tick(std::string_view payload);

Mt5Result<std::vector<Rate>> decode_rates(std::string_view payload);
Mt5Result<std::vector<Tick>> decode_ticks(std::string_view payload);
Mt5Result<std::vector<TradeOrder>> decode_orders(std::string_view payload);
Mt5Result<std::vector<TradePosition>> decode_positions(std::string_view payload);
Mt5Result<std::vector<TradeDeal>> decode_deals(std::string_view payload);

Mt5Result<OrderSendResult> decode_order_send_result(std::string_view payload);
Mt5Result<OrderCheckResult> decode_order_check_result(std::string_view payload);

// A list answer taken as its payload arrives, so that no more than a piece of it is held at once.
// The receive_* functions decode exactly what the matching decode_* functions decode from the same
// payload (the same records, the same refusals, each refusal before start()).
template <typename Rec>
class ListReceiver {
  public:
    virtual ~ListReceiver() = default;
    // How many records follow, before the first of them; false gives the answer up.
    virtual bool start(size_t count) = 0;
    // The next records, in order; false gives the answer up.
    virtual bool records(std::span<const Rec> batch) = 0;
};

// The payload's next bytes, at most `max` (at least 1 while any is left, 0 at its end).
using PayloadSource = std::function<Mt5Result<size_t>(char* dst, size_t max)>;

// Reads the whole payload of `payload_size` bytes from `source` (bytes after the records
// included) unless the receiver gives up (Protocol "The answer was given up") or the source
// fails (its error).
Mt5Result<void> receive_rates(size_t payload_size, const PayloadSource& source,
                              ListReceiver<Rate>& to);
Mt5Result<void> receive_ticks(size_t payload_size, const PayloadSource& source,
                              ListReceiver<Tick>& to);
Mt5Result<void> receive_symbols(size_t payload_size, const PayloadSource& source,
                                ListReceiver<SymbolInfo>& to);

// The request side, for peers that serve the protocol (the simulator): the 232-byte trade
// request; nullopt when shorter. The texts are read as 64-byte fixed fields.
std::optional<TradeRequest> decode_trade_request(std::string_view payload);

}  // namespace vg
