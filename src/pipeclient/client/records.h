// Terminal records decoded from the pipe answers. Field names are the JSON keys of the mt5.*
// results. Each wire layout is written down once, in client/layouts.h; decoders.h and
// encoders.h are its two directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace vg {

// Wire sizes of the records and of the fixed-size answers.
inline constexpr size_t kTerminalInfoMinBytes = 40;       // shorter: "Response too short"
inline constexpr size_t kTerminalInfoAnswerBytes = 3161;  // 41 + 6 texts of 520 bytes
inline constexpr size_t kAccountInfoFixedBytes = 147;     // before the texts
inline constexpr size_t kAccountInfoAnswerBytes = 851;
inline constexpr size_t kSymbolRecordBytes = 2993;
inline constexpr size_t kRateBytes = 60;
inline constexpr size_t kTickBytes = 60;
inline constexpr size_t kOrderBytes = 340;
inline constexpr size_t kPositionBytes = 320;
inline constexpr size_t kDealBytes = 300;
inline constexpr size_t kTradeRequestBytes = 232;
inline constexpr size_t kOrderSendAnswerBytes = 260;
inline constexpr size_t kOrderCheckAnswerBytes = 252;

struct TerminalInfo {
    std::string company, name, language, path, data_path, commondata_path;
    int64_t build = 0;      // uint16 on the wire
    int64_t maxbars = 0;    // uint32 on the wire
    int64_t ping_last = 0;  // uint16 on the wire
    double retransmission = 0;
    bool connected = false, dlls_allowed = false, trade_allowed = false, tradeapi_disabled = false;
};

struct AccountInfo {
    int64_t login = 0;
    int64_t trade_mode = 0, leverage = 0, limit_orders = 0, margin_mode = 0, currency_digits = 0;
    bool trade_allowed = false, trade_expert = false, fifo_close = false;
    double balance = 0, profit = 0, equity = 0, margin = 0, margin_free = 0, margin_level = 0;
    std::string name, server, currency, company;
};

struct SymbolInfo {
    std::string symbol, description, currency_base, currency_profit, currency_margin;
    bool visible = false;
    uint32_t digits = 0, trade_fill_flags = 0;
    double bid = 0, ask = 0, point = 0, trade_tick_value = 0, trade_tick_size = 0,
           trade_contract_size = 0, volume_min = 0, volume_max = 0, volume_step = 0;
};

// One bar, 60 bytes on the wire.
struct Rate {
    int64_t time = 0;
    double open = 0, high = 0, low = 0, close = 0;
    uint64_t tick_volume = 0;
    int32_t spread = 0;
    uint64_t real_volume = 0;
};

// One tick, 60 bytes on the wire.
struct Tick {
    int64_t time = 0;
    double bid = 0, ask = 0, last = 0;
    uint64_t volume = 0;
    int64_t time_msc = 0;
    uint32_t flags = 0;
    double volume_real = 0;
};

struct TradeOrder {
    int64_t ticket = 0, time_setup = 0;
    uint32_t type = 0, type_filling = 0, state = 0;
    int64_t magic = 0;
    double volume_initial = 0, volume_current = 0, price_open = 0, sl = 0, tp = 0,
           price_current = 0;
    std::string symbol, comment;
};

struct TradePosition {
    int64_t ticket = 0, time = 0;
    uint32_t type = 0;
    int64_t magic = 0;
    double volume = 0, price_open = 0, sl = 0, tp = 0, price_current = 0, swap = 0, profit = 0;
    std::string symbol;
};

struct TradeDeal {
    int64_t ticket = 0, order = 0, time = 0, time_msc = 0;
    uint32_t type = 0, entry = 0;
    int64_t magic = 0, position_id = 0;
    double volume = 0, price = 0, commission = 0, swap = 0, profit = 0, fee = 0;
    std::string symbol, comment;
};

// The request of order_send / order_check; 232 bytes on the wire.
struct TradeRequest {
    uint32_t action = 0;
    int64_t magic = 0, order = 0;
    std::string symbol;
    double volume = 0, price = 0, stoplimit = 0, sl = 0, tp = 0;
    uint64_t deviation = 0;
    uint32_t type = 0, type_filling = 0, type_time = 0;
    int64_t expiration = 0;
    std::string comment;
    int64_t position = 0, position_by = 0;
};

struct OrderSendResult {
    uint32_t retcode = 0;
    int64_t deal = 0, order = 0;
    double volume = 0, price = 0, bid = 0, ask = 0;
    std::string comment;
    uint32_t request_id = 0;
    int32_t retcode_external = 0;
};

struct OrderCheckResult {
    uint32_t retcode = 0;
    double balance = 0, equity = 0, profit = 0, margin = 0, margin_free = 0, margin_level = 0;
    std::string comment;
};

// Bars and ticks hold numbers only (no texts): their wire and JSON forms have fixed bounds,
// which the decoders and writers of long lists use.
template <typename R>
inline constexpr bool kNumbersOnly = std::is_same_v<R, Rate> || std::is_same_v<R, Tick>;

}  // namespace vg
