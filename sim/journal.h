// The simulator's journal: one file per day, <data dir>/logs/yyyymmdd.log, as the terminal
// writes it. Each file is UTF-16LE and starts with a byte-order mark; each line ends in CR LF
// and holds five TAB-separated columns:
//
//   code  level  time  source  message
//   QK    0      14:02:17.431  Network  '51234567': authorized on VardlenSim-Demo ...
//
// code is two letters derived from the line, level 0 (information), 1 (warning) or 2 (error),
// time the time of day as hh:mm:ss.mmm. Days and times are UTC from the wall clock, whatever the
// simulator's market clock says. An existing day file is appended to.
//
// Thread safety: write() may be called from any thread; lines never interleave.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace vg::sim {

class Journal {
  public:
    // `data_dir` empty: a journal that writes nothing.
    explicit Journal(std::string data_dir);

    void write(int level, std::string_view source, std::string_view message);
    void info(std::string_view source, std::string_view message) { write(0, source, message); }
    void error(std::string_view source, std::string_view message) { write(2, source, message); }

    // One encoded line (without the byte-order mark) for `when`; exposed for tests.
    static std::string encode_line(std::chrono::system_clock::time_point when, int level,
                                   std::string_view source, std::string_view message);
    // "yyyymmdd.log" for `when`.
    static std::string file_name(std::chrono::system_clock::time_point when);

  private:
    std::mutex mu_;
    std::string dir_;  // <data dir>/logs
};

}  // namespace vg::sim
