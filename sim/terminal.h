// The simulated terminal: its identity, login state, market watch and trading account, and the
// answer to every command of the pipe API.
//
// Answers are built with the pipe client's answer encoders (pipeclient/client/encoders.h), so
// the simulator and the client share one description of every layout. A request whose payload
// is malformed gets the answer that carries no data for its command (an empty list, no symbol,
// or a trade result "Invalid request") and status kStatusBadRequest.
//
// Thread safety: answer() and the other public methods may be called from any thread; one
// mutex guards the login state, the market watch and the trading engine. Market data is
// computed outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pipeclient/client/records.h"
#include "sim/journal.h"
#include "sim/market.h"
#include "sim/replay_feed.h"
#include "sim/settings.h"
#include "sim/trading.h"

namespace vg::sim {

inline constexpr int32_t kBuild = 4410;
inline constexpr uint32_t kMaxBars = 100000;
inline constexpr std::string_view kCompany = "VardlenSim Ltd.";
inline constexpr std::string_view kProductName = "Vardlen Simulator";

// Answer header status values (the second u32 of the 8-byte header; the first echoes the
// command id).
inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusUnknownCommand = 1;
inline constexpr uint32_t kStatusBadRequest = 2;

struct TerminalConfig {
    std::string exe_dir;  // `path` and `data_path`: the terminal runs portable
    std::string commondata_path;
    bool trade_allowed = true;  // at the start: [Experts] of common.ini and algo_off
    bool dlls_allowed = false;
    // Recorded history in place of the synthetic market; outlives the terminal.
    ReplayFeed* replay = nullptr;
};

// Where a replay's clock stands.
struct ReplayPosition {
    int64_t now_msc = 0;
    bool end = false;                  // every tick of the data is applied
    std::optional<ReplayError> error;  // the bad row that stopped the data
};

struct Answer {
    uint32_t status = kStatusOk;
    std::string payload;
};

// An answer made in pieces hands its payload over at most kAnswerPiece bytes at a time (the
// pipe's buffer size), the first piece kAnswerHeadBytes less, so that the frame's head
// (length, command, status) goes out in front of it in one write.
inline constexpr size_t kAnswerPiece = 64 * 1024;
inline constexpr size_t kAnswerHeadBytes = 12;

// Takes an answer made in pieces: begin() once, then put() with the payload's bytes in order,
// at least once. Either returns false when the bytes cannot be delivered; the making then stops.
class AnswerSink {
  public:
    virtual ~AnswerSink() = default;
    virtual bool begin(uint32_t status, size_t payload_size) = 0;
    virtual bool put(std::string_view bytes) = 0;
};

class Terminal {
  public:
    Terminal(const SimSettings& settings, TerminalConfig config, Journal& journal);
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    // The trade server's clock in milliseconds: the frozen time of the "now" setting, or the
    // wall clock shifted by the UTC offset.
    int64_t now_msc() const;
    const Market& market() const { return market_; }

    // Logs in to `account`: its account record fills in, its trading state starts fresh and,
    // unless the never_connected switch is set, the terminal reports itself connected.
    void log_in(const Account& account);

    Answer answer(uint32_t command, std::string_view payload);

    // The large answers (copy_rates_*, copy_ticks_*, symbols_get) made into `sink` as their
    // records are made: the status and payload answer() gives, the payload's size known before
    // its first record is made. nullopt, with nothing done, for every other command. Otherwise
    // true once the whole payload went to the sink; false when the sink refused a piece or the
    // records made did not match the size announced: the frame is then broken, and the
    // connection must end. No lock is held while the sink runs.
    std::optional<bool> answer_in_pieces(uint32_t command, std::string_view payload,
                                         AnswerSink& sink);

    // With keep_account (always in a replay) the account's state lives in the data directory's
    // simulator.account, replaced whole after every change, and a login of the same account
    // takes it up again (a replay's clock moves on to where it was).
    static constexpr std::string_view kAccountFile = "simulator.account";

    // The replay clock (only with TerminalConfig::replay). Each call returns once every tick up
    // to its target is applied and the account has seen it (orders filled, stops hit, orders
    // expired). replay_until moves the clock to `target_msc` (never back); replay_steps applies
    // the next `n` ticks of all symbols in time order; replay_speed switches how the clock runs
    // by itself (0 lockstep, N times real time, kReplayMax).
    bool replaying() const { return replay_ != nullptr; }
    ReplayPosition replay_until(int64_t target_msc);
    ReplayPosition replay_steps(uint64_t n);
    ReplayPosition replay_position() const;
    void replay_speed(double speed);

    // Faults staged at run time (sim/control.h). drop_connection: the connection to the trade
    // server is lost for `for_how_long`, or until restore_connection when nullopt; a loss that
    // is already on gets the new duration. check_connection ends a loss whose time is up, so
    // that its journal line is written; terminal_info is exact without it.
    void drop_connection(std::optional<std::chrono::milliseconds> for_how_long);
    void restore_connection();
    void check_connection();
    void set_trade_allowed(bool allowed);

    TerminalInfo terminal_info() const;
    AccountInfo account_info();
    SymbolInfo symbol_info(size_t sym, bool visible) const;

  private:
    // A series request as read: an empty list (unknown symbol, bad request) when sym is unset.
    struct SeriesCall {
        uint32_t status = kStatusOk;
        std::optional<size_t> sym;
        uint32_t timeframe = 0;
        int32_t start = 0, count = 0;  // copy_rates_from_pos, copy_ticks_from (count)
        int64_t from = 0, to = 0;      // seconds for rates; milliseconds for ticks
        int64_t now_msc = 0;
    };
    SeriesCall read_series_call(uint32_t command, std::string_view payload) const;
    Series<SymbolInfo> symbol_series();
    Answer symbols_answer();
    Answer series_answer(uint32_t command, std::string_view payload);
    TradeGate gate() const;  // REQUIRES: mu_ held
    // Logged in, connected, and no connection loss staged. REQUIRES: mu_ held
    bool connected_now() const;
    void end_link_loss();  // REQUIRES: mu_ held
    Answer answer_now(uint32_t command, std::string_view payload);
    // Writes the account's state when it changed since the last write. REQUIRES: mu_ held
    void persist_locked();
    // Applies ticks while `more` says so. REQUIRES: mu_ held
    template <class More>
    void replay_apply(More more);
    ReplayPosition position_locked() const;  // REQUIRES: mu_ held
    // Under a speed N: moves the clock to where real time has taken it.
    void replay_catch_up();
    // The simulator's own replay command (pipeclient/client/sim_replay.h).
    Answer replay_answer(std::string_view payload);

    const SimSettings& settings_;
    TerminalConfig config_;
    Journal& journal_;
    Market market_;

    mutable std::mutex mu_;  // guards the fields below
    std::optional<Account> account_;
    bool connected_ = false;
    // A staged connection loss, and its end when it is timed.
    bool link_lost_ = false;
    std::optional<std::chrono::steady_clock::time_point> link_back_at_;
    bool trade_allowed_;  // config_.trade_allowed at the start
    std::vector<bool> visible_;
    TradeEngine engine_;
    std::string account_path_;          // empty: the account is not kept
    uint64_t persisted_revision_ = 0;   // engine_.revision() when last written
    bool persist_failed_ = false;       // reported once

    // The replay clock's pace: the replay time and steady time it counts from.
    ReplayFeed* const replay_;
    mutable std::mutex pace_mu_;  // guards the three fields below
    double speed_ = 0;
    int64_t pace_from_msc_ = 0;
    std::chrono::steady_clock::time_point pace_from_;
    std::mutex speed_mu_;  // held while the speed is switched: one switch at a time
    std::jthread runner_;  // under kReplayMax: applies ticks until the end or the stop
};

}  // namespace vg::sim
