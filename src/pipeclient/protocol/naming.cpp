#include "pipeclient/protocol/naming.h"

#include <unordered_set>

#include "platform/platform.h"

namespace vg {

namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\MT5.Terminal.)";
constexpr std::string_view kHashedPrefix = R"(\\?\)";
constexpr uint32_t kProbeWaitMs = 500;

}  // namespace

std::string compute_pipe_name(std::string_view exe_path) {
    std::string text(kHashedPrefix);
    text += platform::to_lower(exe_path);
    const std::u16string units = platform::utf8_to_utf16(text);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    const auto digest = platform::sha256(bytes.data(), bytes.size());
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name(kPipePrefix);
    for (uint8_t b : digest) {
        name.push_back(kHex[b >> 4]);
        name.push_back(kHex[b & 0x0F]);
    }
    return name;
}

Mt5Result<std::vector<TerminalProcess>> terminal64_processes() {
    auto snapshot = platform::process_snapshot();
    if (!snapshot) {
        return std::unexpected(Mt5Error::connection_failed("Failed to create process snapshot"));
    }
    std::vector<TerminalProcess> out;
    for (const platform::ProcessEntry& e : *snapshot) {
        if (platform::to_lower(e.exe_name) != "terminal64.exe") continue;
        // A process that cannot be opened or queried (gone, or not ours) is skipped.
        auto path = platform::process_image_path(e.pid);
        if (!path) continue;
        out.push_back(TerminalProcess{e.pid, std::move(*path)});
    }
    return out;
}

bool probe_pipe(std::string_view pipe_path) {
    (void)platform::wait_named_pipe(pipe_path, kProbeWaitMs);
    auto pipe = platform::open_pipe(pipe_path);
    return pipe.has_value();  // the probe connection is closed here, carrying no request
}

Mt5Result<std::string> first_responding_pipe(
    const std::vector<TerminalProcess>& processes,
    const std::function<bool(std::string_view pipe_path)>& probe) {
    std::unordered_set<std::string_view> seen;
    for (const TerminalProcess& p : processes) {
        if (!seen.insert(p.path).second) continue;
        std::string pipe = compute_pipe_name(p.path);
        if (probe(pipe)) return pipe;
    }
    return std::unexpected(Mt5Error::connection_failed("No responding MT5 pipe found"));
}

Mt5Result<std::string> discover_mt5_pipe() {
    auto processes = terminal64_processes();
    if (!processes) processes.emplace();  // a failed snapshot counts as no terminal running
    return first_responding_pipe(*processes, probe_pipe);
}

}  // namespace vg
