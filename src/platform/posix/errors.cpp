// Errors of the stand-in: OsError::code is errno.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace vg::platform {

namespace {

// strerror_r has two signatures (GNU returns a pointer, XSI fills the buffer); one overload
// each keeps the call portable between C libraries.
[[maybe_unused]] const char* strerror_result(char* r, const char*) { return r; }
[[maybe_unused]] const char* strerror_result(int r, const char* buf) {
    return r == 0 ? buf : nullptr;
}

}  // namespace

OsError last_os_error() { return OsError{static_cast<uint32_t>(errno), {}}; }

std::string system_message(uint32_t code) {
    char buf[256];
    buf[0] = '\0';
    const char* msg = strerror_result(strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
    if (msg == nullptr || *msg == '\0') return "Unknown error " + std::to_string(code);
    return msg;
}

uint32_t timeout_error_code() { return ETIMEDOUT; }

}  // namespace vg::platform
