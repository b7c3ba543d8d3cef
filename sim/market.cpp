#include "sim/market.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "sim/calendar.h"
#include "sim/replay_feed.h"

namespace vg::sim {

namespace {

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int kOctaves = 19;       // lattice spacings 1 hour .. 2^18 hours (30 years)
constexpr int kAmplitudeCap = 14;  // beyond ~2 years the walk stops widening
constexpr uint32_t kMinTicksPerMinute = 4;
constexpr uint32_t kTickFlagsBidAsk = 2 | 4;  // TICK_FLAG_BID | TICK_FLAG_ASK

// splitmix64 finaliser: the one source of randomness.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
uint64_t hash3(uint64_t key, uint64_t a, uint64_t b) {
    return mix(key ^ mix(a ^ mix(b + 0x632BE59BD9B4E019ull)));
}
// Uniform in [0, 1).
double unit(uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }
// Zero mean, unit variance (triangular).
double gauss(uint64_t h) { return (unit(h) + unit(mix(h)) - 1.0) * 2.449489742783178; }

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

// Hash salts, one per use, so that draws never repeat each other.
enum Salt : uint64_t {
    kSaltLattice = 1,
    kSaltHour = 2,
    kSaltMinuteWalk = 3,
    kSaltMinuteShape = 4,
    kSaltTick = 5,
    kSaltRatedTick = 6,
};

// The noise value of lattice point i of octave k.
double lattice(uint64_t key, int k, int64_t i) {
    return gauss(hash3(key ^ (uint64_t{kSaltLattice} << 56) ^ static_cast<uint64_t>(k),
                       static_cast<uint64_t>(i), 0));
}

const std::array<double, kOctaves>& amplitudes() {
    static const std::array<double, kOctaves> a = [] {
        std::array<double, kOctaves> r{};
        // Increments of the sum over a lag of L hours have variance ~8 c^2 L, so c = 1/sqrt(8)
        // gives unit variance per hour.
        for (int k = 0; k < kOctaves; ++k)
            r[k] = std::sqrt(std::ldexp(1.0, std::min(k, kAmplitudeCap))) / std::sqrt(8.0);
        return r;
    }();
    return a;
}

// 2^-k: the position within a lattice cell of octave k is (hour mod 2^k) * 2^-k.
const std::array<double, kOctaves>& inverse_spacings() {
    static const std::array<double, kOctaves> a = [] {
        std::array<double, kOctaves> r{};
        for (int k = 0; k < kOctaves; ++k) r[k] = std::ldexp(1.0, -k);
        return r;
    }();
    return a;
}

std::array<uint32_t, 7> session_hours(SessionKind kind) {
    constexpr uint32_t kAll = 0xFFFFFF, kFromOne = 0xFFFFFE;
    switch (kind) {
        case SessionKind::Forex:
            return {0, kAll, kAll, kAll, kAll, kAll, 0};
        case SessionKind::Metal:
        case SessionKind::Index:
            return {0, kFromOne, kFromOne, kFromOne, kFromOne, kFromOne, 0};
        case SessionKind::Crypto:
            return {kAll, kAll, kAll, kAll, kAll, kAll, kAll};
    }
    return {};
}

SymbolSpec fx(std::string name, std::string description, std::string base, std::string profit,
              uint32_t digits, double price, double vol, uint32_t spread) {
    SymbolSpec s;
    s.name = std::move(name);
    s.description = std::move(description);
    s.currency_base = base;
    s.currency_profit = std::move(profit);
    s.currency_margin = std::move(base);
    s.digits = digits;
    s.reference_price = price;
    s.hourly_volatility = vol;
    s.spread_points = spread;
    return s;
}

SymbolSpec cfd(std::string name, std::string description, std::string base, uint32_t digits,
               double contract, double vmin, double vmax, double vstep, double price, double vol,
               uint32_t spread, SessionKind session) {
    SymbolSpec s;
    s.name = std::move(name);
    s.description = std::move(description);
    s.currency_base = std::move(base);
    s.currency_profit = "USD";
    s.currency_margin = "USD";
    s.digits = digits;
    s.contract_size = contract;
    s.volume_min = vmin;
    s.volume_max = vmax;
    s.volume_step = vstep;
    s.reference_price = price;
    s.hourly_volatility = vol;
    s.spread_points = spread;
    s.session = session;
    s.calc = CalcMode::Cfd;
    return s;
}

}  // namespace

double SymbolSpec::point() const { return 1.0 / std::pow(10.0, static_cast<double>(digits)); }

std::vector<SymbolSpec> make_catalogue(uint32_t extra) {
    std::vector<SymbolSpec> v;
    v.push_back(fx("EURUSD", "Euro vs US Dollar", "EUR", "USD", 5, 1.0350, 0.0009, 12));
    v.push_back(
        fx("GBPUSD", "Great Britain Pound vs US Dollar", "GBP", "USD", 5, 1.2520, 0.001, 15));
    v.push_back(fx("USDJPY", "US Dollar vs Japanese Yen", "USD", "JPY", 3, 157.20, 0.001, 14));
    v.push_back(fx("USDCHF", "US Dollar vs Swiss Franc", "USD", "CHF", 5, 0.9070, 0.0009, 16));
    v.push_back(
        fx("AUDUSD", "Australian Dollar vs US Dollar", "AUD", "USD", 5, 0.6190, 0.0011, 14));
    v.push_back(fx("USDCAD", "US Dollar vs Canadian Dollar", "USD", "CAD", 5, 1.4380, 0.0008, 18));
    v.push_back(
        fx("NZDUSD", "New Zealand Dollar vs US Dollar", "NZD", "USD", 5, 0.5600, 0.0011, 20));
    v.push_back(cfd("XAUUSD", "Gold vs US Dollar", "XAU", 2, 100, 0.01, 50, 0.01, 2625.00, 0.0018,
                    25, SessionKind::Metal));
    v.push_back(cfd("US500", "US 500 Cash Index", "USD", 2, 1, 0.1, 1000, 0.1, 5880.00, 0.002, 50,
                    SessionKind::Index));
    SymbolSpec btc = cfd("BTCUSD", "Bitcoin vs US Dollar", "BTC", 2, 1, 0.01, 20, 0.01, 93500.00,
                         0.006, 1500, SessionKind::Crypto);
    btc.fill_flags = 1;  // fill or kill only
    v.push_back(std::move(btc));
    for (uint32_t i = 1; i <= extra; ++i) {
        double price = 0.5 + 1.5 * unit(mix(0x5349'4D00'0000'0000ull + i));
        char name[32];
        std::snprintf(name, sizeof name, "SIM%05u", i);
        SymbolSpec s = fx(name, "Generated instrument " + std::to_string(i), "SYN", "USD", 5, price,
                          0.001, 15);
        s.visible = false;
        v.push_back(std::move(s));
    }
    return v;
}

bool is_timeframe(uint32_t code) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 10:
        case 12:
        case 15:
        case 20:
        case 30:
        case 0x4001:
        case 0x4002:
        case 0x4003:
        case 0x4004:
        case 0x4006:
        case 0x4008:
        case 0x400C:
        case 0x4018:
        case 0x8001:
        case 0xC001:
            return true;
        default:
            return false;
    }
}

int64_t period_start(uint32_t tf, int64_t t) {
    using namespace std::chrono;
    if (tf < 0x4000) return floor_div(t, 60 * tf) * 60 * tf;
    if (tf < 0x8000) {
        int64_t len = 3600 * static_cast<int64_t>(tf - 0x4000);
        return floor_div(t, len) * len;
    }
    int64_t day = floor_div(t, 86400);
    if (tf == 0x8001) return (day - floor_mod(day + 4, 7)) * 86400;  // weeks begin on Sunday
    year_month_day ymd{sys_days{days{day}}};
    sys_days first{ymd.year() / ymd.month() / 1};
    return static_cast<int64_t>(first.time_since_epoch().count()) * 86400;
}

int64_t period_end(uint32_t tf, int64_t start) {
    using namespace std::chrono;
    if (tf < 0x4000) return start + 60 * tf;
    if (tf < 0x8000) return start + 3600 * static_cast<int64_t>(tf - 0x4000);
    if (tf == 0x8001) return start + 7 * 86400;
    year_month_day ymd{sys_days{days{floor_div(start, 86400)}}};
    sys_days next{(ymd.year() / ymd.month() / 1) + months{1}};
    return static_cast<int64_t>(next.time_since_epoch().count()) * 86400;
}

Market::Market(std::vector<SymbolSpec> symbols, uint64_t seed, uint32_t tick_rate,
               const ReplayFeed* replay)
    : replay_(replay),
      seed_(seed), rated_ticks_per_minute_(uint64_t{60} * std::min(tick_rate, kMaxTickRate)) {
    symbols_.reserve(symbols.size());
    for (auto& spec : symbols) {
        Symbol s;
        s.key = mix(fnv1a(spec.name) ^ mix(seed));
        s.scale = std::pow(10.0, static_cast<double>(spec.digits));
        s.hours = session_hours(spec.session);
        s.spec = std::move(spec);
        s.anchor = noise_sum(s, kReferenceTime / 3600);
        by_name_.emplace(s.spec.name, symbols_.size());
        symbols_.push_back(std::move(s));
    }
}

std::optional<size_t> Market::find(std::string_view name) const {
    auto it = by_name_.find(std::string(name));
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

double Market::noise_sum(const Symbol& s, int64_t hour) const {
    const auto& amp = amplitudes();
    double sum = 0;
    for (int k = 0; k < kOctaves; ++k) {
        int64_t i = hour >> k;  // arithmetic shift: floor division by 2^k
        double f = static_cast<double>(hour - (i << k)) * inverse_spacings()[k];
        double a = lattice(s.key, k, i), b = lattice(s.key, k, i + 1);
        sum += amp[k] * (a + (b - a) * f);
    }
    return sum;
}

double Market::price_at(const Symbol& s, int64_t hour) const {
    return s.spec.reference_price *
           std::exp(s.spec.hourly_volatility * (noise_sum(s, hour) - s.anchor));
}

// price_at for hours visited in order: keeps each octave's two lattice values, so a step of one
// hour costs about two new lattice values instead of 2 * kOctaves.
class Market::PriceCursor {
  public:
    explicit PriceCursor(const Symbol& s) : s_(s) { idx_.fill(INT64_MIN); }

    double at(int64_t hour) {
        if (hour == last_hour_) return last_price_;
        const auto& amp = amplitudes();
        double sum = 0;
        for (int k = 0; k < kOctaves; ++k) {
            int64_t i = hour >> k;
            if (i != idx_[k]) {
                if (idx_[k] != INT64_MIN && i == idx_[k] + 1) {
                    a_[k] = b_[k];
                    b_[k] = lattice(s_.key, k, i + 1);
                } else if (idx_[k] != INT64_MIN && i == idx_[k] - 1) {
                    b_[k] = a_[k];
                    a_[k] = lattice(s_.key, k, i);
                } else {
                    a_[k] = lattice(s_.key, k, i);
                    b_[k] = lattice(s_.key, k, i + 1);
                }
                idx_[k] = i;
            }
            double f = static_cast<double>(hour - (i << k)) * inverse_spacings()[k];
            sum += amp[k] * (a_[k] + (b_[k] - a_[k]) * f);
        }
        last_hour_ = hour;
        last_price_ =
            s_.spec.reference_price * std::exp(s_.spec.hourly_volatility * (sum - s_.anchor));
        return last_price_;
    }

  private:
    const Symbol& s_;
    std::array<int64_t, kOctaves> idx_;
    std::array<double, kOctaves> a_{}, b_{};
    int64_t last_hour_ = INT64_MIN;
    double last_price_ = 0;
};

// Per-request caches: the price cursor and the minutes of the last hour generated.
struct Market::Scratch {
    explicit Scratch(const Symbol& s) : cursor(s) {}
    PriceCursor cursor;
    int64_t cached_hour = INT64_MIN;
    HourMinutes minutes{};
};

double Market::round_price(const Symbol& s, double v) const {
    return std::round(v * s.scale) / s.scale;
}

bool Market::trading_hour(size_t sym, int64_t hour) const {
    if (hour * 3600 < kHistoryStart) return false;
    const Symbol& s = symbols_[sym];
    int64_t day = floor_div(hour, 24);
    return (s.hours[floor_mod(day + 4, 7)] >> floor_mod(hour, 24)) & 1u;
}

bool Market::session_open(size_t sym, int64_t t) const {
    return trading_hour(sym, floor_div(t, 3600));
}

Market::Bar Market::hour_bar_from(const Symbol& s, int64_t hour, double p0, double p1) const {
    Bar b;
    b.open = round_price(s, p0);
    b.close = round_price(s, p1);
    uint64_t h = hash3(s.key, static_cast<uint64_t>(hour), kSaltHour);
    double wick = p0 * s.spec.hourly_volatility * 0.8;
    b.high = round_price(s, std::max(b.open, b.close) + unit(h) * wick);
    b.low = round_price(s, std::min(b.open, b.close) - unit(mix(h)) * wick);
    h = mix(mix(h));
    double sp = std::round(s.spec.spread_points * (0.7 + 0.6 * unit(h)));
    b.spread = static_cast<int32_t>(std::max(1.0, sp));
    h = mix(h);
    b.ticks = rated_ticks_per_minute_ != 0
                  ? 60 * rated_ticks_per_minute_
                  : 60 * kMinTicksPerMinute + static_cast<uint64_t>(unit(h) * 60 * 12);
    return b;
}

Market::HourMinutes Market::minute_bars(size_t sym, int64_t hour) const {
    const Symbol& s = symbols_[sym];
    double p0 = price_at(s, hour);
    Bar hb = hour_bar_from(s, hour, p0, price_at(s, hour + 1));

    // A bridge from the hour's open to its close, kept within the hour's range.
    std::array<double, 61> walk{};
    for (int i = 0; i < 60; ++i)
        walk[i + 1] = walk[i] + gauss(hash3(s.key ^ (kSaltMinuteWalk << 56),
                                            static_cast<uint64_t>(hour), static_cast<uint64_t>(i)));
    double sigma = p0 * s.spec.hourly_volatility / std::sqrt(60.0);
    std::array<double, 61> x{};
    x[0] = hb.open;
    x[60] = hb.close;
    for (int i = 1; i < 60; ++i) {
        double frac = i / 60.0;
        double v = hb.open + (hb.close - hb.open) * frac + sigma * (walk[i] - frac * walk[60]);
        x[i] = round_price(s, std::clamp(v, hb.low, hb.high));
    }

    uint64_t h = hash3(s.key ^ (kSaltMinuteShape << 56), static_cast<uint64_t>(hour), 0);
    int hi_minute = static_cast<int>(h % 60);
    h = mix(h);
    int lo_minute = static_cast<int>(h % 59);
    if (lo_minute >= hi_minute) ++lo_minute;

    // Tick counts: 4 per minute plus the hour's extra ticks spread by hashed weights.
    std::array<double, 61> cum{};
    for (int i = 0; i < 60; ++i) {
        h = mix(h);
        cum[i + 1] = cum[i] + 0.2 + unit(h);
    }
    uint64_t extra = hb.ticks - 60 * kMinTicksPerMinute;
    auto share = [&](int i) {
        double f = (i == 60) ? 1.0 : cum[i] / cum[60];
        return static_cast<uint64_t>(std::floor(static_cast<double>(extra) * f));
    };

    HourMinutes m;
    for (int i = 0; i < 60; ++i) {
        Bar& b = m[i];
        b.open = x[i];
        b.close = x[i + 1];
        h = mix(h);
        b.high =
            std::min(hb.high, round_price(s, std::max(b.open, b.close) + unit(h) * sigma * 0.5));
        b.low = std::max(hb.low,
                         round_price(s, std::min(b.open, b.close) - unit(mix(h)) * sigma * 0.5));
        b.ticks = rated_ticks_per_minute_ != 0 ? rated_ticks_per_minute_
                                               : kMinTicksPerMinute + share(i + 1) - share(i);
        b.spread = hb.spread;
    }
    m[hi_minute].high = hb.high;
    m[lo_minute].low = hb.low;
    return m;
}

std::vector<Tick> Market::minute_ticks(size_t sym, int64_t hour, int minute,
                                       const HourMinutes& minutes) const {
    const Symbol& s = symbols_[sym];
    const Bar& b = minutes[minute];
    size_t n = b.ticks;
    int64_t start_msc = hour * kHourMs + static_cast<int64_t>(minute) * 60000;
    uint64_t h = hash3(s.key ^ (kSaltTick << 56), static_cast<uint64_t>(hour),
                       static_cast<uint64_t>(minute));
    size_t hi = 1 + h % (n - 2);
    h = mix(h);
    size_t lo = 1 + h % (n - 3);
    if (lo >= hi) ++lo;
    int64_t slot = 60000 / static_cast<int64_t>(n);
    double spread = b.spread * s.spec.point();

    std::vector<Tick> ticks(n);
    for (size_t j = 0; j < n; ++j) {
        h = mix(h);
        double bid;
        if (j == 0) {
            bid = b.open;
        } else if (j == n - 1) {
            bid = b.close;
        } else if (j == hi) {
            bid = b.high;
        } else if (j == lo) {
            bid = b.low;
        } else {
            bid = round_price(s, b.low + unit(h) * (b.high - b.low));
        }
        int64_t offset = 0;
        if (j > 0) {
            offset = static_cast<int64_t>(j) * slot +
                     static_cast<int64_t>(unit(mix(h)) * static_cast<double>(slot - 1));
        }
        Tick& t = ticks[j];
        t.time_msc = start_msc + offset;
        t.time = floor_div(t.time_msc, 1000);
        t.bid = bid;
        t.ask = round_price(s, bid + spread);
        t.flags = kTickFlagsBidAsk;
    }
    return ticks;
}

// At the default rate the minute is drawn as a whole: a chain of draws that existing histories
// depend on. Under a tick rate tick j lies in its own slot [b(j), b(j + 1)) of the minute, with
// b(j) = floor(j * 60000 / n), and is drawn from (minute, j) alone: times strictly increase, and
// reading a few ticks costs only those few, however many the minute has.
class Market::MinuteTicks {
  public:
    MinuteTicks(const Market& market, size_t sym, int64_t hour, int minute,
                const HourMinutes& minutes)
        : market_(market),
          s_(market.symbols_[sym]),
          bar_(minutes[minute]),
          start_msc_(hour * kHourMs + static_cast<int64_t>(minute) * 60000),
          rated_(market.rated_ticks_per_minute_ != 0) {
        if (!rated_) {
            all_ = market.minute_ticks(sym, hour, minute, minutes);
            n_ = all_.size();
            return;
        }
        n_ = market.rated_ticks_per_minute_;
        seed_ = hash3(s_.key ^ (kSaltRatedTick << 56), static_cast<uint64_t>(hour),
                      static_cast<uint64_t>(minute));
        hi_ = 1 + seed_ % (n_ - 2);
        lo_ = 1 + mix(~seed_) % (n_ - 3);
        if (lo_ >= hi_) ++lo_;
    }

    size_t size() const { return n_; }

    Tick at(size_t j) const {
        if (!rated_) return all_[j];
        uint64_t h = mix(seed_ + j);
        double bid;
        if (j == 0) {
            bid = bar_.open;
        } else if (j == n_ - 1) {
            bid = bar_.close;
        } else if (j == hi_) {
            bid = bar_.high;
        } else if (j == lo_) {
            bid = bar_.low;
        } else {
            bid = market_.round_price(s_, bar_.low + unit(h) * (bar_.high - bar_.low));
        }
        Tick t;
        t.time_msc = start_msc_ + offset(j, h);
        t.time = floor_div(t.time_msc, 1000);
        t.bid = bid;
        t.ask = market_.round_price(s_, bid + bar_.spread * s_.spec.point());
        t.flags = kTickFlagsBidAsk;
        return t;
    }

    // Position of the first tick at or after `msc`; size() when there is none.
    size_t first_at_or_after(int64_t msc) const {
        if (!rated_)
            return static_cast<size_t>(
                std::partition_point(all_.begin(), all_.end(),
                                     [&](const Tick& t) { return t.time_msc < msc; }) -
                all_.begin());
        int64_t off = msc - start_msc_;
        if (off <= 0) return 0;
        if (off >= 60000) return n_;
        size_t j = slot_of(off);  // earlier slots end at or before off
        return offset(j, mix(seed_ + j)) >= off ? j : j + 1;
    }

    // How many ticks lie at or before `msc`.
    size_t count_until(int64_t msc) const {
        if (!rated_)
            return static_cast<size_t>(
                std::partition_point(all_.begin(), all_.end(),
                                     [&](const Tick& t) { return t.time_msc <= msc; }) -
                all_.begin());
        int64_t off = msc - start_msc_;
        if (off < 0) return 0;
        if (off >= 60000) return n_;
        size_t j = slot_of(off);
        return offset(j, mix(seed_ + j)) <= off ? j + 1 : j;
    }

  private:
    int64_t slot_begin(size_t j) const {
        return static_cast<int64_t>(j) * 60000 / static_cast<int64_t>(n_);
    }
    // The slot holding minute offset `off` in [0, 60000): the last j with slot_begin(j) <= off.
    size_t slot_of(int64_t off) const {
        return static_cast<size_t>(((off + 1) * static_cast<int64_t>(n_) - 1) / 60000);
    }
    // Tick j's offset in the minute; `h` is its draw. The first tick opens the minute.
    int64_t offset(size_t j, uint64_t h) const {
        if (j == 0) return 0;
        int64_t b = slot_begin(j), width = slot_begin(j + 1) - b;  // width >= 1: n <= 60000
        return b + static_cast<int64_t>(unit(mix(h)) * static_cast<double>(width));
    }

    const Market& market_;
    const Symbol& s_;
    Bar bar_;
    int64_t start_msc_;
    bool rated_;
    size_t n_ = 0, hi_ = 0, lo_ = 0;
    uint64_t seed_ = 0;
    std::vector<Tick> all_;  // the default rate's minute
};

// Folds bars and ticks in time order into one bar.
class Market::Accumulator {
  public:
    void add(const Bar& b) {
        if (!any_) {
            open_ = b.open, high_ = b.high, low_ = b.low, spread_ = b.spread;
            any_ = true;
        }
        high_ = std::max(high_, b.high);
        low_ = std::min(low_, b.low);
        spread_ = std::min(spread_, b.spread);
        close_ = b.close;
        ticks_ += b.ticks;
    }
    void add(const Tick& t, int32_t spread) { add(Bar{t.bid, t.bid, t.bid, t.bid, 1, spread}); }
    bool any() const { return any_; }
    Rate rate(int64_t time) const {
        Rate r;
        r.time = time;
        r.open = open_, r.high = high_, r.low = low_, r.close = close_;
        r.tick_volume = ticks_;
        r.spread = spread_;
        return r;
    }

  private:
    bool any_ = false;
    double open_ = 0, high_ = 0, low_ = 0, close_ = 0;
    uint64_t ticks_ = 0;
    int32_t spread_ = 0;
};

void Market::add_hour_part(size_t sym, int64_t hour, int first_minute, int end_minute,
                           int64_t now_msc, Scratch& scratch, Accumulator& acc) const {
    if (scratch.cached_hour != hour) {
        scratch.minutes = minute_bars(sym, hour);
        scratch.cached_hour = hour;
    }
    const HourMinutes& minutes = scratch.minutes;
    for (int m = first_minute; m < end_minute; ++m) {
        int64_t start = hour * kHourMs + m * 60000;
        if (start > now_msc) break;
        if (start + 60000 <= now_msc) {
            acc.add(minutes[m]);
            continue;
        }
        MinuteTicks ticks(*this, sym, hour, m, minutes);
        for (size_t j = 0, n = ticks.count_until(now_msc); j < n; ++j)
            acc.add(ticks.at(j), minutes[m].spread);
    }
}

bool Market::aggregate(size_t sym, int64_t t0, int64_t t1, int64_t now_msc, Scratch& scratch,
                       Rate& out) const {
    Accumulator acc;
    if (t1 - t0 < 3600) {
        // Minute timeframes divide the hour: the period lies within one hour.
        int64_t hour = floor_div(t0, 3600);
        if (!trading_hour(sym, hour)) return false;
        int first = static_cast<int>((t0 - hour * 3600) / 60);
        int end = static_cast<int>((t1 - hour * 3600) / 60);
        add_hour_part(sym, hour, first, end, now_msc, scratch, acc);
    } else {
        const Symbol& s = symbols_[sym];
        for (int64_t hour = floor_div(t0, 3600); hour * 3600 < t1; ++hour) {
            if (hour * kHourMs > now_msc) break;
            if (!trading_hour(sym, hour)) continue;
            if ((hour + 1) * kHourMs > now_msc) {
                add_hour_part(sym, hour, 0, 60, now_msc, scratch, acc);
                continue;
            }
            double p0 = scratch.cursor.at(hour);
            acc.add(hour_bar_from(s, hour, p0, scratch.cursor.at(hour + 1)));
        }
    }
    if (!acc.any()) return false;
    out = acc.rate(t0);
    return true;
}

std::vector<Rate> Market::aggregate_all(size_t sym, const Periods& newest_first,
                                        int64_t now_msc) const {
    std::vector<Rate> out;
    out.reserve(newest_first.size());
    Scratch scratch(symbols_[sym]);
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
        Rate r;
        if (aggregate(sym, it->first, it->second, now_msc, scratch, r)) out.push_back(r);
    }
    return out;
}

namespace {

// A list already made, handed over in batches.
template <class R>
Series<R> whole_series(std::vector<R> all) {
    Series<R> s;
    s.size = all.size();
    s.make = [all = std::move(all)](size_t batch, const SeriesTake<R>& take) {
        for (size_t i = 0; i < all.size(); i += batch) {
            if (!take(std::span<const R>(all).subspan(i, std::min(batch, all.size() - i)))) return;
        }
    };
    return s;
}

}  // namespace

Series<Rate> Market::rate_series(size_t sym, Periods newest_first, int64_t now_msc) const {
    Series<Rate> s;
    s.size = newest_first.size();
    s.make = [this, sym, periods = std::move(newest_first), now_msc](size_t batch,
                                                                     const SeriesTake<Rate>& take) {
        std::vector<Rate> out;
        out.reserve(std::min(batch, periods.size()));
        Scratch scratch(symbols_[sym]);
        for (auto it = periods.rbegin(); it != periods.rend(); ++it) {
            Rate r;
            if (!aggregate(sym, it->first, it->second, now_msc, scratch, r)) continue;
            out.push_back(r);
            if (out.size() == batch) {
                if (!take(out)) return;
                out.clear();
            }
        }
        if (!out.empty()) take(out);
    };
    return s;
}

bool Market::period_has_bar(size_t sym, int64_t t0, int64_t t1, int64_t now_s) const {
    for (int64_t hour = floor_div(t0, 3600); hour * 3600 < t1; ++hour) {
        int64_t start = std::max(hour * 3600, t0);
        if (start > now_s) return false;
        if (trading_hour(sym, hour)) return true;
    }
    return false;
}

Market::Periods Market::periods_from_pos(size_t sym, uint32_t tf, int32_t start, int32_t count,
                                         int64_t now_msc, uint32_t maxbars) const {
    if (!is_timeframe(tf) || start < 0 || count <= 0 || maxbars == 0) return {};
    int64_t last = std::min<int64_t>(int64_t{start} + count - 1, int64_t{maxbars} - 1);
    if (last < start) return {};
    int64_t now_s = floor_div(now_msc, 1000);

    Periods periods;
    periods.reserve(static_cast<size_t>(last - start + 1));  // as in ticks_from
    int64_t pos = 0;
    for (int64_t p = period_start(tf, now_s); pos <= last; p = period_start(tf, p - 1)) {
        int64_t e = period_end(tf, p);
        if (e <= kHistoryStart) break;
        if (!period_has_bar(sym, p, e, now_s)) continue;
        if (pos >= start) periods.emplace_back(p, e);
        ++pos;
    }
    return periods;
}

Market::Periods Market::periods_range(size_t sym, uint32_t tf, int64_t from, int64_t to,
                                      int64_t now_msc, uint32_t maxbars) const {
    if (!is_timeframe(tf) || from > to) return {};
    int64_t now_s = floor_div(now_msc, 1000);

    Periods periods;
    int64_t pos = 0;
    for (int64_t p = period_start(tf, now_s); pos < maxbars && p >= from;
         p = period_start(tf, p - 1)) {
        int64_t e = period_end(tf, p);
        if (e <= kHistoryStart) break;
        if (!period_has_bar(sym, p, e, now_s)) continue;
        if (p <= to) periods.emplace_back(p, e);
        ++pos;
    }
    return periods;
}

std::vector<Rate> Market::rates_from_pos(size_t sym, uint32_t tf, int32_t start, int32_t count,
                                         int64_t now_msc, uint32_t maxbars) const {
    if (replay_) {
        if (!is_timeframe(tf) || maxbars == 0) return {};
        int64_t room = int64_t{maxbars} - start;
        return replay_->rates_from_pos(sym, tf, start,
                                       static_cast<int32_t>(std::min<int64_t>(count, room)));
    }
    return aggregate_all(sym, periods_from_pos(sym, tf, start, count, now_msc, maxbars), now_msc);
}

std::vector<Rate> Market::rates_range(size_t sym, uint32_t tf, int64_t from, int64_t to,
                                      int64_t now_msc, uint32_t maxbars) const {
    if (replay_) return replay_->rates_range(sym, tf, from, to);
    return aggregate_all(sym, periods_range(sym, tf, from, to, now_msc, maxbars), now_msc);
}

Series<Rate> Market::rates_from_pos_series(size_t sym, uint32_t tf, int32_t start, int32_t count,
                                           int64_t now_msc, uint32_t maxbars) const {
    if (replay_) return whole_series(rates_from_pos(sym, tf, start, count, now_msc, maxbars));
    return rate_series(sym, periods_from_pos(sym, tf, start, count, now_msc, maxbars), now_msc);
}

Series<Rate> Market::rates_range_series(size_t sym, uint32_t tf, int64_t from, int64_t to,
                                        int64_t now_msc, uint32_t maxbars) const {
    if (replay_) return whole_series(rates_range(sym, tf, from, to, now_msc, maxbars));
    return rate_series(sym, periods_range(sym, tf, from, to, now_msc, maxbars), now_msc);
}

template <class Visit>
void Market::each_minute(size_t sym, int64_t from_msc, int64_t to_msc, Visit visit) const {
    for (int64_t hour = floor_div(from_msc, kHourMs); hour * kHourMs <= to_msc; ++hour) {
        if (!trading_hour(sym, hour)) continue;
        const HourMinutes minutes = minute_bars(sym, hour);
        int first = 0;
        if (hour * kHourMs < from_msc)
            first = static_cast<int>((from_msc - hour * kHourMs) / 60000);
        for (int m = first; m < 60; ++m) {
            if (hour * kHourMs + m * 60000 > to_msc) return;
            if (!visit(hour, m, minutes)) return;
        }
    }
}

template <class Visit>
void Market::each_tick(size_t sym, int64_t from_msc, int64_t to_msc, Visit visit) const {
    each_minute(sym, from_msc, to_msc, [&](int64_t hour, int m, const HourMinutes& minutes) {
        MinuteTicks ticks(*this, sym, hour, m, minutes);
        for (size_t j = ticks.first_at_or_after(from_msc); j < ticks.size(); ++j) {
            const Tick t = ticks.at(j);
            if (t.time_msc > to_msc || !visit(t)) return false;
        }
        return true;
    });
}

size_t Market::count_ticks(size_t sym, int64_t from_msc, int64_t to_msc, size_t limit) const {
    size_t n = 0;
    if (limit == 0) return n;
    each_minute(sym, from_msc, to_msc, [&](int64_t hour, int m, const HourMinutes& minutes) {
        const int64_t start = hour * kHourMs + m * 60000;
        size_t in;
        if (start >= from_msc && start + 59999 <= to_msc) {
            in = static_cast<size_t>(minutes[m].ticks);  // every tick of the minute
        } else {
            MinuteTicks ticks(*this, sym, hour, m, minutes);
            const size_t first = ticks.first_at_or_after(from_msc);
            const size_t end = ticks.count_until(to_msc);
            in = end > first ? end - first : 0;
        }
        n += std::min(in, limit - n);
        return n < limit;
    });
    return n;
}

void Market::collect_ticks(size_t sym, int64_t from_msc, int64_t to_msc, size_t limit,
                           std::vector<Tick>& out) const {
    from_msc = std::max(from_msc, kHistoryStart * 1000);
    out.reserve(std::min<size_t>(limit, 4096));
    if (out.size() >= limit) return;
    each_tick(sym, from_msc, to_msc, [&](const Tick& t) {
        out.push_back(t);
        return out.size() < limit;
    });
}

Series<Tick> Market::tick_series(size_t sym, int64_t from_msc, int64_t to_msc, size_t limit) const {
    from_msc = std::max(from_msc, kHistoryStart * 1000);
    Series<Tick> s;
    s.size = count_ticks(sym, from_msc, to_msc, limit);
    s.make = [this, sym, from_msc, to_msc, n = s.size](size_t batch, const SeriesTake<Tick>& take) {
        if (n == 0) return;
        std::vector<Tick> out;
        out.reserve(std::min(batch, n));
        size_t made = 0;
        bool more = true;
        each_tick(sym, from_msc, to_msc, [&](const Tick& t) {
            out.push_back(t);
            ++made;
            if (out.size() == batch || made == n) {
                more = take(out);
                out.clear();
            }
            return more && made < n;
        });
        if (more && !out.empty()) take(out);
    };
    return s;
}

std::vector<Tick> Market::ticks_from(size_t sym, int64_t from_msc, int32_t count,
                                     int64_t now_msc) const {
    if (replay_) return replay_->ticks_from(sym, from_msc, count);
    std::vector<Tick> out;
    if (count <= 0) return out;
    // Reserved whole: growing by doubling would touch about twice the final size in fresh
    // pages, and a page first touched is dear (under Wine above all); untouched reserve is not.
    const size_t limit = std::min<size_t>(count, kMaxTicksPerAnswer);
    out.reserve(limit);
    collect_ticks(sym, from_msc, now_msc, limit, out);
    return out;
}

std::vector<Tick> Market::ticks_range(size_t sym, int64_t from_msc, int64_t to_msc,
                                      int64_t now_msc) const {
    if (replay_) return replay_->ticks_range(sym, from_msc, std::min(to_msc, now_msc));
    std::vector<Tick> out;
    if (from_msc > to_msc) return out;
    collect_ticks(sym, from_msc, std::min(to_msc, now_msc), kMaxTicksPerAnswer, out);
    return out;
}

Series<Tick> Market::ticks_from_series(size_t sym, int64_t from_msc, int32_t count,
                                       int64_t now_msc) const {
    if (replay_) return whole_series(ticks_from(sym, from_msc, count, now_msc));
    if (count <= 0) return {};
    return tick_series(sym, from_msc, now_msc, std::min<size_t>(count, kMaxTicksPerAnswer));
}

Series<Tick> Market::ticks_range_series(size_t sym, int64_t from_msc, int64_t to_msc,
                                        int64_t now_msc) const {
    if (replay_) return whole_series(ticks_range(sym, from_msc, to_msc, now_msc));
    if (from_msc > to_msc) return {};
    return tick_series(sym, from_msc, std::min(to_msc, now_msc), kMaxTicksPerAnswer);
}

std::optional<Tick> Market::last_tick(size_t sym, int64_t now_msc) const {
    if (replay_) return replay_->last_tick(sym);
    int64_t hour = floor_div(now_msc, kHourMs);
    // The longest closed stretch of any session is a weekend; two weeks is plenty.
    for (int back = 0; back < 24 * 14; ++back, --hour) {
        if (hour * 3600 < kHistoryStart) return std::nullopt;
        if (!trading_hour(sym, hour)) continue;
        HourMinutes minutes = minute_bars(sym, hour);
        int m = 59;
        if ((hour + 1) * kHourMs > now_msc)
            m = static_cast<int>((now_msc - hour * kHourMs) / 60000);
        MinuteTicks ticks(*this, sym, hour, m, minutes);
        if (size_t n = ticks.count_until(now_msc)) return ticks.at(n - 1);
    }
    return std::nullopt;
}

}  // namespace vg::sim
