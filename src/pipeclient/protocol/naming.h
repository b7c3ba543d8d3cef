// Pipe naming and terminal discovery.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeclient/errors.h"

namespace vg {

// "\\.\pipe\MT5.Terminal." + upper-case hex SHA-256 of UTF-16LE("\\?\" + lower-cased path).
std::string compute_pipe_name(std::string_view exe_path);

struct TerminalProcess {
    uint32_t pid = 0;
    std::string path;  // full image path
};

// Running terminal64.exe processes (any letter case), in snapshot order.
Mt5Result<std::vector<TerminalProcess>> terminal64_processes();

// The pipe of the first listed terminal whose pipe accepts a connection.
// Fails with ConnectionFailed "No responding MT5 pipe found".
Mt5Result<std::string> discover_mt5_pipe();

// The probe of discovery: waits up to 500 ms for a free instance (result ignored), opens the
// pipe and closes it at once. True when it could be opened.
bool probe_pipe(std::string_view pipe_path);

// The rule of discovery over a given process list: the distinct image paths in order (first
// occurrence of each exact text), each probed once, the first that answers wins.
Mt5Result<std::string> first_responding_pipe(
    const std::vector<TerminalProcess>& processes,
    const std::function<bool(std::string_view pipe_path)>& probe);

}  // namespace vg
