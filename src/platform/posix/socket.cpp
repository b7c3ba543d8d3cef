#include <poll.h>

#include <cerrno>
#include <climits>

#include "platform/platform.h"

namespace vg::platform {

bool wait_socket_readable(uintptr_t socket, std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    pollfd p{static_cast<int>(socket), POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLNVAL) == 0;
}

}  // namespace vg::platform
