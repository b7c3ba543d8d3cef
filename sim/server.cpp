#include "sim/server.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vg::sim {

namespace {

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool read_exact(platform::Pipe& pipe, void* data, size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        auto got = platform::pipe_read(pipe, p, n, 0);
        if (!got) return false;
        p += *got;
        n -= *got;
    }
    return true;
}

bool write_all(platform::Pipe& pipe, std::string_view bytes) {
    return platform::pipe_write(pipe, bytes.data(), bytes.size(), 0).has_value();
}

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
    while (true) {
        unsigned char head[8];
        if (!read_exact(pipe, head, 4)) return;
        uint32_t length = get_u32(head);
        if (length < 4 || length > kMaxRequestBytes) return;  // not a request frame: hang up
        if (!read_exact(pipe, head + 4, 4)) return;
        uint32_t command = get_u32(head + 4);
        std::string payload(length - 4, '\0');
        if (!payload.empty() && !read_exact(pipe, payload.data(), payload.size())) return;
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

        Answer a = terminal_.answer(command, payload);
        if (settings_.empty_answer.find(command)) a.payload.clear();
        if (auto k = settings_.short_answer.find(command); k && *k < a.payload.size())
            a.payload.resize(static_cast<size_t>(*k));
        std::string frame;
        frame.reserve(12 + a.payload.size());
        put_u32(frame, static_cast<uint32_t>(8 + a.payload.size()));
        put_u32(frame, command);
        put_u32(frame, a.status);
        frame += a.payload;
        if (settings_.close_mid.find(command)) {
            // The length and part of the rest, then the pipe closes under the reader.
            size_t part = std::max<size_t>(6, frame.size() / 2);
            write_all(pipe, std::string_view(frame).substr(0, part));
            return;
        }
        if (!write_all(pipe, frame)) return;
        finish_request();
    }
}

}  // namespace vg::sim
