// Reading recorded history in the terminal's own export format, a row at a time.
//
// A file is tab-separated text with a header row:
//
//   ticks  <DATE> <TIME> <BID> <ASK> <LAST> <VOLUME> <FLAGS>
//   bars   <DATE> <TIME> <OPEN> <HIGH> <LOW> <CLOSE> <TICKVOL> <VOL> <SPREAD>
//          (<TIME> may be missing, as in daily exports: every bar then opens at 00:00)
//
// Dates are YYYY.MM.DD, times HH:MM:SS or HH:MM:SS.mmm, both server time. A tick row may leave
// BID, ASK or LAST empty where the price did not change; the reader carries the last value on,
// and rows before both a bid and an ask are known are skipped. An empty VOLUME or FLAGS is 0
// (FLAGS then says which prices the row gave: 2 bid, 4 ask, 8 last). Rows must not go back in
// time. The bytes are UTF-8 or UTF-16LE, with or without a byte-order mark, lines end in CR LF
// or LF, blank lines are skipped.
//
// The reader pulls bytes through a callback in pieces, so a file of any size is read with a
// small fixed buffer. Every error names the file, the line and the column (1-based, in
// characters) where it was found.
//
// Thread safety: none; a reader belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vg::sim {

enum class ReplayKind { Ticks, Bars };

struct ReplayError {
    std::string file;
    uint64_t line = 0;
    uint32_t column = 0;
    std::string message;
    // "<file>:<line>:<column>: <message>"
    std::string text() const;
};

struct ReplayTick {
    int64_t time_msc = 0;
    double bid = 0, ask = 0, last = 0;
    uint64_t volume = 0;
    uint32_t flags = 0;
};

struct ReplayBar {
    int64_t time = 0;  // seconds
    double open = 0, high = 0, low = 0, close = 0;
    uint64_t tick_volume = 0, real_volume = 0;
    int32_t spread = 0;  // points
};

class ReplayReader {
  public:
    // Fills up to `n` bytes at `buf`; returns how many, 0 at the end of the data.
    using Pull = std::function<size_t(char* buf, size_t n)>;

    // Reads the header. `name` is the file's name in error texts.
    static std::expected<ReplayReader, ReplayError> open(std::string name, Pull pull);
    // Opens and reads the file at `path` (UTF-8); errors name it by `path`.
    static std::expected<ReplayReader, ReplayError> open_file(const std::string& path);

    ReplayReader(ReplayReader&&) noexcept;
    ReplayReader& operator=(ReplayReader&&) noexcept;
    ~ReplayReader();

    ReplayKind kind() const;
    const std::string& name() const;

    // The next row: true when `out` holds one, false at the end of the file. REQUIRES: kind()
    // is Ticks (next_tick) or Bars (next_bar). After an error the reader stays at that error.
    std::expected<bool, ReplayError> next_tick(ReplayTick& out);
    std::expected<bool, ReplayError> next_bar(ReplayBar& out);

  private:
    struct Impl;
    explicit ReplayReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vg::sim
