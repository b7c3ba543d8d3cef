// Helpers shared by the POSIX stand-in's files. Not part of the seam.
#pragma once

#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vg::platform::posix {

// Guards getenv/setenv/unsetenv and every read of `environ`: glibc's environment functions are
// not safe against a concurrent setenv.
std::mutex& env_mutex();

// A file open for writing must not be inherited by a child that has not reached exec yet: a
// later exec of that file by another thread would fail with ETXTBSY (a session's executable is
// copied in one thread while another starts a terminal). Writers of whole files hold this
// shared while their descriptor is open; a spawn holds it exclusively until its child has
// exec'd (or the intermediate child of a detached start has exited).
std::shared_mutex& fork_lock();

inline OsError errno_error(int err) { return OsError{static_cast<uint32_t>(err), {}}; }
inline OsError errno_error() { return errno_error(errno); }

// NUL-terminated copy of a path. Text with an embedded NUL would name a different file than
// the caller asked for, so it is refused (EINVAL).
inline bool c_path(std::string_view p, std::string& out) {
    if (p.find('\0') != std::string_view::npos) return false;
    out.assign(p);
    return true;
}

// The start time (/proc/<pid>/stat) of whatever process holds `pid` now; nullopt when none does.
std::optional<ProcessTime> start_time_of(uint32_t pid);

}  // namespace vg::platform::posix
