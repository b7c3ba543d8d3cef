// Serves the terminal's pipe API: one thread per connection, each connection answered strictly
// in order, one answer frame per request frame.
//
//   request  := u32 length (= 4 + payload bytes) | u32 command | payload
//   answer   := u32 N (= 8 + payload bytes) | u32 command (echoed) | u32 status | payload
//
// The protocol misbehaviour switches of SimSettings (delay, short, empty, bad_length, hang,
// close_mid, max_pipes, exit_after) are applied here, and every request read waits for the
// answer gate (the `hang` line of the control file, sim/control.h) before it is answered.
// The large answers leave as the terminal makes them (Terminal::answer_in_pieces), unless a
// switch that reshapes an answer (empty, short, close_mid) applies to the command.
//
// Thread safety: run() on one thread; connection threads are detached and live as long as
// their connection (or the process).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/platform.h"
#include "sim/control.h"
#include "sim/settings.h"
#include "sim/terminal.h"

namespace vg::sim {

class PipeService {
  public:
    // A request frame longer than this closes the connection.
    static constexpr uint32_t kMaxRequestBytes = 64u << 20;

    // `gate` must outlive the service.
    PipeService(Terminal& terminal, const SimSettings& settings, Journal& journal,
                AnswerGate& gate);

    // Creates the pipe; clients can connect once this returns.
    std::expected<void, platform::OsError> listen(const std::string& pipe_path);
    // Accepts connections until the server is shut down.
    void run();

  private:
    void serve(platform::Pipe pipe);
    void finish_request();

    Terminal& terminal_;
    const SimSettings& settings_;
    Journal& journal_;
    AnswerGate& gate_;
    platform::PipeServer server_;
    std::atomic<uint32_t> open_connections_{0};
    std::atomic<uint64_t> answered_{0};
};

}  // namespace vg::sim
