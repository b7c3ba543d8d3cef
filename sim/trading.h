// The simulator's trading engine: one hedging account with its positions, pending orders and
// deal history, and the checks a trade server makes on a request.
//
// Prices come from the Market at the time given with each call; positions are valued at the
// current bid (buys) or ask (sells), converted to the account currency (USD) through the
// catalogue's USD pairs. Margin is the position's notional value divided by the leverage
// (Forex symbols: volume * contract in the base currency; Cfd symbols: volume * contract * price
// in the profit currency). There are no commissions and no swaps.
//
// Pending orders fill, and positions close at their stop loss or take profit, when update()
// finds the current price beyond them; the engine looks at the price of the moment it is asked,
// not at the ticks in between.
//
// Thread safety: none; the caller serialises every call (the simulator holds its state lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeclient/client/records.h"
#include "sim/market.h"

namespace vg::sim {

// Trade server return codes (MqlTradeResult.retcode).
namespace retcode {
inline constexpr uint32_t kCheckOk = 0;
inline constexpr uint32_t kRequote = 10004;
inline constexpr uint32_t kPlaced = 10008;
inline constexpr uint32_t kDone = 10009;
inline constexpr uint32_t kInvalid = 10013;
inline constexpr uint32_t kInvalidVolume = 10014;
inline constexpr uint32_t kInvalidPrice = 10015;
inline constexpr uint32_t kInvalidStops = 10016;
inline constexpr uint32_t kMarketClosed = 10018;
inline constexpr uint32_t kNoMoney = 10019;
inline constexpr uint32_t kInvalidExpiration = 10022;
inline constexpr uint32_t kNoChanges = 10025;
inline constexpr uint32_t kClientDisablesAt = 10027;
inline constexpr uint32_t kInvalidFill = 10030;
inline constexpr uint32_t kConnection = 10031;
inline constexpr uint32_t kLimitOrders = 10033;
inline constexpr uint32_t kInvalidOrder = 10035;
inline constexpr uint32_t kPositionClosed = 10036;
inline constexpr uint32_t kInvalidCloseVolume = 10038;
}  // namespace retcode

// The text the simulator puts into a result's comment for `code`.
std::string_view retcode_comment(uint32_t code);

struct AccountFigures {
    double balance = 0, profit = 0, equity = 0, margin = 0, margin_free = 0, margin_level = 0;
};

struct TradeConfig {
    double balance = 10000;  // the deposit of a new account
    int32_t leverage = 100;
    uint32_t limit_orders = 200;
    // Symbols on which trading is refused with "market closed" whatever their session; "*"
    // stands for every symbol.
    std::vector<std::string> closed_symbols;
    // Market deals fill this many points worse than the quote (0: at the quote).
    uint32_t slippage_points = 0;
};

// Whether the terminal lets a request through to the server at all.
struct TradeGate {
    bool connected = false;
    bool trade_allowed = false;
};

class TradeEngine {
  public:
    // Lines for the journal's "Trades" source, as the events happen.
    using EventSink = std::function<void(const std::string&)>;

    TradeEngine(const Market& market, TradeConfig config);

    // Starts the state of account `login`: no positions or orders, one balance deal of the
    // configured deposit at `deposit_time` (server seconds).
    void open_account(int64_t login, int64_t deposit_time);
    void set_event_sink(EventSink sink) { sink_ = std::move(sink); }
    const TradeConfig& config() const { return config_; }

    OrderCheckResult check(const TradeRequest& r, const TradeGate& gate, int64_t now_msc);
    OrderSendResult send(const TradeRequest& r, const TradeGate& gate, int64_t now_msc);

    // Expires, fills and stops out at the prices of `now_msc`.
    void update(int64_t now_msc);
    // The same after a tick of symbol `sym` (a replay's): cheap while the tick reaches no order,
    // stop or expiry, which it checks against levels kept since the last change of the state.
    void on_tick(size_t sym, const Tick& tick, int64_t now_msc);
    // Whether that tick reaches an order, stop or expiry: on_tick is update() when it does.
    bool reaches(size_t sym, const Tick& tick, int64_t now_msc);

    AccountFigures figures(int64_t now_msc) const;
    std::vector<TradePosition> positions(std::optional<std::string_view> symbol,
                                         int64_t now_msc) const;
    std::vector<TradeOrder> orders(std::optional<std::string_view> symbol, int64_t now_msc) const;
    // Deals whose time lies in [from, to] (server seconds, inclusive), oldest first.
    std::vector<TradeDeal> deals(int64_t from, int64_t to) const;
    uint32_t positions_total() const { return static_cast<uint32_t>(positions_.size()); }
    uint32_t orders_total() const { return static_cast<uint32_t>(orders_.size()); }
    // Whether the account has a position or a pending order in `symbol`.
    bool has_exposure(std::string_view symbol) const;

    // The account's whole state as text (JSON), and back: the "broker's side" that outlives a
    // restart of the terminal. load_state replaces the state only when the text is whole and
    // of account `login`; it returns false and keeps the state otherwise.
    // `clock_msc` is kept with it (a replay's clock), and given back by load_state.
    std::string save_state(int64_t clock_msc) const;
    bool load_state(std::string_view text, int64_t login, int64_t* clock_msc);
    // Counts changes of the state (deals, orders, modifications, expiries).
    uint64_t revision() const { return revision_; }

    // Market figures shared with the terminal's answers.
    bool trading_open(size_t sym, int64_t now_msc) const;
    // Value of one unit of `currency` in USD at `now_msc` (1 when no pair converts it).
    double usd_rate(std::string_view currency, int64_t now_msc) const;
    double margin_for(size_t sym, double volume, double price, int64_t now_msc) const;

  private:
    struct Position {
        TradePosition rec;  // price_current and profit are filled in when reported
        std::string comment;
        int64_t time_msc = 0;
    };
    struct Order {
        TradeOrder rec;
        uint32_t type_time = 0;
        int64_t expiration = 0;
        int64_t time_msc = 0;
    };
    struct Plan;

    // Decides a request without acting on it. On a rejection only the plan's retcode and quote
    // are meaningful.
    Plan validate(const TradeRequest& r, const TradeGate& gate, int64_t now_msc) const;
    // The checks of one action each: they fill in the plan and return the request's retcode.
    uint32_t validate_deal(const TradeRequest& r, Plan& p, int64_t now_msc) const;
    uint32_t validate_pending(const TradeRequest& r, Plan& p, int64_t now_msc) const;
    uint32_t validate_position_stops(const TradeRequest& r, Plan& p, int64_t now_msc) const;
    uint32_t validate_order_modify(const TradeRequest& r, Plan& p, int64_t now_msc) const;
    uint32_t validate_order_remove(const TradeRequest& r, Plan& p, int64_t now_msc) const;
    uint32_t validate_close_by(const TradeRequest& r, Plan& p, int64_t now_msc) const;
    // Finds `symbol` and takes its quote at `now_msc` into the plan; false when it is unknown.
    bool quote(Plan& p, std::string_view symbol, int64_t now_msc) const;
    // Whether the quoted symbol has a price and trades at `now_msc`.
    bool tradable(const Plan& p, int64_t now_msc) const;
    OrderSendResult execute(Plan& p, const TradeRequest& r, int64_t now_msc);

    double position_profit(const TradePosition& p, int64_t now_msc) const;
    double position_margin(const TradePosition& p, int64_t now_msc) const;
    int64_t open_position(size_t sym, uint32_t type, double volume, double price, double sl,
                          double tp, int64_t magic, const std::string& comment, int64_t order,
                          int64_t now_msc);
    int64_t close_part(Position& p, double volume, double price, uint32_t entry, int64_t order,
                       const std::string& comment, int64_t now_msc);
    void emit(const std::string& line);

    const Market& market_;
    TradeConfig config_;
    EventSink sink_;
    int64_t login_ = 0;
    double balance_ = 0;
    int64_t next_order_ = 120000001;
    int64_t next_deal_ = 90000001;
    uint32_t next_request_id_ = 1;
    uint64_t revision_ = 0;
    // on_tick's levels, per symbol: a tick at or beyond one of them may trigger something.
    struct Levels {
        double bid_lo, bid_hi, ask_lo, ask_hi;
    };
    std::vector<Levels> levels_;
    int64_t next_expiry_s_ = 0;          // the earliest expiry of a pending order; 0: none
    uint64_t levels_revision_ = ~uint64_t{0};
    void build_levels();
    std::map<int64_t, Position> positions_;  // by ticket: the oldest first
    std::map<int64_t, Order> orders_;
    std::vector<TradeDeal> deals_;  // in time order
};

}  // namespace vg::sim
