// Named pipes. Every handle is opened for overlapped I/O so that reads and writes can be given a
// time limit: the call is started, then waited for with GetOverlappedResultEx; on expiry the
// operation is cancelled and waited for again, so that the buffer and the OVERLAPPED are never
// used by the system after the function has returned.
#include <windows.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace vg::platform {

using win32::Handle;
using win32::os_error;
using win32::wide_path;

namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for a wait (at least 1 so that a late start still waits
// once); INFINITE when there is no limit.
DWORD remaining_ms(uint32_t timeout_ms, Clock::time_point deadline) {
    if (timeout_ms == 0) return INFINITE;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 1) return 1;
    if (left >= static_cast<long long>(INFINITE)) return INFINITE - 1;
    return static_cast<DWORD>(left);
}

OsError timeout_error(uint32_t timeout_ms) {
    return OsError{WAIT_TIMEOUT,
                   "pipe operation timed out after " + std::to_string(timeout_ms) + " ms"};
}

enum class Op { Read, Write };

// One overlapped ReadFile or WriteFile of at most `n` bytes, waited for at most `wait_ms` on
// `event` (the pipe's own; ReadFile and WriteFile reset it). Returns the byte count, or the error
// (WAIT_TIMEOUT after a cancelled operation).
std::expected<DWORD, DWORD> overlapped_io(HANDLE h, HANDLE event, Op op, void* data, DWORD n,
                                          DWORD wait_ms) {
    if (!event) return std::unexpected(GetLastError());
    OVERLAPPED ov{};
    ov.hEvent = event;
    BOOL ok =
        op == Op::Read ? ReadFile(h, data, n, nullptr, &ov) : WriteFile(h, data, n, nullptr, &ov);
    if (!ok) {
        DWORD err = GetLastError();
        if (err == ERROR_MORE_DATA) return n;  // a message-mode peer: the buffer is full
        if (err != ERROR_IO_PENDING) return std::unexpected(err);
    }
    DWORD done = 0;
    if (GetOverlappedResultEx(h, &ov, &done, wait_ms, FALSE)) return done;
    DWORD err = GetLastError();
    if (err == ERROR_MORE_DATA) return done;
    if (err != WAIT_TIMEOUT && err != ERROR_IO_INCOMPLETE) return std::unexpected(err);
    CancelIoEx(h, &ov);
    // The operation may have completed between the timeout and the cancel: then it counts.
    if (GetOverlappedResult(h, &ov, &done, TRUE)) return done;
    err = GetLastError();
    if (err == ERROR_MORE_DATA) return done;
    if (err == ERROR_OPERATION_ABORTED) return std::unexpected(static_cast<DWORD>(WAIT_TIMEOUT));
    return std::unexpected(err);
}

DWORD io_chunk(size_t n) { return static_cast<DWORD>(n < (1u << 30) ? n : (1u << 30)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pipe

Pipe::~Pipe() { close(); }

Pipe::Pipe(Pipe&& o) noexcept : h_(o.h_), ev_(o.ev_) {
    o.h_ = -1;
    o.ev_ = 0;
}

Pipe& Pipe::operator=(Pipe&& o) noexcept {
    if (this != &o) {
        close();
        h_ = o.h_;
        ev_ = o.ev_;
        o.h_ = -1;
        o.ev_ = 0;
    }
    return *this;
}

bool Pipe::valid() const { return h_ != -1 && h_ != 0; }

void Pipe::close() {
    if (valid()) CloseHandle(reinterpret_cast<HANDLE>(h_));
    if (ev_) CloseHandle(reinterpret_cast<HANDLE>(ev_));
    h_ = -1;
    ev_ = 0;
}

intptr_t Pipe::io_event() {
    // Manual reset, as an OVERLAPPED's event must be: the I/O call resets it when it starts.
    if (!ev_) ev_ = reinterpret_cast<intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return ev_;
}

// The names the service makes are far below the 256 characters Windows allows a pipe name.
std::expected<void, OsError> check_pipe_path(std::string_view) { return {}; }

bool wait_named_pipe(std::string_view path, uint32_t timeout_ms) {
    auto w = wide_path(path);
    if (!w) return false;
    return WaitNamedPipeW(w->c_str(), timeout_ms) != 0;
}

std::expected<Pipe, OsError> open_pipe(std::string_view path) {
    auto w = wide_path(path);
    if (!w) return std::unexpected(win32::invalid_name_error());
    HANDLE h = CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    return Pipe(reinterpret_cast<intptr_t>(h));
}

std::expected<void, OsError> pipe_write(Pipe& p, const void* data, size_t n, uint32_t timeout_ms) {
    if (!p.valid()) return std::unexpected(os_error(ERROR_INVALID_HANDLE));
    HANDLE h = reinterpret_cast<HANDLE>(p.native());
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto* cur = static_cast<const char*>(data);
    size_t left = n;
    // A byte-mode pipe takes the whole buffer in one call; the loop only guards against a short
    // write, which would otherwise drop the rest of a frame silently.
    do {
        auto r = overlapped_io(h, reinterpret_cast<HANDLE>(p.io_event()), Op::Write,
                               const_cast<char*>(cur), io_chunk(left),
                               remaining_ms(timeout_ms, deadline));
        if (!r) {
            if (r.error() == WAIT_TIMEOUT) return std::unexpected(timeout_error(timeout_ms));
            return std::unexpected(os_error(r.error()));
        }
        if (*r == 0 && left > 0) return std::unexpected(os_error(ERROR_WRITE_FAULT));
        cur += *r;
        left -= *r;
        if (left > 0 && timeout_ms != 0 && Clock::now() >= deadline) {
            return std::unexpected(timeout_error(timeout_ms));
        }
    } while (left > 0);
    return {};
}

std::expected<size_t, OsError> pipe_read(Pipe& p, void* data, size_t n, uint32_t timeout_ms) {
    if (!p.valid()) return std::unexpected(os_error(ERROR_INVALID_HANDLE));
    if (n == 0) return 0;
    HANDLE h = reinterpret_cast<HANDLE>(p.native());
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        auto r = overlapped_io(h, reinterpret_cast<HANDLE>(p.io_event()), Op::Read, data,
                               io_chunk(n), remaining_ms(timeout_ms, deadline));
        if (!r) {
            if (r.error() == WAIT_TIMEOUT) return std::unexpected(timeout_error(timeout_ms));
            return std::unexpected(os_error(r.error()));
        }
        if (*r > 0) return static_cast<size_t>(*r);
        // A zero-byte write by the peer completes a read with nothing; wait for real data.
        if (timeout_ms != 0 && Clock::now() >= deadline) {
            return std::unexpected(timeout_error(timeout_ms));
        }
    }
}

bool pipe_readable(Pipe& p) {
    if (!p.valid()) return true;
    DWORD avail = 0;
    if (!PeekNamedPipe(reinterpret_cast<HANDLE>(p.native()), nullptr, 0, nullptr, &avail, nullptr))
        return true;
    return avail > 0;
}

// ---------------------------------------------------------------------------------------------
// PipeServer
//
// One instance of the pipe is always listening between accepts: the next instance is created
// before a connected one is handed out, so a client never finds the name missing.

struct PipeServer::Impl {
    std::wstring path;
    Handle connect_event;   // signalled by the pending ConnectNamedPipe
    Handle shutdown_event;  // signalled by shutdown()

    std::mutex mu;  // guards the fields below
    HANDLE listening = INVALID_HANDLE_VALUE;
    bool shut = false;
    bool in_accept = false;  // accept() owns `listening` while this is set
};

namespace {

HANDLE create_instance(const std::wstring& path) {
    return CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
}

}  // namespace

PipeServer::PipeServer() = default;
PipeServer::~PipeServer() { shutdown(); }

PipeServer::PipeServer(PipeServer&& o) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&& o) noexcept {
    if (this != &o) {
        shutdown();
        impl_ = std::move(o.impl_);
    }
    return *this;
}

std::expected<PipeServer, OsError> PipeServer::create(std::string_view path) {
    auto w = wide_path(path);
    if (!w) return std::unexpected(win32::invalid_name_error());
    auto impl = std::make_unique<Impl>();
    impl->path = *w;
    impl->connect_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    impl->shutdown_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl->connect_event.valid() || !impl->shutdown_event.valid()) {
        return std::unexpected(last_os_error());
    }
    impl->listening = create_instance(impl->path);
    if (impl->listening == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    PipeServer s;
    s.impl_ = std::move(impl);
    return s;
}

std::expected<Pipe, OsError> PipeServer::accept() {
    if (!impl_) return std::unexpected(os_error(ERROR_INVALID_HANDLE));
    Impl& m = *impl_;
    HANDLE h;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        if (m.shut) return std::unexpected(os_error(ERROR_OPERATION_ABORTED));
        if (m.listening == INVALID_HANDLE_VALUE) {
            // The previous accept could not make the next instance; try again now.
            m.listening = create_instance(m.path);
            if (m.listening == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
        }
        h = m.listening;
        m.in_accept = true;
    }
    // Hands `h` back to the object (or closes it after a shutdown) and returns `err`.
    auto give_back = [&](DWORD err) -> std::unexpected<OsError> {
        std::lock_guard<std::mutex> lock(m.mu);
        m.in_accept = false;
        if (m.shut) {
            CloseHandle(h);
            m.listening = INVALID_HANDLE_VALUE;
            err = ERROR_OPERATION_ABORTED;
        }
        return std::unexpected(os_error(err));
    };

    while (true) {
        OVERLAPPED ov{};
        ov.hEvent = m.connect_event.get();
        ResetEvent(ov.hEvent);
        bool connected = false;
        if (ConnectNamedPipe(h, &ov)) {
            connected = true;
        } else {
            DWORD err = GetLastError();
            if (err == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (err == ERROR_NO_DATA) {
                // The client came and went before we looked; make the instance free again.
                DisconnectNamedPipe(h);
                continue;
            } else if (err != ERROR_IO_PENDING) {
                return give_back(err);
            }
        }
        if (!connected) {
            HANDLE events[2] = {m.connect_event.get(), m.shutdown_event.get()};
            DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            DWORD done = 0;
            if (w != WAIT_OBJECT_0) {
                DWORD err = w == WAIT_OBJECT_0 + 1 ? ERROR_OPERATION_ABORTED : GetLastError();
                CancelIoEx(h, &ov);
                if (GetOverlappedResult(h, &ov, &done, TRUE)) DisconnectNamedPipe(h);
                return give_back(err);
            }
            if (!GetOverlappedResult(h, &ov, &done, FALSE)) {
                DWORD err = GetLastError();
                if (err == ERROR_NO_DATA || err == ERROR_PIPE_NOT_CONNECTED) {
                    DisconnectNamedPipe(h);
                    continue;
                }
                return give_back(err);
            }
        }
        break;
    }

    // Connected: put a fresh instance in its place before handing this one out.
    HANDLE next = create_instance(m.path);
    std::lock_guard<std::mutex> lock(m.mu);
    m.in_accept = false;
    if (m.shut) {
        // shutdown() ran meanwhile and left the instance to us; nothing more is served.
        if (next != INVALID_HANDLE_VALUE) CloseHandle(next);
        m.listening = INVALID_HANDLE_VALUE;
    } else {
        m.listening = next;
    }
    return Pipe(reinterpret_cast<intptr_t>(h));
}

void PipeServer::shutdown() {
    if (!impl_) return;
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lock(m.mu);
    m.shut = true;
    SetEvent(m.shutdown_event.get());
    // While accept() runs it owns the listening instance and closes it itself on waking.
    if (!m.in_accept && m.listening != INVALID_HANDLE_VALUE) {
        CloseHandle(m.listening);
        m.listening = INVALID_HANDLE_VALUE;
    }
}

}  // namespace vg::platform
