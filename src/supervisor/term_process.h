// Hidden terminal process, its window watchdog and process-tree kill.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vg {

// The owned handle of one started terminal. Dropping it closes the handle and never stops the
// process; killing is always explicit (kill_term_tree).
struct TermChild {
    platform::Process process;
    uint32_t pid() const { return process.pid(); }
};

// The Windows command line: the quoted executable, then each argument (quoted when it contains a
// space or tab, "" when empty).
std::string build_command_line(std::string_view exe, const std::vector<std::string>& args);

// Starts `exe /portable /config:<ini>` with its windows hidden (unless VARDLEN_MT5_SHOW is "1" or
// "true") and starts the watchdog thread. Error text: "CreateProcessW 错误码 {}".
std::expected<TermChild, std::string> spawn_terminal_hidden(std::string_view exe, std::string_view ini);

// Runs until process `pid` ends, hiding its visible top-level windows twice a second.
void hide_windows_watchdog(uint32_t pid);

// Kills the terminal and every process below it. The handle stays open (the caller closes it).
void kill_term_tree(TermChild& child);

// Runs "taskkill /PID <pid> /T /F" (no window, output discarded) and waits for it, then ends
// natively whatever of the tree still runs (taskkill under Wine has no /T). Reports nothing.
void kill_pid_tree(uint32_t pid);

}  // namespace vg
