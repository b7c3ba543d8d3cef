// Exclusive file locks (LockFileEx) and stop requests (console control events) on Windows.
#include <windows.h>

#include <atomic>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace vg::platform {

using win32::invalid_name_error;
using win32::os_error;
using win32::wide_path;

namespace {

// The locked byte lies far past any content, so that others can still read the file (a locked
// range refuses their reads).
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

void close_handle(intptr_t h) {
    if (h != -1) CloseHandle(reinterpret_cast<HANDLE>(h));
}

}  // namespace

FileLock::~FileLock() { close_handle(h_); }

FileLock::FileLock(FileLock&& o) noexcept : h_(std::exchange(o.h_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        close_handle(h_);
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

std::expected<void, OsError> FileLock::write(std::string_view text) {
    HANDLE h = reinterpret_cast<HANDLE>(h_);
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
        return std::unexpected(os_error(GetLastError()));
    }
    size_t done = 0;
    while (done < text.size()) {
        DWORD wrote = 0;
        if (!WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote,
                       nullptr)) {
            return std::unexpected(os_error(GetLastError()));
        }
        done += wrote;
    }
    return {};
}

std::expected<std::optional<FileLock>, OsError> try_lock_file(std::string_view path) {
    auto w = wide_path(path);
    if (!w) return std::unexpected(invalid_name_error());
    // Not inheritable (no security attributes): a terminal started later never holds it.
    HANDLE h = CreateFileW(w->c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_error(GetLastError()));
    FileLock lock(reinterpret_cast<intptr_t>(h));
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = GetLastError();
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>();
        return std::unexpected(os_error(err));
    }
    return std::optional<FileLock>(std::move(lock));
}

namespace {

std::function<void(std::string_view)>* g_stop_handler = nullptr;
std::atomic<bool> g_stopping{false};

const char* event_name(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return "Ctrl-C";
        case CTRL_BREAK_EVENT: return "Ctrl-Break";
        case CTRL_CLOSE_EVENT: return "console close";
        case CTRL_LOGOFF_EVENT: return "logoff";
        case CTRL_SHUTDOWN_EVENT: return "shutdown";
        default: return "console event";
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    if (!g_stopping.exchange(true)) {
        (*g_stop_handler)(event_name(event));
        return TRUE;
    }
    // A later close, logoff or shutdown ends the process once this returns: the first request's
    // handler, which ends it itself, gets its time.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void on_stop_request(std::function<void(std::string_view what)> handler) {
    g_stop_handler = new std::function<void(std::string_view)>(std::move(handler));
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace vg::platform
