// The simulator's settings: its world (seed, clock, accounts, symbols) and its misbehaviour
// switches, read from three sources, later ones overriding earlier ones key by key:
//
//   1. environment variables  VARDLEN_SIM_<KEY>       (VARDLEN_SIM_DELAY=172:50)
//   2. the settings file      <data dir>/simulator.ini  (delay=172:50; an optional [Simulator]
//                                                        header; ';' and '#' start comments)
//   3. the command line       --sim-<key>=<value>     (--sim-delay=172:50; a bare --sim-<key>
//                                                        sets a switch to 1)
//
// Keys are case-insensitive and '-' equals '_'. docs/simulator.md lists every key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vg::sim {

// One account the simulator can log in to.
struct Account {
    int64_t login = 0;
    std::string password, server, name;
};

// A per-command value: "172:50" (command 172), "50" or "*:50" (every command). Commands may be
// given by id or by name ("symbol_info").
class CommandRules {
  public:
    struct Rule {
        std::optional<uint32_t> command;  // absent: every command
        uint64_t value = 0;
    };
    // The value of the first rule for `command`, if any.
    std::optional<uint64_t> find(uint32_t command) const;
    bool empty() const { return rules_.empty(); }
    std::vector<Rule>& rules() { return rules_; }

  private:
    std::vector<Rule> rules_;
};

enum class AlgoOff {
    No,
    UntilRestart,  // the first start in a data directory reports trade_allowed false
    Always,
};

// replay_speed "max": as fast as the simulator can go.
inline constexpr double kReplayMax = -1;

struct SimSettings {
    // World.
    uint64_t seed = 1;
    std::optional<int64_t> fixed_now;  // frozen server time (seconds); absent: the real clock
    int64_t utc_offset_hours = 2;      // server time = UTC + this
    uint32_t extra_symbols = 0;
    uint32_t tick_rate = 0;  // ticks per second per symbol; 0: the default history
    double balance = 10000;
    int32_t leverage = 100;
    std::vector<std::string> market_closed;  // symbol names, "*" for all
    std::vector<Account> accounts;           // in addition to the built-in ones
    // A folder of recorded history that replaces the synthetic market (sim/replay_feed.h), and
    // how its clock runs: 0 only when told (lockstep), N times real time, or kReplayMax.
    std::string replay;
    double replay_speed = 0;
    uint32_t slippage_points = 0;  // market deals fill this many points worse than the quote
    // The account's state outlives a restart (always so in a replay).
    bool keep_account = false;

    // Protocol misbehaviour.
    CommandRules delay_ms;      // wait before answering
    CommandRules short_answer;  // cut the answer payload to this many bytes
    CommandRules empty_answer;  // answer with an empty payload (value unused)
    CommandRules bad_length;    // announce this frame length (below 8) and send that many zeros
    CommandRules hang;          // never answer (value unused)
    CommandRules close_mid;     // send part of the answer, then close the pipe (value unused)
    std::optional<uint32_t> max_pipes;   // connections beyond this many are closed at once
    std::optional<uint64_t> exit_after;  // end the process after answering this many requests

    // Start-up misbehaviour.
    uint32_t pipe_delay_ms = 0;
    uint32_t login_delay_ms = 0;
    bool login_fail = false;
    bool never_connected = false;
    // Every symbol trades around the clock, weekends included (its history then has those hours
    // too): for tests on the real clock that must pass on any day.
    bool always_open = false;
    AlgoOff algo_off = AlgoOff::No;
    std::optional<uint32_t> window_after_ms;
    bool child = false;
    std::optional<uint32_t> crash_after_s;
};

// Applies one setting. Returns an error text when the key is unknown or the value bad; the
// settings are then unchanged.
std::optional<std::string> apply_setting(SimSettings& s, std::string_view key,
                                         std::string_view value);

// The keys apply_setting knows, in their canonical spelling (lower case, underscores).
const std::vector<std::string_view>& setting_keys();

// Reads the sources in order. `get_env` looks up one variable; `ini_text` is the settings
// file's content (empty when there is none); `args` are the program's arguments (those not
// starting with "--sim-" are ignored). Problems are reported through `warn`, one line each.
SimSettings load_settings(
    const std::function<std::optional<std::string>(std::string_view)>& get_env,
    std::string_view ini_text, const std::vector<std::string>& args,
    const std::function<void(const std::string&)>& warn);

// "2024-03-15", "2024-03-15T12:30", "2024-03-15 12:30:05" or decimal seconds since 1970.
std::optional<int64_t> parse_time(std::string_view text);

// The command id of a name such as "symbol_info" or a decimal id.
std::optional<uint32_t> parse_command(std::string_view text);

}  // namespace vg::sim
