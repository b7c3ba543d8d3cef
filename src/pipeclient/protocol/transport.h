// NamedPipeClient: one open connection to a terminal's named pipe.
//
// Request frame (client to terminal), written with one write:
//   u32 length = payload length + 4 | u32 command id | payload
// Answer frame (terminal to client):
//   u32 N (bytes that follow, >= 8) | 8-byte header (not interpreted) | N - 8 bytes payload
// All integers little-endian. One answer per request, matched by order.
//
// Every read and write waits at most pipe_timeout_ms() (VARDLEN_PIPE_TIMEOUT_MS, default
// 60000); on expiry the exchange fails with an Io error saying so and the connection is broken.
// An announced N above kMaxAnswerBytes fails with InvalidResponse and breaks the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeclient/client/errors.h"
#include "platform/platform.h"

namespace vg {

inline constexpr uint64_t kMaxAnswerBytes = 1ull << 30;  // 1 GiB

// VARDLEN_PIPE_TIMEOUT_MS, read once per process (default 60000).
uint32_t pipe_timeout_ms();

class NamedPipeClient {
public:
    // Opens the pipe with the wait/retry rule (at most 5 opens, 50 ms apart, only while
    // WaitNamedPipe succeeds). Fails with ConnectionFailed "Failed to connect to pipe: {} ({})".
    static Mt5Result<NamedPipeClient> open(std::string_view path);

    // One exchange: writes the request frame, reads the whole answer, returns its payload.
    Mt5Result<std::string> send(uint32_t command, std::string_view payload);
    bool is_broken() const { return broken_; }

private:
    explicit NamedPipeClient(platform::Pipe p) : pipe_(std::move(p)) {}
    platform::Pipe pipe_;
    bool broken_ = false;
};

}  // namespace vg
