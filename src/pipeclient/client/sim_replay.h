// The simulator's own command for its replay clock. It is no command of the terminal's protocol:
// the service sends it only to a terminal that identifies as the simulator (is_simulator).
//
// Request payload (little-endian):  u32 mode, then 8 bytes of argument
//   mode 0 query  (argument ignored)       where the clock stands
//   mode 1 until  i64 server milliseconds  move the clock to that time
//   mode 2 steps  u64 count                apply that many ticks of all symbols in time order
//   mode 3 speed  f64 factor               0 lockstep, N times real time, -1 as fast as it can go
// Answer payload: u8 replaying (0: the simulator serves no replay; nothing else follows),
//   i64 now_msc, u8 end, then the counted text of the error that stopped the data (empty: none),
//   then, once an account is logged in, f64 balance and f64 equity at now_msc (an answer that
//   ends after the error text carries no account figures).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pipeclient/client/records.h"

namespace vg {

namespace cmd {
inline constexpr uint32_t kSimReplay = 900;
}  // namespace cmd

struct SimReplayRequest {
    enum class Mode : uint32_t { Query = 0, Until = 1, Steps = 2, Speed = 3 };
    Mode mode = Mode::Query;
    int64_t until_msc = 0;
    uint64_t steps = 0;
    double speed = 0;
};

struct SimReplayAnswer {
    bool replaying = false;
    int64_t now_msc = 0;
    bool end = false;
    std::string error;
    std::optional<double> balance, equity;  // the account at now_msc, both or neither
};

std::string encode_sim_replay_request(const SimReplayRequest& r);
std::optional<SimReplayRequest> decode_sim_replay_request(std::string_view payload);
std::string encode_sim_replay_answer(const SimReplayAnswer& a);
std::optional<SimReplayAnswer> decode_sim_replay_answer(std::string_view payload);

// Whether a terminal's information is the simulator's.
bool is_simulator(const TerminalInfo& info);

}  // namespace vg
