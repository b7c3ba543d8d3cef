// Ending a process group in the stand-in (detached children lead their own group).
#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace vg::platform {

bool terminate_process_group(const Process& leader) {
    // kill(0, ...) would hit our own group and kill(-1, ...) every process we may signal; a pid
    // that does not fit pid_t would turn negative. None of these names a terminal's group.
    const uint32_t pid = leader.pid();
    if (pid < 2 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
    const pid_t group = static_cast<pid_t>(pid);
    if (group == ::getpgrp()) return false;
    // Another process holding the id may lead a group of its own under it. With nobody holding
    // it, a group of that id can only be the leader's: the kernel does not hand out an id while
    // a group still uses it (short of the id being taken and given up again in between).
    if (auto holder = posix::start_time_of(pid)) {
        const auto created = leader.creation_time();
        if (!created || *holder != *created) return false;
    }
    return ::kill(-group, SIGKILL) == 0;
}

}  // namespace vg::platform
