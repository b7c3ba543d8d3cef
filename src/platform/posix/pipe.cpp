// Named pipes in the stand-in: Unix-domain stream sockets.
//
// A pipe path \\.\pipe\<name> maps to the socket file <dir>/<name>, <dir> being
// VARDLEN_PIPE_DIR (default /tmp). A server is a listening socket; each accepted connection is
// one pipe instance. Connection fds are blocking. Without a time limit a read or write is one
// blocking call; with one, a write is tried at once and a read waits in poll first, each polling
// only when the transfer would block.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace vg::platform {

using posix::errno_error;

namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

// The socket file for a pipe path. A name that would leave <dir> (a slash, "." or "..") or that
// cannot be a file name is refused, as is a path that does not fit into sockaddr_un.
std::expected<sockaddr_un, OsError> socket_address(std::string_view pipe_path,
                                                   std::string* file = nullptr) {
    if (pipe_path.size() <= kPipePrefix.size() ||
        !equals_ascii_ci(pipe_path.substr(0, kPipePrefix.size()), kPipePrefix)) {
        return std::unexpected(errno_error(EINVAL));
    }
    const std::string_view name = pipe_path.substr(kPipePrefix.size());
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
        name == "." || name == "..") {
        return std::unexpected(errno_error(EINVAL));
    }
    std::string dir = get_env("VARDLEN_PIPE_DIR").value_or("");
    if (dir.empty() || dir.find('\0') != std::string::npos) dir = "/tmp";
    std::string path = path_join(dir, name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        // Said here, where the path is made: otherwise a terminal could never serve its pipe and
        // every launch would wait out its time.
        return std::unexpected(OsError{
            ENAMETOOLONG, "the pipe's socket path " + path + " has " +
                              std::to_string(path.size()) + " bytes, more than the " +
                              std::to_string(sizeof addr.sun_path - 1) +
                              " a Unix-domain socket path may have: set VARDLEN_PIPE_DIR to a "
                              "shorter folder"});
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (file != nullptr) *file = std::move(path);
    return addr;
}

OsError timeout_error(uint32_t timeout_ms) {
    return OsError{timeout_error_code(),
                   "pipe operation timed out after " + std::to_string(timeout_ms) + " ms"};
}

OsError broken_pipe_error() { return OsError{EPIPE, {}}; }

using Clock = std::chrono::steady_clock;

// Polls `fd` for `events` until the deadline (none: no limit). Returns true when ready, false on
// expiry, or an error.
std::expected<bool, OsError> poll_until(int fd, short events,
                                        std::optional<Clock::time_point> deadline) {
    for (;;) {
        int wait_ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait_ms = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error());
        }
        if (r == 0) continue;  // the deadline check above decides
        if (p.revents & POLLNVAL) return std::unexpected(errno_error(EBADF));
        // POLLHUP/POLLERR: the transfer call reports what happened.
        return true;
    }
}

std::optional<Clock::time_point> deadline_after(uint32_t timeout_ms) {
    if (timeout_ms == 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pipe

Pipe::~Pipe() { close(); }

Pipe::Pipe(Pipe&& o) noexcept : h_(std::exchange(o.h_, -1)) {}

Pipe& Pipe::operator=(Pipe&& o) noexcept {
    if (this != &o) {
        close();
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

bool Pipe::valid() const { return h_ >= 0; }

void Pipe::close() {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = -1;
}

intptr_t Pipe::io_event() { return 0; }  // the stand-in waits with poll()

std::expected<void, OsError> check_pipe_path(std::string_view path) {
    auto addr = socket_address(path);
    if (!addr) return std::unexpected(addr.error());
    return {};
}

bool wait_named_pipe(std::string_view path, uint32_t) {
    std::string file;
    auto addr = socket_address(path, &file);
    if (!addr) {
        errno = static_cast<int>(addr.error().code);
        return false;
    }
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return false;  // errno from stat (ENOENT)
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOENT;
        return false;
    }
    return true;
}

std::expected<Pipe, OsError> open_pipe(std::string_view path) {
    auto addr = socket_address(path);
    if (!addr) return std::unexpected(addr.error());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_error());
    Pipe p(fd);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return std::unexpected(errno_error());
    return p;
}

std::expected<void, OsError> pipe_write(Pipe& p, const void* data, size_t n, uint32_t timeout_ms) {
    if (!p.valid()) return std::unexpected(errno_error(EBADF));
    const int fd = static_cast<int>(p.native());
    const auto deadline = deadline_after(timeout_ms);
    auto* at = static_cast<const char*>(data);
    // MSG_NOSIGNAL: a closed peer is an EPIPE error, never a SIGPIPE that ends the process.
    const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
    bool wait_first = false;  // a write is tried before any poll: the buffer usually has room
    while (n > 0) {
        if (wait_first) {
            auto ready = poll_until(fd, POLLOUT, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::unexpected(timeout_error(timeout_ms));
        }
        const ssize_t w = ::send(fd, at, n, flags);
        if (w < 0) {
            if (errno == EINTR) continue;
            wait_first = errno == EAGAIN || errno == EWOULDBLOCK;
            if (wait_first) continue;
            if (errno == ECONNRESET) return std::unexpected(broken_pipe_error());
            return std::unexpected(errno_error());
        }
        at += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

std::expected<size_t, OsError> pipe_read(Pipe& p, void* data, size_t n, uint32_t timeout_ms) {
    if (!p.valid()) return std::unexpected(errno_error(EBADF));
    if (n == 0) return 0;
    const int fd = static_cast<int>(p.native());
    const auto deadline = deadline_after(timeout_ms);
    for (;;) {
        if (deadline) {
            auto ready = poll_until(fd, POLLIN, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::unexpected(timeout_error(timeout_ms));
        }
        const ssize_t r = ::recv(fd, data, n, deadline ? MSG_DONTWAIT : 0);
        if (r > 0) return static_cast<size_t>(r);
        // End of stream: the peer has closed its end. A reset (the peer closed with our data
        // unread) is the same event for the caller.
        if (r == 0) return std::unexpected(broken_pipe_error());
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (errno == ECONNRESET) return std::unexpected(broken_pipe_error());
        return std::unexpected(errno_error());
    }
}

bool pipe_readable(Pipe& p) {
    if (!p.valid()) return true;
    pollfd q{static_cast<int>(p.native()), POLLIN, 0};
    int r;
    do {
        r = ::poll(&q, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

// ---------------------------------------------------------------------------------------------
// PipeServer

struct PipeServer::Impl {
    int listen_fd = -1;
    int wake_fd = -1;  // eventfd: readable once shutdown() has been called
    std::string file;
    dev_t dev = 0;
    ino_t ino = 0;
    std::atomic<bool> unlinked{false};

    ~Impl() {
        unlink_own_file();
        if (listen_fd >= 0) ::close(listen_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Removes the socket file only while it is still ours: a newer server may have taken the
    // name over since.
    void unlink_own_file() {
        if (file.empty() || unlinked.exchange(true)) return;
        struct stat st;
        if (::lstat(file.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
            ::unlink(file.c_str());
        }
    }
};

PipeServer::PipeServer() = default;
PipeServer::~PipeServer() = default;
PipeServer::PipeServer(PipeServer&& o) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&& o) noexcept = default;

std::expected<PipeServer, OsError> PipeServer::create(std::string_view path) {
    std::string file;
    auto addr = socket_address(path, &file);
    if (!addr) return std::unexpected(addr.error());

    // A socket file left behind by a server that died is stale; anything else of that name is
    // not ours to delete.
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return std::unexpected(errno_error(EADDRINUSE));
        ::unlink(file.c_str());
    }

    auto impl = std::make_unique<Impl>();
    // Non-blocking, so that accept() waits only in poll, where shutdown() can wake it.
    impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl->listen_fd < 0) return std::unexpected(errno_error());
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) return std::unexpected(errno_error());
    if (::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        return std::unexpected(errno_error());
    }
    impl->file = file;
    if (::lstat(file.c_str(), &st) == 0) {
        impl->dev = st.st_dev;
        impl->ino = st.st_ino;
    }
    if (::listen(impl->listen_fd, 64) != 0) return std::unexpected(errno_error());

    PipeServer server;
    server.impl_ = std::move(impl);
    return server;
}

std::expected<Pipe, OsError> PipeServer::accept() {
    if (!impl_) return std::unexpected(errno_error(EBADF));
    for (;;) {
        pollfd fds[2] = {{impl_->wake_fd, POLLIN, 0}, {impl_->listen_fd, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error());
        }
        if (fds[0].revents != 0) return std::unexpected(errno_error(ECANCELED));
        if (fds[1].revents == 0) continue;
        const int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Pipe(fd);
        // The client may have given up between poll and accept.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
            continue;
        }
        return std::unexpected(errno_error());
    }
}

void PipeServer::shutdown() {
    if (!impl_) return;
    // Name first, so no new client gets in, then wake accept().
    impl_->unlink_own_file();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(impl_->wake_fd, &one, sizeof one);
}

}  // namespace vg::platform
