// Recorded history as the simulator's market: the files of a replay folder, merged into one
// stream of ticks in time order, on a clock that moves only when told.
//
// Folder layout, per symbol: <SYMBOL>.ticks.csv and/or <SYMBOL>.<TF>.csv (TF one of M1 ... D1),
// in the format of sim/replay_file.h, and optionally <SYMBOL>.ini with its contract terms. With a
// tick file the symbol's ticks are the file's (bar files are then not read); with bar files
// only, the finest one is read and every bar becomes four ticks: the open at the bar's start,
// then the extreme nearer the open at a quarter of the bar, the other at half, the close at
// three quarters, each with the bar's spread. Bars of every timeframe that is a whole number of
// the finest one's bars (M1 for tick files) are aggregated from the ticks; others have no bars.
// Only the finest timeframe is built tick by tick; its closed bars are folded into the coarser
// ones when one of those is read or before the finest window lets them go, so a run that never
// reads them does not pay for them, and the answers are the same as if folded bar by bar.
//
// Memory is bounded whatever the length of the data: files are read as the clock reaches them,
// and of the past each symbol keeps its newest kKeepTicks ticks and kKeepBars bars of each
// timeframe.
//
// Thread safety: every method may be called from any thread; one mutex guards the state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeclient/client/records.h"
#include "sim/market.h"
#include "sim/replay_file.h"

namespace vg::sim {

class ReplayFeed {
  public:
    static constexpr size_t kKeepTicks = 100000;
    static constexpr size_t kKeepBars = 100000;

    // Reads the folder's file names, the symbol files and the first row of every data file.
    // Symbols named like one of `builtin` keep its contract terms; the error text names the
    // file, line and column of the first problem.
    static std::expected<std::unique_ptr<ReplayFeed>, std::string> open(
        const std::string& folder, const std::vector<SymbolSpec>& builtin);

    ReplayFeed(const ReplayFeed&) = delete;
    ReplayFeed& operator=(const ReplayFeed&) = delete;
    ~ReplayFeed();

    // The replay's symbols, in the order of their names.
    const std::vector<SymbolSpec>& specs() const { return specs_; }

    // The replay clock (server milliseconds): at the start, the time of the first tick.
    int64_t now_msc() const;
    // The time of the next tick not yet applied; nullopt at the end of the data.
    std::optional<int64_t> next_msc() const;
    // Whether every file has been read to its end.
    bool at_end() const;
    // The error that stopped the data, if one did.
    std::optional<ReplayError> failed() const;

    // Applies the next tick in time order and moves the clock to it. Returns the symbol it
    // belongs to; nullopt at the end of the data or at an error (failed() then says which).
    // `applied` (when given) receives the tick.
    std::optional<size_t> step(Tick* applied = nullptr);
    // Applies up to `n` ticks as step() does, one lock held over many, handing each to `after`
    // once applied; stops after a tick for which `after` returns false, at the end of the data
    // or at an error. Returns how many were applied. `after` must not call the feed.
    template <class After>
    uint64_t step_many(uint64_t n, After&& after);
    // Moves the clock forward to `msc` without applying ticks. REQUIRES: no tick before `msc`
    // is left (next_msc() > msc).
    void move_clock(int64_t msc);

    std::optional<Tick> last_tick(size_t sym) const;
    std::vector<Rate> rates_from_pos(size_t sym, uint32_t timeframe, int32_t start,
                                     int32_t count) const;
    std::vector<Rate> rates_range(size_t sym, uint32_t timeframe, int64_t from, int64_t to) const;
    std::vector<Tick> ticks_from(size_t sym, int64_t from_msc, int32_t count) const;
    std::vector<Tick> ticks_range(size_t sym, int64_t from_msc, int64_t to_msc) const;

  private:
    struct Source;
    class TickRing;
    struct Series;
    struct SymbolState;
    ReplayFeed();
    // Fills the symbol's lookahead tick. REQUIRES: mu_ held
    bool load_next(SymbolState& s);
    // step() under the lock. REQUIRES: mu_ held
    std::optional<size_t> step_locked(Tick* applied);
    std::optional<size_t> series(const SymbolState& s, uint32_t timeframe) const;
    static void add_to_series(Series& s, const Tick& t, uint64_t weight, int32_t spread);
    // A closed bar of its parent into series `idx`; a bar that closes there goes on to its
    // children. REQUIRES: mu_ held
    static void fold(SymbolState& st, size_t idx, const Rate& b);
    static void merge_into(Rate& r, const Rate& b);
    // Folds the finest series' closed bars not folded yet into the others, as they would have
    // been had each gone there when it closed. REQUIRES: mu_ held
    static void catch_up(SymbolState& st);
    // The bars of series `idx` after its closed ones: its forming bar with its parent's newer
    // bars folded in (one more when those have begun a new period). REQUIRES: mu_ held
    std::vector<Rate> tail(const SymbolState& st, size_t idx) const;

    std::vector<SymbolSpec> specs_;
    mutable std::mutex mu_;  // guards the fields below
    std::vector<std::unique_ptr<SymbolState>> symbols_;
    int64_t now_msc_ = 0;
    std::optional<ReplayError> failed_;
};

template <class After>
uint64_t ReplayFeed::step_many(uint64_t n, After&& after) {
    // The lock is let go every kBatch ticks, so that readers on other threads never wait long.
    constexpr uint64_t kBatch = 1024;
    uint64_t done = 0;
    Tick tick;
    while (done < n) {
        std::lock_guard lock(mu_);
        for (const uint64_t stop = done + std::min(kBatch, n - done); done < stop;) {
            const auto sym = step_locked(&tick);
            if (!sym) return done;
            ++done;
            if (!after(*sym, static_cast<const Tick&>(tick))) return done;
        }
    }
    return done;
}

// The contract terms of a replayed symbol: the built-in one of that name, else the default for
// other symbols (docs/simulator.md), then the keys of `<SYMBOL>.ini` applied to it (`ini_text`
// may be empty). Errors name the line and the key.
std::expected<SymbolSpec, std::string> replay_symbol_spec(const std::string& name,
                                                          std::string_view ini_text,
                                                          const std::vector<SymbolSpec>& builtin);

}  // namespace vg::sim
