// SIGHUP as a call on a thread of its own: the handler only writes one byte to a pipe, which is
// all a signal handler may safely do; the thread reading the pipe runs the caller's function.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace vg::platform {

namespace {

int g_wake_fd = -1;

void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a wake-up: this signal is merged into it.
    (void)!::write(g_wake_fd, &byte, 1);
    errno = saved;
}

}  // namespace

bool on_hangup(std::function<void()> handler) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_wake_fd = fds[1];
    try {
        std::thread([fd = fds[0], handler = std::move(handler)] {
            char buf[64];
            while (true) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                handler();
            }
        }).detach();
    } catch (const std::system_error&) {
        ::close(fds[0]);
        ::close(fds[1]);
        g_wake_fd = -1;
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGHUP, &sa, nullptr) == 0;
}

}  // namespace vg::platform
