// Faults a running simulator can be told to stage: the control file.
//
// A thread started with the simulator looks for <data dir>/simulator.control every 100 ms.
// When the file is there it is read, its lines are applied in order, and it is removed: a writer
// that polls for the name to disappear knows that the lines are in effect. A writer must write
// another name and rename it to simulator.control, so that a half-written file is never read,
// and must not put the next file in place before the previous one is gone.
//
// The text is UTF-8 (or UTF-16 with a byte-order mark), one command a line; keys ignore ASCII
// case, blank lines and lines starting with '#' or ';' are skipped:
//
//   exit[=<code>]        journal and stderr lines, then the process ends at once (code 0-255,
//                        default 3)
//   hang                 no pipe request is answered any more: each connection holds the request
//                        it has read; new connections are accepted and held likewise
//   answer               answering resumes; held requests are answered then (a client that
//                        gave up meanwhile has closed its end, and that connection ends)
//   disconnect[=<ms>]    terminal_info reports connected false (and trading fails as without a
//                        connection) for <ms> milliseconds (1 to 86400000), or until `connect`
//   connect              connected again
//   algo_trading=0|1     terminal_info's trade_allowed from now on
//
// An unknown or malformed line gets one "[sim]" warning line on stderr; the other lines apply.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sim/journal.h"
#include "sim/terminal.h"

namespace vg::sim {

inline constexpr std::string_view kControlFileName = "simulator.control";
inline constexpr uint32_t kDefaultControlExitCode = 3;
inline constexpr uint64_t kMaxControlDisconnectMs = 86400000;

struct ControlCommand {
    enum class Kind { Exit, Hang, Answer, Disconnect, Connect, AlgoTrading };
    Kind kind = Kind::Hang;
    // Exit: the exit code (always set); Disconnect: the milliseconds (nullopt: until `connect`);
    // AlgoTrading: 0 or 1.
    std::optional<uint64_t> value;

    bool operator==(const ControlCommand&) const = default;
};

// One line of the control file: nullopt for a blank or comment line, else the command, or an
// error text saying what is wrong with the line.
std::expected<std::optional<ControlCommand>, std::string> parse_control_line(std::string_view line);

// Holds pipe answers back while closed. Thread safety: every method may be called from any
// thread.
class AnswerGate {
  public:
    void close();
    void open();
    // Returns at once while open; blocks while closed.
    void wait_open();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

// Starts the detached thread that watches <data_dir>/simulator.control; the arguments must
// outlive the process.
void start_control_thread(const std::string& data_dir, Terminal& terminal, AnswerGate& gate,
                          Journal& journal);

}  // namespace vg::sim
