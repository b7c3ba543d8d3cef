#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace vg::platform {

OsError last_os_error() { return OsError{GetLastError(), {}}; }

std::string system_message(uint32_t code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0 || buf == nullptr) return "Unknown error " + std::to_string(code);
    std::wstring w(buf, n);
    LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    return win32::narrow(w);
}

uint32_t timeout_error_code() { return WAIT_TIMEOUT; }

}  // namespace vg::platform
