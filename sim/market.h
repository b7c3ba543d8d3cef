// The simulator's market: its symbol catalogue and a deterministic price history.
//
// Every price is a pure function of (seed, symbol name, time), so bars, ticks and quotes agree
// with each other whichever way they are asked for, and two runs with the same seed and clock
// give the same answers. The history is built in three levels, each an exact aggregate of the
// one below it:
//
//   hour    open = P(h), close = P(h + 1), wicks hashed from (symbol, h); P is a sum of
//           interpolated noise octaves (a fractal random walk), anchored so that the price is
//           near the symbol's reference level at kReferenceTime.
//   minute  60 minutes per trading hour, a bridge from the hour's open to its close that stays
//           within the hour's range and touches its high and its low once each.
//   tick    4 or more ticks per trading minute (exactly 60 * rate under a tick rate of `rate`
//           per second), at strictly increasing milliseconds, the first at the minute's
//           start; the first bid is the minute's open, the last its close, one tick sits on its
//           high and one on its low. The spread is constant within an hour. Bar prices do not
//           depend on the tick rate; tick volumes and the ticks between do.
//
// Every timeframe's bars aggregate the levels above (open of the first part, close of the last,
// extreme high and low, summed tick volume, smallest spread), so M1 bars add up to H1 bars and
// the ticks add up to M1 bars. The bar that contains "now" is the forming bar: it holds the
// ticks up to now only. Times are the trade server's clock in seconds (milliseconds where
// named); bars and ticks exist from kHistoryStart on, in the trading hours of each symbol.
//
// Thread safety: a Market is immutable after construction; every method may be called from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pipeclient/client/records.h"

namespace vg::sim {

class ReplayFeed;

// Takes a batch of a Series' records; false stops the making.
template <class R>
using SeriesTake = std::function<bool(std::span<const R>)>;

// A list made as it is handed over: its size is known before any record is made. make() makes
// the records oldest first and hands them to `take` in batches of at most `batch` (>= 1) as they
// are made, until the last one or until take returns false. Each make() makes them afresh; it
// may run on any thread while the market lives.
template <class R>
struct Series {
    size_t size = 0;
    std::function<void(size_t batch, const SeriesTake<R>& take)> make;
};

// When trading hours are (server time): a bit per hour of each weekday, Sunday first.
enum class SessionKind {
    Forex,   // Monday 00:00 to Friday 24:00
    Metal,   // Monday to Friday, 01:00 to 24:00
    Index,   // Monday to Friday, 01:00 to 24:00
    Crypto,  // around the clock, every day
};

// How margin is computed: Forex = volume * contract in the base currency; Cfd = volume *
// contract * price in the profit currency. Both are divided by the account leverage.
enum class CalcMode { Forex, Cfd };

struct SymbolSpec {
    std::string name, description, currency_base, currency_profit, currency_margin;
    uint32_t digits = 5;
    double contract_size = 100000;
    double volume_min = 0.01, volume_max = 100, volume_step = 0.01;
    uint32_t fill_flags = 3;  // SYMBOL_FILLING_FOK (1) | SYMBOL_FILLING_IOC (2)
    double reference_price = 1;
    double hourly_volatility = 0.001;  // standard deviation of the hourly log return
    uint32_t spread_points = 10;       // typical spread
    uint32_t stops_level = 0;          // minimal distance of stops from the price, in points
    SessionKind session = SessionKind::Forex;
    CalcMode calc = CalcMode::Forex;
    bool visible = true;  // in the market watch at start

    double point() const;
};

// The built-in instruments followed by `extra` generated ones ("SIM00001", ...).
std::vector<SymbolSpec> make_catalogue(uint32_t extra);

// MetaTrader timeframe codes: minutes as themselves, hours as 0x4000 + hours, W1 0x8001,
// MN1 0xC001. Other values are not timeframes.
bool is_timeframe(uint32_t code);

class Market {
  public:
    // History begins on Monday 2005-01-03 00:00 server time.
    static constexpr int64_t kHistoryStart = 1104710400;
    // Prices are near each symbol's reference level at 2025-01-01 00:00.
    static constexpr int64_t kReferenceTime = 1735689600;
    // No single tick answer holds more ticks than this.
    static constexpr size_t kMaxTicksPerAnswer = 1000000;

    // The highest tick rate, in ticks per second per symbol.
    static constexpr uint32_t kMaxTickRate = 1000;

    // `tick_rate` 0 is the default history; above kMaxTickRate it is taken as kMaxTickRate.
    // With `replay` (which must outlive the market) prices, bars and ticks are the replay's
    // (sim/replay_feed.h) and `symbols` are its specs(); the time arguments then only clip.
    Market(std::vector<SymbolSpec> symbols, uint64_t seed, uint32_t tick_rate = 0,
           const ReplayFeed* replay = nullptr);
    bool replaying() const { return replay_ != nullptr; }

    size_t size() const { return symbols_.size(); }
    const SymbolSpec& spec(size_t sym) const { return symbols_[sym].spec; }
    std::optional<size_t> find(std::string_view name) const;

    // Whether the symbol's session is open at server time `t`.
    bool session_open(size_t sym, int64_t t) const;

    // The last tick at or before `now_msc`; nullopt before the history starts.
    std::optional<Tick> last_tick(size_t sym, int64_t now_msc) const;

    // Bars oldest first. Position 0 is the bar holding `now`; positions at or beyond `maxbars`
    // are not served. An unknown timeframe, a negative start or a count below 1 gives nothing.
    std::vector<Rate> rates_from_pos(size_t sym, uint32_t timeframe, int32_t start, int32_t count,
                                     int64_t now_msc, uint32_t maxbars) const;
    // Bars whose open time lies in [from, to] (seconds, both inclusive), oldest first, within
    // the newest `maxbars` bars.
    std::vector<Rate> rates_range(size_t sym, uint32_t timeframe, int64_t from, int64_t to,
                                  int64_t now_msc, uint32_t maxbars) const;
    // The first `count` ticks at or after `from_msc` (at most kMaxTicksPerAnswer).
    std::vector<Tick> ticks_from(size_t sym, int64_t from_msc, int32_t count,
                                 int64_t now_msc) const;
    // The ticks in [from_msc, to_msc], both inclusive (at most kMaxTicksPerAnswer).
    std::vector<Tick> ticks_range(size_t sym, int64_t from_msc, int64_t to_msc,
                                  int64_t now_msc) const;

    // The same lists as the four above, made as they are handed over; their sizes cost a
    // fraction of the making (the periods of the bars, the tick counts of whole minutes).
    Series<Rate> rates_from_pos_series(size_t sym, uint32_t timeframe, int32_t start, int32_t count,
                                       int64_t now_msc, uint32_t maxbars) const;
    Series<Rate> rates_range_series(size_t sym, uint32_t timeframe, int64_t from, int64_t to,
                                    int64_t now_msc, uint32_t maxbars) const;
    Series<Tick> ticks_from_series(size_t sym, int64_t from_msc, int32_t count,
                                   int64_t now_msc) const;
    Series<Tick> ticks_range_series(size_t sym, int64_t from_msc, int64_t to_msc,
                                    int64_t now_msc) const;

  private:
    // The levels of the history described above.
    struct Bar {
        double open = 0, high = 0, low = 0, close = 0;
        uint64_t ticks = 0;
        int32_t spread = 0;
    };
    using HourMinutes = std::array<Bar, 60>;
    bool trading_hour(size_t sym, int64_t hour) const;
    HourMinutes minute_bars(size_t sym, int64_t hour) const;
    // The default rate's ticks of one minute, drawn as a whole.
    std::vector<Tick> minute_ticks(size_t sym, int64_t hour, int minute,
                                   const HourMinutes& minutes) const;
    // One minute's ticks, read by position.
    class MinuteTicks;

    struct Symbol {
        SymbolSpec spec;
        uint64_t key = 0;                 // seeds every hash of this symbol
        double scale = 1;                 // 10^digits
        double anchor = 0;                // the noise sum at kReferenceTime
        std::array<uint32_t, 7> hours{};  // trading-hour masks, Sunday first
    };

    class PriceCursor;
    struct Scratch;

    double noise_sum(const Symbol& s, int64_t hour) const;
    double price_at(const Symbol& s, int64_t hour) const;
    Bar hour_bar_from(const Symbol& s, int64_t hour, double p0, double p1) const;
    double round_price(const Symbol& s, double v) const;

    class Accumulator;
    // Aggregates [t0, t1) clipped at now; false when nothing traded there.
    bool aggregate(size_t sym, int64_t t0, int64_t t1, int64_t now_msc, Scratch& scratch,
                   Rate& out) const;
    void add_hour_part(size_t sym, int64_t hour, int first_minute, int end_minute, int64_t now_msc,
                       Scratch& scratch, Accumulator& acc) const;
    // Bar periods [start, end), newest first.
    using Periods = std::vector<std::pair<int64_t, int64_t>>;
    std::vector<Rate> aggregate_all(size_t sym, const Periods& newest_first, int64_t now_msc) const;
    // Every period given has a bar (period_has_bar), so the series' size is the periods'.
    Series<Rate> rate_series(size_t sym, Periods newest_first, int64_t now_msc) const;
    bool period_has_bar(size_t sym, int64_t t0, int64_t t1, int64_t now_s) const;
    // The periods of rates_from_pos and rates_range (synthetic history).
    Periods periods_from_pos(size_t sym, uint32_t tf, int32_t start, int32_t count, int64_t now_msc,
                             uint32_t maxbars) const;
    Periods periods_range(size_t sym, uint32_t tf, int64_t from, int64_t to, int64_t now_msc,
                          uint32_t maxbars) const;
    // Visits the trading minutes from the one holding `from_msc` (at or after kHistoryStart)
    // to the one holding `to_msc`, in time order, as visit(hour, minute, minutes) until it
    // returns false.
    template <class Visit>
    void each_minute(size_t sym, int64_t from_msc, int64_t to_msc, Visit visit) const;
    // Visits the ticks of [from_msc, to_msc] (from_msc at or after kHistoryStart) in time order
    // until `visit` returns false.
    template <class Visit>
    void each_tick(size_t sym, int64_t from_msc, int64_t to_msc, Visit visit) const;
    // How many ticks each_tick visits, `limit` at most, counted without drawing whole minutes.
    size_t count_ticks(size_t sym, int64_t from_msc, int64_t to_msc, size_t limit) const;
    // Appends the ticks of [from_msc, to_msc] until `out` holds `limit` ticks.
    void collect_ticks(size_t sym, int64_t from_msc, int64_t to_msc, size_t limit,
                       std::vector<Tick>& out) const;
    Series<Tick> tick_series(size_t sym, int64_t from_msc, int64_t to_msc, size_t limit) const;

    const ReplayFeed* replay_ = nullptr;
    std::vector<Symbol> symbols_;
    std::unordered_map<std::string, size_t> by_name_;
    uint64_t seed_;
    uint64_t rated_ticks_per_minute_;  // 60 * rate; 0 at the default rate
};

// Start of the timeframe period holding server time `t`, and the start of the next one.
int64_t period_start(uint32_t timeframe, int64_t t);
int64_t period_end(uint32_t timeframe, int64_t start);

}  // namespace vg::sim
