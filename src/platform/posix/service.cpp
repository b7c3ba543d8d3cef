// The stand-in's exclusive file locks (flock) and stop requests (signals).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace vg::platform {

using posix::c_path;
using posix::errno_error;

FileLock::~FileLock() {
    if (h_ != -1) ::close(static_cast<int>(h_));
}

FileLock::FileLock(FileLock&& o) noexcept : h_(std::exchange(o.h_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        if (h_ != -1) ::close(static_cast<int>(h_));
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

std::expected<void, OsError> FileLock::write(std::string_view text) {
    const int fd = static_cast<int>(h_);
    if (::ftruncate(fd, 0) != 0) return std::unexpected(errno_error());
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::pwrite(fd, text.data() + done, text.size() - done,
                                   static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error());
        }
        done += static_cast<size_t>(w);
    }
    return {};
}

std::expected<std::optional<FileLock>, OsError> try_lock_file(std::string_view path) {
    std::string p;
    if (!c_path(path, p)) return std::unexpected(errno_error(EINVAL));
    // Close-on-exec: a terminal started later must not keep the lock after the service ended.
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_error());
    FileLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<FileLock>();
        return std::unexpected(errno_error());
    }
    return std::optional<FileLock>(std::move(lock));
}

namespace {

// The write end of the pipe the signal handler wakes the stop thread through.
std::atomic<int> g_stop_fd{-1};

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    const int fd = g_stop_fd.load();
    if (fd >= 0) (void)!::write(fd, &b, 1);
    errno = saved;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

}  // namespace

void on_stop_request(std::function<void(std::string_view what)> handler) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // A handler never blocks: a full pipe already holds a request.
    (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_stop_fd = fds[1];
    std::thread([read_fd = fds[0], handler = std::move(handler)] {
        bool handled = false;
        while (true) {
            unsigned char b = 0;
            const ssize_t n = ::read(read_fd, &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (handled) continue;
            handled = true;
            handler(signal_name(b));
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace vg::platform
