// Environment, standard error and process exit in the stand-in.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace vg::platform {

namespace posix {

std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}

std::shared_mutex& fork_lock() {
    static std::shared_mutex m;
    return m;
}

}  // namespace posix

namespace {

// A name that getenv/setenv would misread (empty, '=' or NUL inside) names no variable.
bool usable_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
    if (!usable_name(name)) return std::nullopt;
    const std::string key(name);
    std::string value;
    {
        std::lock_guard lock(posix::env_mutex());
        const char* v = std::getenv(key.c_str());
        if (v == nullptr) return std::nullopt;
        value = v;
    }
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

void set_env(std::string_view name, std::optional<std::string_view> value) {
    if (!usable_name(name)) return;
    const std::string key(name);
    std::lock_guard lock(posix::env_mutex());
    if (value) {
        // A value cannot hold a NUL; what follows it is dropped by the C interface anyway.
        const std::string v(value->substr(0, value->find('\0')));
        ::setenv(key.c_str(), v.c_str(), 1);
    } else {
        ::unsetenv(key.c_str());
    }
}

void write_stderr_line(std::string_view utf8) {
    static std::mutex m;
    std::string line;
    line.reserve(utf8.size() + 1);
    line.append(utf8);
    line.push_back('\n');
    std::lock_guard lock(m);
    // One write(2) normally carries the whole line; the loop only matters for partial writes.
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(w);
    }
}

void exit_process(int code) {
    // _exit: no atexit handlers, no static destructors, no sanitizer leak report for objects
    // other threads still hold.
    ::_exit(code);
}

}  // namespace vg::platform
