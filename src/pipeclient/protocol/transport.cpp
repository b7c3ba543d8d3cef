#include "pipeclient/protocol/transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "platform/buffers.h"

namespace vg {

namespace {

constexpr uint32_t kDefaultPipeTimeoutMs = 60000;
constexpr uint32_t kWaitPipeMs = 500;
constexpr int kMaxOpenRetries = 4;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(50);
// The first read of an answer asks for this much: the length and, for most answers, the whole
// answer arrive in it.
constexpr size_t kFirstReadBytes = 64 * 1024;
constexpr size_t kLengthBytes = 4;
constexpr size_t kHeaderBytes = 8;

std::atomic<uint32_t> g_test_timeout_ms{0};

uint32_t timeout_from_env() {
    const auto v = platform::get_env("VARDLEN_PIPE_TIMEOUT_MS");
    if (!v || v->empty() || v->size() > 10) return kDefaultPipeTimeoutMs;
    uint64_t n = 0;
    for (char c : *v) {
        if (c < '0' || c > '9') return kDefaultPipeTimeoutMs;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n == 0 || n > UINT32_MAX) return kDefaultPipeTimeoutMs;
    return static_cast<uint32_t>(n);
}

uint32_t load_u32le(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void store_u32le(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

uint32_t pipe_timeout_ms() {
    const uint32_t forced = g_test_timeout_ms.load(std::memory_order_relaxed);
    if (forced != 0) return forced;
    static const uint32_t from_env = timeout_from_env();
    return from_env;
}

void set_pipe_timeout_ms_for_tests(uint32_t ms) {
    g_test_timeout_ms.store(ms, std::memory_order_relaxed);
}

Mt5Result<NamedPipeClient> NamedPipeClient::open(std::string_view path) {
    for (int retries = 0;; ++retries) {
        const bool waited = platform::wait_named_pipe(path, kWaitPipeMs);
        auto pipe = platform::open_pipe(path);
        if (pipe) return NamedPipeClient(std::move(*pipe));
        // Only a pipe that exists but was taken between the wait and the open is retried.
        if (!waited || retries >= kMaxOpenRetries) {
            return std::unexpected(
                Mt5Error::connection_failed("Failed to connect to pipe: " + std::string(path) +
                                            " (" + platform::os_error_text(pipe.error()) + ")"));
        }
        std::this_thread::sleep_for(kOpenRetryPause);
    }
}

Mt5Result<std::string> NamedPipeClient::send(uint32_t command, std::string_view payload) {
    if (auto asked = ask(command, payload); !asked) return std::unexpected(asked.error());
    return answer();
}

Mt5Result<void> NamedPipeClient::ask(uint32_t command, std::string_view payload) {
    if (owed_ && !broken_) {
        broken_ = Mt5Error::protocol("A request was asked before the previous answer was read");
    }
    if (broken_) return std::unexpected(*broken_);
    auto written = write_request(command, payload);
    if (!written) {
        broken_ = written.error();
        return written;
    }
    owed_ = true;
    return {};
}

Mt5Result<std::string> NamedPipeClient::answer() {
    if (broken_) return std::unexpected(*broken_);
    if (!owed_) return std::unexpected(Mt5Error::protocol("No answer is owed"));
    owed_ = false;
    auto got = read_answer();
    if (!got) broken_ = got.error();
    return got;
}

bool NamedPipeClient::answer_ready() {
    return owed_ && !broken_ && (!carry_.empty() || platform::pipe_readable(pipe_));
}

Mt5Result<void> NamedPipeClient::write_request(uint32_t command, std::string_view payload) {
    std::string frame(kHeaderBytes + payload.size(), '\0');
    store_u32le(frame.data(), static_cast<uint32_t>(payload.size() + 4));
    store_u32le(frame.data() + 4, command);
    if (!payload.empty()) std::memcpy(frame.data() + kHeaderBytes, payload.data(), payload.size());
    if (auto w = platform::pipe_write(pipe_, frame.data(), frame.size(), pipe_timeout_ms()); !w) {
        return std::unexpected(Mt5Error::io(std::move(w.error())));
    }
    return {};
}

Mt5Result<size_t> NamedPipeClient::begin_answer() {
    if (broken_) return std::unexpected(*broken_);
    if (!owed_) return std::unexpected(Mt5Error::protocol("No answer is owed"));
    auto size = read_head();
    if (!size) {
        owed_ = false;
        broken_ = size.error();
        return size;
    }
    if (*size == 0) owed_ = false;
    return size;
}

Mt5Result<size_t> NamedPipeClient::read_payload(char* dst, size_t max) {
    if (broken_) return std::unexpected(*broken_);
    if (!owed_ || payload_left_ == 0 || max == 0) return size_t{0};
    size_t n = std::min(max, payload_left_);
    if (scratch_left_ > 0) {
        n = std::min(n, scratch_left_);
        std::memcpy(dst, scratch_.get() + scratch_pos_, n);
        scratch_pos_ += n;
        scratch_left_ -= n;
    } else {
        auto r = platform::pipe_read(pipe_, dst, n, pipe_timeout_ms());
        if (!r) {
            owed_ = false;
            broken_ = Mt5Error::io(std::move(r.error()));
            return std::unexpected(*broken_);
        }
        n = *r;
    }
    payload_left_ -= n;
    if (payload_left_ == 0) owed_ = false;
    return n;
}

void NamedPipeClient::abandon() {
    if (!owed_) return;
    owed_ = false;
    if (!broken_) broken_ = Mt5Error::protocol("An answer was given up before it was read");
}

// Reads the answer's length and header; the payload's first bytes, when the first read took
// some, wait in scratch_ for read_payload.
Mt5Result<size_t> NamedPipeClient::read_head() {
    const uint32_t timeout = pipe_timeout_ms();
    auto io_error = [](platform::OsError e) { return std::unexpected(Mt5Error::io(std::move(e))); };

    // The first read: the length, and usually the whole answer. Bytes a previous answer's
    // first read took beyond its end come first.
    if (!scratch_) scratch_ = std::make_unique<char[]>(kFirstReadBytes);
    char* const buf = scratch_.get();
    size_t got = std::min(carry_.size(), kFirstReadBytes);
    std::memcpy(buf, carry_.data(), got);
    carry_.erase(0, got);
    while (got < kLengthBytes) {
        auto r = platform::pipe_read(pipe_, buf + got, kFirstReadBytes - got, timeout);
        if (!r) return io_error(r.error());
        got += *r;
    }
    const uint32_t n = load_u32le(buf);
    if (n < kHeaderBytes) {
        return std::unexpected(
            Mt5Error::invalid_response("Payload too small: " + std::to_string(n) + " bytes"));
    }
    if (n > kMaxAnswerBytes) {
        return std::unexpected(
            Mt5Error::invalid_response("Answer too large: " + std::to_string(n) + " bytes"));
    }
    const size_t total = kLengthBytes + static_cast<size_t>(n);
    if (got > total) {
        carry_.insert(0, buf + total, got - total);
        got = total;
    }
    // The rest of the answer header, read exactly.
    const size_t payload_start = kLengthBytes + kHeaderBytes;
    while (got < payload_start) {
        auto r = platform::pipe_read(pipe_, buf + got, payload_start - got, timeout);
        if (!r) return io_error(r.error());
        got += *r;
    }
    payload_left_ = n - kHeaderBytes;
    scratch_pos_ = payload_start;
    scratch_left_ = got - payload_start;
    return payload_left_;
}

Mt5Result<std::string> NamedPipeClient::read_answer() {
    auto io_error = [](platform::OsError e) { return std::unexpected(Mt5Error::io(std::move(e))); };
    auto size = read_head();
    if (!size) return std::unexpected(std::move(size.error()));

    // The body, read exactly (never past this answer's end) straight into the answer, which is
    // not zero-filled first.
    std::string out;
    std::optional<platform::OsError> read_error;
    try {
        out = platform::take_buffer(*size);
        out.resize_and_overwrite(*size, [&](char* p, size_t want) {
            size_t filled = std::min(scratch_left_, want);
            if (filled > 0) std::memcpy(p, scratch_.get() + scratch_pos_, filled);
            scratch_left_ = 0;
            while (filled < want) {
                auto r = platform::pipe_read(pipe_, p + filled, want - filled, pipe_timeout_ms());
                if (!r) {
                    read_error = std::move(r.error());
                    return size_t{0};
                }
                filled += *r;
            }
            return want;
        });
    } catch (const std::bad_alloc&) {
        return std::unexpected(Mt5Error::invalid_response("Answer too large: " +
                                                          std::to_string(*size + kHeaderBytes) +
                                                          " bytes (out of memory)"));
    }
    payload_left_ = 0;
    if (read_error) return io_error(std::move(*read_error));
    return out;
}

}  // namespace vg
