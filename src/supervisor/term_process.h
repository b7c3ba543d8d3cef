// Hidden terminal process, its window watchdog and process-tree kill.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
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
// "true") and starts the watchdog thread. Error text: msg::create_process_failed, or, without
// starting anything, the os_error_text of check_pipe_path when the terminal's pipe could not
// exist (in the stand-in: a VARDLEN_PIPE_DIR too long for its socket paths).
std::expected<TermChild, std::string> spawn_terminal_hidden(std::string_view exe, std::string_view ini);

// Runs until process `pid` ends, hiding its visible top-level windows twice a second. A wait on
// the process that fails ends the watch as the process's end does.
void hide_windows_watchdog(uint32_t pid);

// Waits up to the given time for the watched process's end: its exit code once ended, nullopt
// while it runs, an error when the wait itself failed (Process::wait_checked).
using WaitForEnd = std::function<std::expected<std::optional<int>, platform::OsError>(
    std::chrono::milliseconds)>;
// The watchdog's loop: hides the windows of `pid`, then waits for its end for up to 500 ms, until
// it ended or the wait failed.
void watch_windows(uint32_t pid, const WaitForEnd& wait_for_end);

// Kills the terminal and every process below it. The handle stays open (the caller closes it).
void kill_term_tree(TermChild& child);

// Ends `root` and every process below it; `root`'s handle (kept open by the caller) stands for its
// id throughout. Windows: TerminateProcess, then "taskkill /PID <pid> /T /F" (no window, output
// discarded, waited for); stand-in: SIGKILL to root's process group, then to root. Then whatever
// of the tree still runs (taskkill under Wine has no /T) is ended by end_tree_below. Reports
// nothing.
void kill_process_tree(platform::Process& root);

// Ends, children first, the processes descendants_of finds below `root` in a fresh snapshot,
// each through a handle whose creation time is checked against the snapshot's. `root` itself is
// left alone.
void end_tree_below(uint32_t root, platform::ProcessTime root_created);

// kill_process_tree for the process with id `pid`, when that id still names a program at
// `image_path` (the text process_image_path gave): a handle is opened first and the path is
// checked through it, so an id that passed to another program is left alone. True when the kill
// was made.
bool kill_pid_tree(uint32_t pid, std::string_view image_path);

// The processes below `root` (created at `root_created`) in `snap`, parents before their
// children. Parent ids go stale and ids are reused, so a process counts as the child of a process
// of the tree only when it names that process's id as its parent and was created no earlier than
// it; when the snapshot shows the root's id held by a later process, a child of the root must also
// have been created before that process took the id (and with that holder's creation time
// unknown, nothing counts). Entries without a creation time, and this process, are never taken.
std::vector<platform::ProcessEntry> descendants_of(uint32_t root, platform::ProcessTime root_created,
                                                   const std::vector<platform::ProcessEntry>& snap);

}  // namespace vg
