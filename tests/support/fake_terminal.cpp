#include "support/fake_terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "pipeclient/client/encoders.h"
#include "platform/platform.h"
#include "support/testutil.h"

namespace vg::test {

namespace {

// Connection threads read with this limit so that they notice stop() soon.
constexpr uint32_t kPollMs = 50;
// Pause between the writes of a reply sent in pieces, so that they arrive as separate reads.
constexpr auto kPiecePause = std::chrono::milliseconds(10);

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

bool write_all(platform::Pipe& p, std::string_view bytes) {
    if (bytes.empty()) return true;
    return platform::pipe_write(p, bytes.data(), bytes.size(), 0).has_value();
}

}  // namespace

struct FakeConnection {
    platform::Pipe pipe;
    size_t index = 0;
    std::thread thread;
};

struct FakeTerminal::Server {
    platform::PipeServer server;
};

std::string frame_answer(std::string_view payload) {
    std::string out;
    out.reserve(12 + payload.size());
    put_u32(out, static_cast<uint32_t>(payload.size() + 8));
    out.append(8, '\0');
    out.append(payload);
    return out;
}

std::string fresh_pipe_path() { return R"(\\.\pipe\)" + unique_name("vgtest"); }

FakeTerminal::FakeTerminal(Handler handler, std::string path)
    : handler_(std::move(handler)), path_(path.empty() ? fresh_pipe_path() : std::move(path)) {
    auto server = platform::PipeServer::create(path_);
    if (!server) {
        ADD_FAILURE() << "cannot serve " << path_ << ": "
                      << platform::os_error_text(server.error());
        return;
    }
    server_ = std::make_unique<Server>(Server{std::move(*server)});
    ok_ = true;
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeTerminal::~FakeTerminal() { stop(); }

void FakeTerminal::set_max_connections(std::optional<size_t> n) {
    max_connections_.store(n.value_or(SIZE_MAX));
}

std::vector<FakeTerminal::Request> FakeTerminal::received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

void FakeTerminal::stop() {
    if (stopping_.exchange(true)) {
        // Another call stopped (or is stopping) the fake; the acceptor is joined by that call.
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_cv_.notify_all();
    }
    if (server_) server_->server.shutdown();
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor has ended, so conns_ no longer grows.
    std::vector<std::unique_ptr<FakeConnection>> conns;
    {
        std::lock_guard<std::mutex> lock(mu_);
        conns.swap(conns_);
    }
    for (auto& c : conns) {
        if (c->thread.joinable()) c->thread.join();
    }
}

void FakeTerminal::accept_loop() {
    while (!stopping_.load()) {
        auto pipe = server_->server.accept();
        if (!pipe) return;  // shut down (or the server failed: nothing more to serve)
        const size_t index = ++connections_;
        if (index > max_connections_.load()) {
            pipe->close();
            continue;
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_.load()) return;
        auto conn = std::make_unique<FakeConnection>();
        conn->pipe = std::move(*pipe);
        conn->index = index;
        FakeConnection* raw = conn.get();
        conns_.push_back(std::move(conn));
        ++open_;
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
}

void FakeTerminal::serve(FakeConnection* conn) {
    // Reads exactly n bytes; false when the client went away or the fake is stopping.
    auto read_exact = [&](char* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            auto r = platform::pipe_read(conn->pipe, out + got, n - got, kPollMs);
            if (r) {
                got += *r;
                continue;
            }
            if (r.error().code != platform::timeout_error_code() || stopping_.load()) return false;
        }
        return true;
    };

    while (!stopping_.load()) {
        char len_bytes[4];
        if (!read_exact(len_bytes, 4)) break;
        const uint32_t len = get_u32(len_bytes);
        if (len < 4) break;  // not a request frame: hang up
        std::string frame(4 + static_cast<size_t>(len), '\0');
        std::memcpy(frame.data(), len_bytes, 4);
        if (!read_exact(frame.data() + 4, len)) break;
        Request req{get_u32(frame.data() + 4), frame.substr(8), frame, conn->index};
        {
            std::lock_guard<std::mutex> lock(mu_);
            received_.push_back(req);
        }
        ++requests_;

        FakeReply reply = handler_ ? handler_(req.command, req.payload) : FakeReply("");
        bool keep_open = true;
        switch (reply.kind) {
            case FakeReply::Kind::Answer:
                keep_open = write_all(conn->pipe, frame_answer(reply.bytes));
                break;
            case FakeReply::Kind::Raw:
                keep_open = write_all(conn->pipe, reply.bytes);
                break;
            case FakeReply::Kind::Hang: {
                ++hanging_;
                std::unique_lock<std::mutex> lock(mu_);
                stop_cv_.wait(lock, [&] { return stopping_.load(); });
                --hanging_;
                keep_open = false;
                break;
            }
            case FakeReply::Kind::CloseAfter: {
                const std::string all = frame_answer(reply.bytes);
                write_all(conn->pipe, std::string_view(all).substr(0, reply.limit));
                keep_open = false;
                break;
            }
            case FakeReply::Kind::Pieces: {
                const std::string all = frame_answer(reply.bytes);
                const size_t step = reply.limit == 0 ? 1 : reply.limit;
                for (size_t at = 0; at < all.size() && keep_open; at += step) {
                    if (at > 0) std::this_thread::sleep_for(kPiecePause);
                    keep_open = write_all(conn->pipe, std::string_view(all).substr(at, step));
                }
                break;
            }
            case FakeReply::Kind::Close:
                keep_open = false;
                break;
        }
        if (!keep_open) break;
    }
    conn->pipe.close();
    --open_;
}

FakeTerminal::Handler with_handshake(int32_t build, FakeTerminal::Handler next) {
    return [build, next = std::move(next)](uint32_t command, std::string_view payload) {
        if (command == 4) return FakeReply(encode_handshake_answer(build));
        if (!next) return FakeReply("");
        return next(command, payload);
    };
}

}  // namespace vg::test
