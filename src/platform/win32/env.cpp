#include <windows.h>

#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace vg::platform {

std::optional<std::string> get_env(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    const std::wstring wname = win32::widen(name);
    std::wstring value(128, L'\0');
    while (true) {
        SetLastError(ERROR_SUCCESS);
        DWORD n =
            GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            // 0 is both "unset" and "set to the empty text"; only the error code tells them apart.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        value.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
    if (!win32::is_valid_utf16(value)) return std::nullopt;
    return win32::narrow(value);
}

void set_env(std::string_view name, std::optional<std::string_view> value) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return;
    const std::wstring wname = win32::widen(name);
    if (value) {
        const std::wstring wvalue = win32::widen(value->substr(0, value->find('\0')));
        SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
    } else {
        SetEnvironmentVariableW(wname.c_str(), nullptr);
    }
}

namespace {

std::mutex& stderr_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

void write_stderr_line(std::string_view utf8) {
    std::lock_guard<std::mutex> lock(stderr_mutex());
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
        // A console takes wide text; UTF-8 bytes would be shown in the console's code page.
        std::wstring w = win32::widen(utf8);
        w += L'\n';
        const wchar_t* p = w.data();
        size_t left = w.size();
        while (left > 0) {
            DWORD done = 0;
            DWORD chunk = static_cast<DWORD>(left < 16384 ? left : 16384);
            if (!WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return;
            p += done;
            left -= done;
        }
        return;
    }
    std::string line(utf8);
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        DWORD done = 0;
        DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
        if (!WriteFile(h, p, chunk, &done, nullptr) || done == 0) return;
        p += done;
        left -= done;
    }
}

void exit_process(int code) {
    // TerminateProcess on ourselves ends every thread at once; ExitProcess would run DLL detach
    // code that can wait on locks held by other threads. Standard error is unbuffered here
    // (write_stderr_line writes straight to the handle), so nothing is lost.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

}  // namespace vg::platform
