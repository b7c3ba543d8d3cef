// The portable part of the errors: the one text an OsError is shown as. The OS's own part
// (last_os_error, system_message, timeout_error_code) is in win32/errors.cpp and
// posix/errors.cpp.
#include <string>

#include "platform/platform.h"

namespace vg::platform {

std::string os_error_text(const OsError& e) {
    std::string text = e.message.empty() ? system_message(e.code) : e.message;
    text += " (os error ";
    text += std::to_string(e.code);
    text += ')';
    return text;
}

}  // namespace vg::platform
