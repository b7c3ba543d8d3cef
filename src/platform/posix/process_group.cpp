// Ending a process group in the stand-in (detached children lead their own group).
#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"

namespace vg::platform {

bool terminate_process_group(uint32_t pid) {
    // kill(0, ...) would hit our own group and kill(-1, ...) every process we may signal; a pid
    // that does not fit pid_t would turn negative. None of these names a terminal's group.
    if (pid < 2 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
    const pid_t group = static_cast<pid_t>(pid);
    if (group == ::getpgrp()) return false;
    return ::kill(-group, SIGKILL) == 0;
}

}  // namespace vg::platform
