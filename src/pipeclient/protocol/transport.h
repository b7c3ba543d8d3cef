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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pipeclient/errors.h"
#include "platform/platform.h"

namespace vg {

inline constexpr uint64_t kMaxAnswerBytes = 1ull << 30;  // 1 GiB

// VARDLEN_PIPE_TIMEOUT_MS, read once per process (default 60000; 0 or not a decimal number
// gives the default).
uint32_t pipe_timeout_ms();
// Tests: replaces the time limit for the whole process; 0 goes back to the environment's value.
void set_pipe_timeout_ms_for_tests(uint32_t ms);

class NamedPipeClient {
  public:
    // Opens the pipe with the wait/retry rule (at most 5 opens, 50 ms apart, only while
    // WaitNamedPipe succeeds). Fails with ConnectionFailed "Failed to connect to pipe: {} ({})".
    static Mt5Result<NamedPipeClient> open(std::string_view path);

    // One exchange: writes the request frame, reads the whole answer, returns its payload.
    // Any failure marks the connection broken. A broken connection is out of step with the
    // terminal (an answer may still be on its way), so later sends fail at once with the error
    // that broke it instead of taking a stale answer for theirs.
    Mt5Result<std::string> send(uint32_t command, std::string_view payload);
    // The same exchange in two halves, so that one thread can keep several connections busy
    // at once: ask() writes the request, answer() reads its answer. At most one answer is owed
    // at a time; asking again, or sending, while one is owed breaks the connection, as does a
    // connection given back with one owed (is_broken()).
    Mt5Result<void> ask(uint32_t command, std::string_view payload);
    Mt5Result<std::string> answer();
    // Whether an answer owed has arrived, at least in part (never waits).
    bool answer_ready();
    bool is_broken() const { return broken_.has_value() || owed_; }

    // The answer owed, read in pieces (an answer too large to hold whole): begin_answer() reads
    // up to its payload and returns the payload's size; read_payload() then gives the payload in
    // order, at most `max` bytes a call (at least one while any is left; 0 once it is all read).
    // The answer stays owed until its last byte is read; abandon() gives it up, which breaks the
    // connection.
    Mt5Result<size_t> begin_answer();
    Mt5Result<size_t> read_payload(char* dst, size_t max);
    void abandon();

  private:
    explicit NamedPipeClient(platform::Pipe p) : pipe_(std::move(p)) {}
    Mt5Result<void> write_request(uint32_t command, std::string_view payload);
    Mt5Result<std::string> read_answer();
    Mt5Result<size_t> read_head();

    platform::Pipe pipe_;
    std::optional<Mt5Error> broken_;  // the failure that broke the connection
    bool owed_ = false;               // a request was asked and its answer not read yet
    // Bytes the first read of an answer took beyond its end. Only a terminal that sends more
    // than one answer per request leaves any; they are the start of the next answer.
    std::string carry_;
    std::unique_ptr<char[]> scratch_;  // first-read buffer, allocated on first use
    // The payload of the answer being read: bytes left to read, and those of them the first read
    // took already (in scratch_, from scratch_pos_).
    size_t payload_left_ = 0;
    size_t scratch_pos_ = 0;
    size_t scratch_left_ = 0;
};

}  // namespace vg
