#include "sim/server.h"

#include "platform/buffers.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vg::sim {

namespace {

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads requests in as few pipe reads as the client wrote them (a client writes a frame in
// one piece): each read asks for what is missing or a small block, whichever is more, and
// what it took beyond the current frame stays for the next.
class FrameReader {
  public:
    explicit FrameReader(platform::Pipe& pipe) : pipe_(pipe) {}

    // The next `n` bytes, valid until the next call; nullopt when the pipe ends first.
    std::optional<std::string_view> take(size_t n) {
        if (buf_.size() - pos_ < n) {
            buf_.erase(0, pos_);
            pos_ = 0;
            size_t have = buf_.size();
            buf_.resize(have + std::max<size_t>(n - have, kBlock));
            while (have < n) {
                auto got = platform::pipe_read(pipe_, buf_.data() + have, buf_.size() - have, 0);
                if (!got) return std::nullopt;
                have += *got;
            }
            buf_.resize(have);
        }
        std::string_view out(buf_.data() + pos_, n);
        pos_ += n;
        return out;
    }

  private:
    static constexpr size_t kBlock = 4096;
    platform::Pipe& pipe_;
    std::string buf_;
    size_t pos_ = 0;
};

// Large answers leave in pieces of the pipe's buffer size: under Wine one write of many
// megabytes reaches the reader two to three times slower than the same bytes in 64 KiB writes.
// An answer that fits one piece leaves in one write, header and payload together.
constexpr size_t kWritePiece = kAnswerPiece;

bool write_all(platform::Pipe& pipe, std::string_view bytes) {
    do {
        const std::string_view piece = bytes.substr(0, kWritePiece);
        if (!platform::pipe_write(pipe, piece.data(), piece.size(), 0)) return false;
        bytes.remove_prefix(piece.size());
    } while (!bytes.empty());
    return true;
}

// Writes an answer frame as its payload is made: the head goes out with the first piece.
class FrameSink final : public AnswerSink {
  public:
    FrameSink(platform::Pipe& pipe, uint32_t command) : pipe_(pipe), command_(command) {}

    bool begin(uint32_t status, size_t payload_size) override {
        if (payload_size > UINT32_MAX - 8) return false;
        put_u32(head_, static_cast<uint32_t>(8 + payload_size));
        put_u32(head_, command_);
        put_u32(head_, status);
        return true;
    }
    bool put(std::string_view bytes) override {
        if (head_.empty()) return write_all(pipe_, bytes);
        head_.append(bytes);
        const bool sent = write_all(pipe_, head_);
        head_.clear();
        head_.shrink_to_fit();
        return sent;
    }

  private:
    platform::Pipe& pipe_;
    uint32_t command_;
    std::string head_;  // until the first piece
};

}  // namespace

PipeService::PipeService(Terminal& terminal, const SimSettings& settings, Journal& journal,
                         AnswerGate& gate)
    : terminal_(terminal), settings_(settings), journal_(journal), gate_(gate) {}

std::expected<void, platform::OsError> PipeService::listen(const std::string& pipe_path) {
    auto s = platform::PipeServer::create(pipe_path);
    if (!s) return std::unexpected(s.error());
    server_ = std::move(*s);
    return {};
}

void PipeService::run() {
    // One failed accept is not the end of the pipe; failing without pause for seconds is.
    int failures = 0;
    while (true) {
        auto pipe = server_.accept();
        if (!pipe) {
            if (++failures > 500) {
                platform::write_stderr_line("[sim] the pipe stopped accepting connections: " +
                                            platform::os_error_text(pipe.error()));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        failures = 0;
        if (settings_.max_pipes && open_connections_.load() >= *settings_.max_pipes) {
            pipe->close();  // refused: the client sees the pipe break at its first exchange
            continue;
        }
        ++open_connections_;
        std::thread([this, p = std::move(*pipe)]() mutable {
            serve(std::move(p));
            --open_connections_;
        }).detach();
    }
}

void PipeService::finish_request() {
    uint64_t n = ++answered_;
    if (settings_.exit_after && n >= *settings_.exit_after) {
        journal_.info("Terminal", "exit after " + std::to_string(n) + " requests");
        platform::write_stderr_line("[sim] exiting after " + std::to_string(n) + " requests");
        platform::exit_process(0);
    }
}

void PipeService::serve(platform::Pipe pipe) {
    FrameReader reader(pipe);
    while (true) {
        auto head = reader.take(8);
        if (!head) return;
        const auto* h = reinterpret_cast<const unsigned char*>(head->data());
        uint32_t length = get_u32(h);
        if (length < 4 || length > kMaxRequestBytes) return;  // not a request frame: hang up
        uint32_t command = get_u32(h + 4);
        auto body = reader.take(length - 4);
        if (!body) return;
        const std::string_view payload = *body;  // valid until the next take
        gate_.wait_open();

        if (auto ms = settings_.delay_ms.find(command)) {
            // A day at most: longer waits would overflow the clock's arithmetic.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min<uint64_t>(*ms, 86400000)));
        }
        if (settings_.hang.find(command)) {
            // Never answer again: swallow whatever comes until the client gives up.
            char sink[4096];
            while (platform::pipe_read(pipe, sink, sizeof sink, 0)) {
            }
            return;
        }
        if (auto n = settings_.bad_length.find(command)) {
            std::string frame;
            put_u32(frame, static_cast<uint32_t>(*n));
            frame.append(static_cast<size_t>(*n), '\0');
            if (!write_all(pipe, frame)) return;
            finish_request();
            continue;
        }

        // A large answer leaves as it is made, unless a switch reshapes it.
        if (!settings_.empty_answer.find(command) && !settings_.short_answer.find(command) &&
            !settings_.close_mid.find(command)) {
            FrameSink sink(pipe, command);
            if (auto sent = terminal_.answer_in_pieces(command, payload, sink)) {
                if (!*sent) return;  // the reader is gone, or the frame is broken
                finish_request();
                continue;
            }
        }

        Answer a = terminal_.answer(command, payload);
        if (settings_.empty_answer.find(command)) a.payload.clear();
        if (auto k = settings_.short_answer.find(command); k && *k < a.payload.size())
            a.payload.resize(static_cast<size_t>(*k));
        std::string answer_head;
        put_u32(answer_head, static_cast<uint32_t>(8 + a.payload.size()));
        put_u32(answer_head, command);
        put_u32(answer_head, a.status);
        if (settings_.close_mid.find(command)) {
            // The length and part of the rest, then the pipe closes under the reader.
            std::string frame = answer_head + a.payload;
            size_t part = std::max<size_t>(6, frame.size() / 2);
            write_all(pipe, std::string_view(frame).substr(0, part));
            return;
        }
        bool sent;
        if (answer_head.size() + a.payload.size() <= kWritePiece) {
            sent = write_all(pipe, answer_head + a.payload);
        } else {
            // A large answer is not copied behind its header; its memory serves the next one.
            sent = write_all(pipe, answer_head) && write_all(pipe, a.payload);
            platform::give_buffer(std::move(a.payload));
        }
        if (!sent) return;
        finish_request();
    }
}

}  // namespace vg::sim
