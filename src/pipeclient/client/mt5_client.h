// Mt5Client: the typed client of one terminal pipe connection. Every terminal operation of the
// service is a method of it. Used by one thread at a time; may be moved between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeclient/client/decoders.h"
#include "pipeclient/client/records.h"
#include "pipeclient/errors.h"
#include "pipeclient/protocol/transport.h"

namespace vg {

// Command ids.
namespace cmd {
inline constexpr uint32_t kHandshake = 4;
inline constexpr uint32_t kCopyTicksFrom = 104;
inline constexpr uint32_t kCopyTicksRange = 105;
inline constexpr uint32_t kCopyRatesRange = 107;
inline constexpr uint32_t kCopyRatesFromPos = 108;
inline constexpr uint32_t kPositionsTotal = 120;
inline constexpr uint32_t kPositionsGet = 121;
inline constexpr uint32_t kOrdersTotal = 130;
inline constexpr uint32_t kOrdersGet = 131;
inline constexpr uint32_t kHistoryDealsGet = 151;
inline constexpr uint32_t kOrderCheck = 160;
inline constexpr uint32_t kOrderSend = 161;
inline constexpr uint32_t kSymbolInfo = 170;
inline constexpr uint32_t kSymbolSelect = 171;
inline constexpr uint32_t kSymbolInfoTick = 172;
inline constexpr uint32_t kSymbolsTotal = 173;
inline constexpr uint32_t kSymbolsGet = 174;
inline constexpr uint32_t kTerminalInfo = 180;
inline constexpr uint32_t kAccountInfo = 190;
}  // namespace cmd

class Mt5Client {
  public:
    Mt5Client() = default;

    // Opens a new connection to `pipe_path` and performs the handshake. When the pipe cannot be
    // opened the previous connection (if any) is kept.
    Mt5Result<void> initialize(std::string_view pipe_path);
    // True when a connection exists and is marked broken, or owes an answer (see ask_*).
    bool pipe_broken() const;
    // The terminal build learnt in the last handshake answer of at least 4 bytes; 0 before.
    int32_t build() const { return build_; }
    // Closes the connection (if any).
    void close() { pipe_.reset(); }

    Mt5Result<TerminalInfo> terminal_info();
    Mt5Result<AccountInfo> account_info();

    Mt5Result<uint32_t> symbols_total();
    Mt5Result<std::vector<SymbolInfo>> symbols_get();
    Mt5Result<std::optional<SymbolInfo>> symbol_info(std::string_view symbol);
    Mt5Result<bool> symbol_select(std::string_view symbol, bool enable);
    Mt5Result<std::optional<Tick>> symbol_info_tick(std::string_view symbol);
    Mt5Result<std::vector<Rate>> copy_rates_from_pos(std::string_view symbol, uint32_t timeframe,
                                                     int32_t start_pos, int32_t count);
    Mt5Result<std::vector<Rate>> copy_rates_range(std::string_view symbol, uint32_t timeframe,
                                                  int64_t date_from, int64_t date_to);
    Mt5Result<std::vector<Tick>> copy_ticks_from(std::string_view symbol, int64_t date_from,
                                                 int32_t count, int32_t flags);
    Mt5Result<std::vector<Tick>> copy_ticks_range(std::string_view symbol, int64_t date_from,
                                                  int64_t date_to, int32_t flags);

    // The same lists handed on as they arrive (decoders.h: ListReceiver), for answers too large
    // to hold whole. A failure after start() leaves the connection broken.
    Mt5Result<void> symbols_get(ListReceiver<SymbolInfo>& to);
    Mt5Result<void> copy_rates_from_pos(std::string_view symbol, uint32_t timeframe,
                                        int32_t start_pos, int32_t count, ListReceiver<Rate>& to);
    Mt5Result<void> copy_rates_range(std::string_view symbol, uint32_t timeframe,
                                     int64_t date_from, int64_t date_to, ListReceiver<Rate>& to);
    Mt5Result<void> copy_ticks_from(std::string_view symbol, int64_t date_from, int32_t count,
                                    int32_t flags, ListReceiver<Tick>& to);
    Mt5Result<void> copy_ticks_range(std::string_view symbol, int64_t date_from, int64_t date_to,
                                     int32_t flags, ListReceiver<Tick>& to);

    Mt5Result<uint32_t> orders_total();
    Mt5Result<std::vector<TradeOrder>> orders_get(std::optional<std::string_view> symbol);
    Mt5Result<uint32_t> positions_total();
    Mt5Result<std::vector<TradePosition>> positions_get(std::optional<std::string_view> symbol);
    Mt5Result<std::vector<TradeDeal>> history_deals_get(int64_t date_from, int64_t date_to);
    Mt5Result<OrderCheckResult> order_check(const TradeRequest& request);
    Mt5Result<OrderSendResult> order_send(const TradeRequest& request);

    // Raw exchange (benchmarks, tests): one request frame, the answer payload back.
    Mt5Result<std::string> send(uint32_t command, std::string_view payload);

    // Exchanges in two halves, so that one thread keeps several connections busy at once: the
    // ask_ call writes the request, the matching _answer call reads its answer. Nothing else
    // may be asked on this client in between (see NamedPipeClient::ask).
    Mt5Result<void> ask_symbol_info_tick(std::string_view symbol);
    Mt5Result<std::optional<Tick>> symbol_info_tick_answer();
    Mt5Result<void> ask_copy_ticks_range(std::string_view symbol, int64_t date_from,
                                         int64_t date_to, int32_t flags);
    Mt5Result<std::vector<Tick>> copy_ticks_range_answer();
    // Whether the answer owed has arrived, at least in part (never waits).
    bool answer_ready();

  private:
    std::optional<NamedPipeClient> pipe_;
    int32_t build_ = 0;
};

}  // namespace vg
