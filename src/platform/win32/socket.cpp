#include <winsock2.h>

#include <climits>

#include "platform/platform.h"

namespace vg::platform {

bool wait_socket_readable(uintptr_t socket, std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(socket);
    p.events = POLLRDNORM;
    const int r = ::WSAPoll(&p, 1, ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<INT>(ms));
    return r > 0 && (p.revents & POLLNVAL) == 0;
}

}  // namespace vg::platform
