// FakeTerminal: an in-process stand-in for a terminal's API pipe, for tests.
//
// It serves one pipe name with platform::PipeServer, one thread per connection. Each request
// frame (u32 length | u32 command | payload) is handed to the handler, whose reply says what to
// send back: normally an answer payload, which the fake frames as
//   u32 N = payload + 8 | 8 zero header bytes | payload
// or one of the misbehaviours below. Every request is recorded (received()) with its raw frame,
// so tests can check bytes on the wire.
//
//   FakeTerminal term(with_handshake(4100, [](uint32_t cmd, std::string_view payload) {
//       if (cmd == cmd::kTerminalInfo) return FakeReply(encode_terminal_info_answer(info));
//       return FakeReply::raw("");  // or whatever the test needs
//   }));
//   Mt5Client c;
//   ASSERT_TRUE(c.initialize(term.path()));
//
// Thread safety: the handler runs on the connection threads (several at once when several
// connections are open); counters and received() may be read from any thread. The destructor
// stops the fake and joins its threads; a reply of hang() is released by stop().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vg::test {

struct FakeConnection;

// What the fake does with one request.
struct FakeReply {
    enum class Kind {
        Answer,      // the framed payload
        Raw,         // exactly `bytes`, no framing added (e.g. a length below 8)
        Hang,        // nothing; the connection stays open until stop()
        CloseAfter,  // the first `limit` bytes of the framed payload, then the connection closes
        Pieces,      // the framed payload in writes of `limit` bytes with short pauses between
        Close,       // close the connection without answering
    };

    // The normal answer: `payload` framed with its length and an 8-byte header.
    FakeReply(std::string payload) : kind(Kind::Answer), bytes(std::move(payload)) {}
    FakeReply(const char* payload) : FakeReply(std::string(payload)) {}

    static FakeReply raw(std::string frame_bytes) { return {Kind::Raw, std::move(frame_bytes), 0}; }
    static FakeReply hang() { return {Kind::Hang, {}, 0}; }
    static FakeReply close_after(std::string payload, size_t frame_bytes_sent) {
        return {Kind::CloseAfter, std::move(payload), frame_bytes_sent};
    }
    static FakeReply in_pieces(std::string payload, size_t piece_bytes) {
        return {Kind::Pieces, std::move(payload), piece_bytes};
    }
    static FakeReply close() { return {Kind::Close, {}, 0}; }

    Kind kind;
    std::string bytes;  // payload (Answer, CloseAfter, Pieces) or the raw frame (Raw)
    size_t limit = 0;   // CloseAfter: bytes of the frame sent; Pieces: bytes per write

  private:
    FakeReply(Kind k, std::string b, size_t l) : kind(k), bytes(std::move(b)), limit(l) {}
};

// The framed form of an answer payload: u32 (payload + 8), 8 zero bytes, payload.
std::string frame_answer(std::string_view payload);

// A pipe path no other test uses: "\\.\pipe\" + unique_name("vgtest").
std::string fresh_pipe_path();

class FakeTerminal {
  public:
    using Handler = std::function<FakeReply(uint32_t command, std::string_view payload)>;

    struct Request {
        uint32_t command = 0;
        std::string payload;
        std::string frame;      // the whole request frame as it arrived
        size_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
    };

    // Starts serving `path` (fresh_pipe_path() when empty); clients may connect on return.
    // Aborts the test (ADD_FAILURE + invalid fake) when the pipe cannot be created: check ok().
    explicit FakeTerminal(Handler handler, std::string path = {});
    ~FakeTerminal();
    FakeTerminal(const FakeTerminal&) = delete;
    FakeTerminal& operator=(const FakeTerminal&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

    // Connections after the first `n` are accepted and closed at once, before any request is
    // read (the client's open succeeds, its first exchange fails). nullopt: no limit (default).
    // Counts every connection since the start, refused ones included.
    void set_max_connections(std::optional<size_t> n);

    // Stops accepting, closes every connection and releases hangs; joins all threads. Idempotent.
    void stop();

    size_t connections() const { return connections_.load(); }  // accepted, refused included
    size_t open_connections() const { return open_.load(); }    // currently being served
    size_t requests() const { return requests_.load(); }        // request frames received
    size_t hanging() const { return hanging_.load(); }          // requests held by hang()
    std::vector<Request> received() const;

  private:
    void accept_loop();
    void serve(FakeConnection* conn);

    Handler handler_;
    std::string path_;
    bool ok_ = false;
    struct Server;
    std::unique_ptr<Server> server_;

    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connections_{0}, open_{0}, requests_{0}, hanging_{0};
    std::atomic<size_t> max_connections_{SIZE_MAX};

    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    std::vector<Request> received_;                       // guarded by mu_
    std::vector<std::unique_ptr<FakeConnection>> conns_;  // guarded by mu_
    std::thread acceptor_;
};

// A handler that answers the handshake (command 4) with `build` and passes every other request
// to `next`.
FakeTerminal::Handler with_handshake(int32_t build, FakeTerminal::Handler next);

}  // namespace vg::test
