#include "sim/replay_feed.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "platform/platform.h"
#include "sim/calendar.h"

namespace vg::sim {

namespace {

constexpr std::array<uint32_t, 21> kTimeframes = {
    1,      2,      3,      4,      5,      6,      10,     12,     15,     20,     30,
    0x4001, 0x4002, 0x4003, 0x4004, 0x4006, 0x4008, 0x400C, 0x4018, 0x8001, 0xC001};

// Bar files a replay folder may hold: the name's timeframe and its length in seconds.
struct BarFileKind {
    std::string_view name;
    int64_t seconds;
};
constexpr std::array<BarFileKind, 19> kBarFiles = {{
    {"M1", 60},       {"M2", 120},      {"M3", 180},      {"M4", 240},      {"M5", 300},
    {"M6", 360},      {"M10", 600},     {"M12", 720},     {"M15", 900},     {"M20", 1200},
    {"M30", 1800},    {"H1", 3600},     {"H2", 7200},     {"H3", 10800},    {"H4", 14400},
    {"H6", 21600},    {"H8", 28800},    {"H12", 43200},   {"D1", 86400},
}};

// The length of a timeframe's bars when it is fixed; 0 for weeks and months.
int64_t fixed_seconds(uint32_t tf) {
    if (tf < 0x4000) return 60 * int64_t{tf};
    if (tf < 0x8000) return 3600 * int64_t{tf - 0x4000};
    return 0;
}

int32_t spread_points(double bid, double ask, double point) {
    return static_cast<int32_t>(std::lround(std::max(0.0, ask - bid) / point));
}

}  // namespace

struct ReplayFeed::Source {
    ReplayReader reader;
    int64_t bar_seconds = 0;  // bars: the file's timeframe; 0 for a tick file
    double point = 0.00001;
    // Ticks made from the last bar read and their tick-volume weights; [derived_at, 4) are
    // not handed out yet.
    std::array<std::pair<Tick, uint64_t>, 4> derived;
    size_t derived_at = 4;

    explicit Source(ReplayReader r) : reader(std::move(r)) {}
};

struct ReplayFeed::Series {
    uint32_t timeframe = 0;
    std::deque<Rate> closed;
    std::optional<Rate> forming;
    int64_t forming_end = 0;
};

// The newest kKeepTicks ticks, oldest first, in one buffer that stops growing when full.
class ReplayFeed::TickRing {
  public:
    void push(const Tick& t) {
        if (buf_.size() < kKeepTicks) {
            // Grown in a few steps to its full size, never copied on the way.
            if (buf_.size() == buf_.capacity()) buf_.reserve(kKeepTicks);
            buf_.push_back(t);
            return;
        }
        buf_[head_] = t;
        if (++head_ == buf_.size()) head_ = 0;
    }
    size_t size() const { return buf_.size(); }
    const Tick& operator[](size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
    // The position of the first tick at or after `msc` (size() when none).
    size_t first_at_or_after(int64_t msc) const {
        size_t lo = 0, hi = size();
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if ((*this)[mid].time_msc < msc) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

  private:
    std::vector<Tick> buf_;
    size_t head_ = 0;  // the oldest tick once full
};

struct ReplayFeed::SymbolState {
    std::unique_ptr<Source> source;
    double point = 0.00001;
    bool ended = false;
    std::optional<std::pair<Tick, uint64_t>> next;
    std::optional<Tick> current;
    TickRing ticks;
    std::vector<Series> series;
    // Each series is made of the closed bars of its parent (the longest earlier series whose
    // bars it is made of whole); children[i] lists the series made of series i's.
    std::vector<size_t> parent;
    std::vector<std::vector<size_t>> children;  // the timeframes at least as long as the finest file's
    // The finest series' closed bars are folded into the others lazily, in the order they
    // closed: when another series is read, and before the finest drops one from its window.
    // [folded, closed_total) of them (counted since the start) are not folded yet.
    uint64_t closed_total = 0;
    uint64_t folded = 0;
    double spread_diff = std::numeric_limits<double>::quiet_NaN();  // the last tick's ask - bid
    int32_t spread = 0;                                              // and its spread in points
};

namespace {

// A bar's four ticks: open, the nearer extreme, the other, close.
void derive_ticks(const ReplayBar& b, int64_t seconds, double point,
                  std::array<std::pair<Tick, uint64_t>, 4>& out) {
    bool high_first = std::abs(b.high - b.open) <= std::abs(b.open - b.low);
    const double prices[4] = {b.open, high_first ? b.high : b.low, high_first ? b.low : b.high,
                              b.close};
    const int64_t start = b.time * 1000, len = seconds * 1000;
    uint64_t weight_last = std::max<uint64_t>(b.tick_volume, 4) - 3;
    for (int i = 0; i < 4; ++i) {
        Tick t;
        t.time_msc = start + len * i / 4;
        t.time = floor_div(t.time_msc, 1000);
        t.bid = prices[i];
        t.ask = prices[i] + b.spread * point;
        t.flags = 6;
        if (i == 3) t.volume_real = static_cast<double>(b.real_volume);
        out[static_cast<size_t>(i)] = {t, i == 3 ? weight_last : 1};
    }
}


}  // namespace

ReplayFeed::ReplayFeed() = default;
ReplayFeed::~ReplayFeed() = default;

bool ReplayFeed::load_next(SymbolState& s) {
    s.next.reset();
    if (s.ended) return false;
    Source& src = *s.source;
    if (src.bar_seconds == 0) {
        ReplayTick rt;
        auto got = src.reader.next_tick(rt);
        if (!got) {
            if (!failed_) failed_ = got.error();
            s.ended = true;
            return false;
        }
        if (!*got) {
            s.ended = true;
            return false;
        }
        Tick t;
        t.time_msc = rt.time_msc;
        t.time = floor_div(rt.time_msc, 1000);
        t.bid = rt.bid;
        t.ask = rt.ask;
        t.last = rt.last;
        t.volume = rt.volume;
        t.volume_real = static_cast<double>(rt.volume);
        t.flags = rt.flags;
        s.next.emplace(t, 1);
        return true;
    }
    if (src.derived_at == src.derived.size()) {
        ReplayBar b;
        auto got = src.reader.next_bar(b);
        if (!got) {
            if (!failed_) failed_ = got.error();
            s.ended = true;
            return false;
        }
        if (!*got) {
            s.ended = true;
            return false;
        }
        derive_ticks(b, src.bar_seconds, src.point, src.derived);
        src.derived_at = 0;
    }
    s.next = src.derived[src.derived_at++];
    return true;
}

std::expected<std::unique_ptr<ReplayFeed>, std::string> ReplayFeed::open(
    const std::string& folder, const std::vector<SymbolSpec>& builtin) {
    auto entries = platform::list_dir(folder);
    if (!entries)
        return std::unexpected("replay folder " + folder + ": " +
                               platform::os_error_text(entries.error()));
    // Per symbol: its tick file, its finest bar file, its ini file.
    struct Files {
        std::string ticks, bars, ini;
        int64_t bar_seconds = 0;
    };
    std::map<std::string, Files> by_symbol;
    for (const auto& e : *entries) {
        const std::string& n = e.name;
        std::string lower = platform::to_lower_ascii(n);
        auto strip = [&](std::string_view suffix) -> std::optional<std::string> {
            if (lower.size() <= suffix.size() || !lower.ends_with(suffix)) return std::nullopt;
            return n.substr(0, n.size() - suffix.size());
        };
        if (auto sym = strip(".ticks.csv")) {
            by_symbol[*sym].ticks = platform::path_join(folder, n);
        } else if (auto ini = strip(".ini")) {
            by_symbol[*ini].ini = platform::path_join(folder, n);
        } else if (auto base = strip(".csv")) {
            size_t dot = base->rfind('.');
            if (dot == std::string::npos) continue;
            std::string tf = platform::to_lower_ascii(base->substr(dot + 1));
            for (const auto& k : kBarFiles) {
                if (platform::to_lower_ascii(k.name) != tf) continue;
                Files& f = by_symbol[base->substr(0, dot)];
                if (f.bars.empty() || k.seconds < f.bar_seconds) {
                    f.bars = platform::path_join(folder, n);
                    f.bar_seconds = k.seconds;
                }
            }
        }
    }
    std::unique_ptr<ReplayFeed> feed(new ReplayFeed());
    for (auto& [name, files] : by_symbol) {
        if (files.ticks.empty() && files.bars.empty()) continue;  // an ini alone
        std::string ini_text;
        if (!files.ini.empty()) {
            auto bytes = platform::read_file(files.ini);
            if (!bytes)
                return std::unexpected(files.ini + ": " + platform::os_error_text(bytes.error()));
            ini_text = *bytes;
        }
        auto spec = replay_symbol_spec(name, ini_text, builtin);
        if (!spec) return std::unexpected(files.ini + ": " + spec.error());
        auto st = std::make_unique<SymbolState>();
        st->point = spec->point();
        const std::string& path = files.ticks.empty() ? files.bars : files.ticks;
        auto reader = ReplayReader::open_file(path);
        if (!reader) return std::unexpected(reader.error().text());
        bool want_ticks = !files.ticks.empty();
        if ((reader->kind() == ReplayKind::Ticks) != want_ticks)
            return std::unexpected(ReplayError{path, 1, 1,
                                               want_ticks ? "a .ticks.csv file needs a tick header"
                                                          : "a bar file needs a bar header"}
                                       .text());
        st->source = std::make_unique<Source>(std::move(*reader));
        st->source->bar_seconds = want_ticks ? 0 : files.bar_seconds;
        st->source->point = st->point;
        // Timeframes made of whole bars of the finest one (M1 for ticks); the first is it.
        const int64_t finest = want_ticks ? 60 : files.bar_seconds;
        for (uint32_t tf : kTimeframes) {
            int64_t len = fixed_seconds(tf);
            if (len != 0 ? len % finest != 0 : 86400 % finest != 0) continue;
            Series s;
            s.timeframe = tf;
            st->series.push_back(std::move(s));
        }
        st->parent.assign(st->series.size(), 0);
        st->children.assign(st->series.size(), {});
        for (size_t i = 1; i < st->series.size(); ++i) {
            const int64_t len = fixed_seconds(st->series[i].timeframe);
            for (size_t j = i; j-- > 0;) {
                const int64_t plen = fixed_seconds(st->series[j].timeframe);
                if (plen != 0 && (len != 0 ? len % plen == 0 : 86400 % plen == 0)) {
                    st->parent[i] = j;
                    break;
                }
            }
            st->children[st->parent[i]].push_back(i);
        }
        // The first row is read now, so that a bad start fails the start.
        if (!feed->load_next(*st) && feed->failed_) return std::unexpected(feed->failed_->text());
        feed->specs_.push_back(std::move(*spec));
        feed->symbols_.push_back(std::move(st));
    }
    if (feed->symbols_.empty())
        return std::unexpected("replay folder " + folder +
                               ": no <SYMBOL>.ticks.csv or <SYMBOL>.<TF>.csv file");
    // The clock starts at the first tick, applied.
    std::optional<int64_t> first = feed->next_msc();
    if (!first) return std::unexpected("replay folder " + folder + ": the files hold no rows");
    feed->now_msc_ = *first;
    while (feed->next_msc() == first) feed->step();
    if (feed->failed_) return std::unexpected(feed->failed_->text());
    return feed;
}

int64_t ReplayFeed::now_msc() const {
    std::lock_guard lock(mu_);
    return now_msc_;
}

std::optional<int64_t> ReplayFeed::next_msc() const {
    std::lock_guard lock(mu_);
    if (failed_) return std::nullopt;
    std::optional<int64_t> best;
    for (const auto& s : symbols_)
        if (s->next && (!best || s->next->first.time_msc < *best)) best = s->next->first.time_msc;
    return best;
}

bool ReplayFeed::at_end() const { return !next_msc(); }

std::optional<ReplayError> ReplayFeed::failed() const {
    std::lock_guard lock(mu_);
    return failed_;
}

std::optional<size_t> ReplayFeed::step(Tick* applied) {
    std::lock_guard lock(mu_);
    return step_locked(applied);
}

std::optional<size_t> ReplayFeed::step_locked(Tick* applied) {
    if (failed_) return std::nullopt;
    size_t best = symbols_.size();
    for (size_t i = 0; i < symbols_.size(); ++i) {
        const auto& n = symbols_[i]->next;
        if (n && (best == symbols_.size() || n->first.time_msc < symbols_[best]->next->first.time_msc))
            best = i;
    }
    if (best == symbols_.size()) return std::nullopt;
    SymbolState& s = *symbols_[best];
    auto [tick, weight] = *s.next;
    // A later file's first rows may lie before the clock: they take the clock's time.
    if (tick.time_msc < now_msc_) {
        tick.time_msc = now_msc_;
        tick.time = floor_div(now_msc_, 1000);
    }
    now_msc_ = tick.time_msc;
    s.current = tick;
    s.ticks.push(tick);
    // The spread in points, worked out again only when ask - bid changes.
    if (const double diff = tick.ask - tick.bid; !(diff == s.spread_diff)) {
        s.spread_diff = diff;
        s.spread = spread_points(tick.bid, tick.ask, s.point);
    }
    const int32_t spread = s.spread;
    // Only the finest series sees every tick; its bars go into the others once asked for.
    Series& finest = s.series.front();
    if (finest.forming && tick.time >= finest.forming_end) {
        if (finest.closed.size() == kKeepBars) catch_up(s);  // its oldest bar is about to go
        ++s.closed_total;
    }
    add_to_series(finest, tick, weight, spread);
    load_next(s);
    if (applied) *applied = tick;
    return best;
}

void ReplayFeed::move_clock(int64_t msc) {
    std::lock_guard lock(mu_);
    now_msc_ = std::max(now_msc_, msc);
}

void ReplayFeed::add_to_series(Series& s, const Tick& t, uint64_t weight, int32_t spread) {
    if (!s.forming || t.time >= s.forming_end) {
        if (s.forming) {
            s.closed.push_back(*s.forming);
            if (s.closed.size() > ReplayFeed::kKeepBars) s.closed.pop_front();
        }
        Rate r;
        r.time = period_start(s.timeframe, t.time);
        r.open = r.high = r.low = r.close = t.bid;
        r.tick_volume = 0;
        r.spread = spread;
        s.forming = r;
        s.forming_end = period_end(s.timeframe, r.time);
    }
    Rate& r = *s.forming;
    r.high = std::max(r.high, t.bid);
    r.low = std::min(r.low, t.bid);
    r.close = t.bid;
    r.tick_volume += weight;
    r.real_volume += static_cast<uint64_t>(t.volume_real);
    r.spread = std::min(r.spread, spread);
}


void ReplayFeed::fold(SymbolState& st, size_t idx, const Rate& b) {
    Series& s = st.series[idx];
    if (!s.forming || b.time >= s.forming_end) {
        if (s.forming) {
            const Rate closed = *s.forming;
            s.closed.push_back(closed);
            if (s.closed.size() > ReplayFeed::kKeepBars) s.closed.pop_front();
            for (size_t child : st.children[idx]) fold(st, child, closed);
        }
        Rate r = b;
        r.time = period_start(s.timeframe, b.time);
        s.forming = r;
        s.forming_end = period_end(s.timeframe, r.time);
        return;
    }
    merge_into(*s.forming, b);
}

void ReplayFeed::catch_up(SymbolState& st) {
    if (st.folded == st.closed_total) return;
    const std::deque<Rate>& closed = st.series.front().closed;
    const uint64_t first = st.closed_total - closed.size();  // the count of the oldest kept
    for (; st.folded < st.closed_total; ++st.folded)
        for (size_t child : st.children[0])
            fold(st, child, closed[static_cast<size_t>(st.folded - first)]);
}

void ReplayFeed::merge_into(Rate& r, const Rate& b) {
    r.high = std::max(r.high, b.high);
    r.low = std::min(r.low, b.low);
    r.close = b.close;
    r.tick_volume += b.tick_volume;
    r.real_volume += b.real_volume;
    r.spread = std::min(r.spread, b.spread);
}

std::vector<Rate> ReplayFeed::tail(const SymbolState& st, size_t idx) const {
    const Series& s = st.series[idx];
    std::vector<Rate> out;
    std::optional<Rate> cur = s.forming;
    if (idx != 0) {
        int64_t cur_end = s.forming_end;
        for (const Rate& b : tail(st, st.parent[idx])) {
            if (cur && b.time < cur_end) {
                merge_into(*cur, b);
                continue;
            }
            if (cur) out.push_back(*cur);
            cur = b;
            cur->time = period_start(s.timeframe, b.time);
            cur_end = period_end(s.timeframe, cur->time);
        }
    }
    if (cur) out.push_back(*cur);
    return out;
}

std::optional<Tick> ReplayFeed::last_tick(size_t sym) const {
    std::lock_guard lock(mu_);
    return symbols_[sym]->current;
}

std::optional<size_t> ReplayFeed::series(const SymbolState& s, uint32_t timeframe) const {
    for (size_t i = 0; i < s.series.size(); ++i)
        if (s.series[i].timeframe == timeframe) return i;
    return std::nullopt;
}

std::vector<Rate> ReplayFeed::rates_from_pos(size_t sym, uint32_t timeframe, int32_t start,
                                             int32_t count) const {
    std::lock_guard lock(mu_);
    const auto idx = series(*symbols_[sym], timeframe);
    if (!idx || start < 0 || count <= 0) return {};
    if (*idx != 0) catch_up(*symbols_[sym]);
    const Series* s = &symbols_[sym]->series[*idx];
    const std::vector<Rate> newest = tail(*symbols_[sym], *idx);
    const size_t total = s->closed.size() + newest.size();
    if (total == 0) return {};
    auto at = [&](size_t i) -> const Rate& {  // 0 = oldest
        return i < s->closed.size() ? s->closed[i] : newest[i - s->closed.size()];
    };
    size_t first_pos = static_cast<size_t>(start);
    if (first_pos >= total) return {};
    size_t last_pos = std::min<size_t>(total - 1, first_pos + static_cast<size_t>(count) - 1);
    std::vector<Rate> out;
    out.reserve(last_pos - first_pos + 1);
    for (size_t p = last_pos + 1; p-- > first_pos;) out.push_back(at(total - 1 - p));
    return out;
}

std::vector<Rate> ReplayFeed::rates_range(size_t sym, uint32_t timeframe, int64_t from,
                                          int64_t to) const {
    std::lock_guard lock(mu_);
    const auto idx = series(*symbols_[sym], timeframe);
    std::vector<Rate> out;
    if (!idx || from > to) return out;
    if (*idx != 0) catch_up(*symbols_[sym]);
    const Series* s = &symbols_[sym]->series[*idx];
    auto it = std::lower_bound(s->closed.begin(), s->closed.end(), from,
                               [](const Rate& r, int64_t t) { return r.time < t; });
    for (; it != s->closed.end() && it->time <= to; ++it) out.push_back(*it);
    for (const Rate& r : tail(*symbols_[sym], *idx))
        if (r.time >= from && r.time <= to) out.push_back(r);
    return out;
}

std::vector<Tick> ReplayFeed::ticks_from(size_t sym, int64_t from_msc, int32_t count) const {
    std::lock_guard lock(mu_);
    const TickRing& ticks = symbols_[sym]->ticks;
    std::vector<Tick> out;
    if (count <= 0) return out;
    size_t limit = std::min<size_t>(static_cast<size_t>(count), Market::kMaxTicksPerAnswer);
    for (size_t i = ticks.first_at_or_after(from_msc); i < ticks.size() && out.size() < limit; ++i)
        out.push_back(ticks[i]);
    return out;
}

std::vector<Tick> ReplayFeed::ticks_range(size_t sym, int64_t from_msc, int64_t to_msc) const {
    std::lock_guard lock(mu_);
    const TickRing& ticks = symbols_[sym]->ticks;
    std::vector<Tick> out;
    for (size_t i = ticks.first_at_or_after(from_msc);
         i < ticks.size() && ticks[i].time_msc <= to_msc && out.size() < Market::kMaxTicksPerAnswer;
         ++i)
        out.push_back(ticks[i]);
    return out;
}

std::expected<SymbolSpec, std::string> replay_symbol_spec(const std::string& name,
                                                          std::string_view ini_text,
                                                          const std::vector<SymbolSpec>& builtin) {
    SymbolSpec s;
    auto known = std::find_if(builtin.begin(), builtin.end(),
                              [&](const SymbolSpec& b) { return b.name == name; });
    s.name = name;
    s.description = name;
    s.digits = 5;
    s.contract_size = 100000;
    s.session = SessionKind::Crypto;  // every hour the data has
    s.spread_points = 0;
    bool letters = name.size() == 6 &&
                   std::all_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    s.currency_base = letters ? name.substr(0, 3) : "USD";
    s.currency_profit = letters ? name.substr(3) : "USD";
    s.currency_margin = s.currency_base;
    s.calc = letters ? CalcMode::Forex : CalcMode::Cfd;
    if (!letters) s.contract_size = 1;
    if (known != builtin.end()) s = *known;
    s.visible = true;

    std::string text(ini_text);
    if (text.starts_with("\xFF\xFE")) {  // UTF-16LE with a mark
        std::u16string wide;
        for (size_t i = 2; i + 1 < text.size(); i += 2)
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                                 (static_cast<unsigned char>(text[i + 1]) << 8)));
        text = platform::utf16_to_utf8(wide);
    } else if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
    size_t pos = 0;
    int line_no = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++line_no;
        line = platform::trim_ascii(line, " \t\r");
        if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') continue;
        size_t eq = line.find('=');
        auto where = "line " + std::to_string(line_no) + ": ";
        if (eq == std::string_view::npos) return std::unexpected(where + "no key=value");
        std::string key = platform::to_lower_ascii(platform::trim_ascii(line.substr(0, eq), " \t"));
        std::string_view value = platform::trim_ascii(line.substr(eq + 1), " \t");
        auto number = [&](double& out) -> bool {
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
            return ec == std::errc() && p == value.data() + value.size() && out > 0;
        };
        double d = 0;
        bool ok = true;
        if (key == "digits") {
            ok = number(d) && d <= 10 && d == std::floor(d);
            if (ok) s.digits = static_cast<uint32_t>(d);
        } else if (key == "contract_size") {
            ok = number(s.contract_size);
        } else if (key == "volume_min") {
            ok = number(s.volume_min);
        } else if (key == "volume_max") {
            ok = number(s.volume_max);
        } else if (key == "volume_step") {
            ok = number(s.volume_step);
        } else if (key == "currency_base") {
            s.currency_base = std::string(value);
        } else if (key == "currency_profit") {
            s.currency_profit = std::string(value);
        } else if (key == "currency_margin") {
            s.currency_margin = std::string(value);
        } else if (key == "description") {
            s.description = std::string(value);
        } else if (key == "calc") {
            std::string v = platform::to_lower_ascii(value);
            ok = v == "forex" || v == "cfd";
            if (ok) s.calc = v == "forex" ? CalcMode::Forex : CalcMode::Cfd;
        } else if (key == "session") {
            std::string v = platform::to_lower_ascii(value);
            if (v == "forex") s.session = SessionKind::Forex;
            else if (v == "metal") s.session = SessionKind::Metal;
            else if (v == "index") s.session = SessionKind::Index;
            else if (v == "always") s.session = SessionKind::Crypto;
            else ok = false;
        } else {
            return std::unexpected(where + "unknown key \"" + key + "\"");
        }
        if (!ok) return std::unexpected(where + "bad value for " + key);
    }
    if (s.volume_min > s.volume_max)
        return std::unexpected(std::string("volume_min is above volume_max"));
    return s;
}

}  // namespace vg::sim
