// Starting a terminal hidden, keeping its windows hidden, and taking its process tree down.
#include "supervisor/term_process.h"

#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace vg {

namespace {

// VARDLEN_MT5_SHOW, read on every start so an operator can change it while the service runs:
// windows stay visible when it is "1" or "true" (trimmed, ASCII case ignored).
bool show_windows_requested() {
    auto v = platform::get_env("VARDLEN_MT5_SHOW");
    if (!v) return false;
    std::string t(platform::trim_unicode_space(*v));
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return t == "1" || t == "true";
}

#ifdef _WIN32
// "taskkill /PID <pid> /T /F" from the system directory (never a taskkill.exe found elsewhere),
// without a window and with its output discarded; waited for without limit.
void run_taskkill(uint32_t pid) {
    std::string root = platform::get_env("SystemRoot").value_or("");
    if (root.empty()) root = "C:\\Windows";
    const std::string exe =
        platform::path_join(platform::path_join(root, "System32"), "taskkill.exe");
    const std::string p = std::to_string(pid);
    platform::SpawnOptions o;
    o.window = platform::SpawnOptions::Window::NoWindow;
    o.stdin_path = "";
    o.stdout_path = "";
    o.stderr_path = "";
    auto proc =
        platform::spawn_process(exe, "taskkill /PID " + p + " /T /F", {"/PID", p, "/T", "/F"}, o);
    if (proc) proc->wait(std::nullopt);
}
#endif

// Every process below `root` in the snapshot, parents before their children. Parent ids can be
// stale (a parent that ended and whose id was reused), which can make the parent links circular;
// each process is taken at most once, and this process is never taken.
std::vector<uint32_t> descendants_of(uint32_t root,
                                     const std::vector<platform::ProcessEntry>& snap) {
    const uint32_t self = platform::current_pid();
    std::set<uint32_t> in_tree{root};
    std::vector<uint32_t> order;
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& e : snap) {
            if (e.pid == 0 || e.pid == self || e.pid == e.parent_pid) continue;
            if (in_tree.count(e.pid) || !in_tree.count(e.parent_pid)) continue;
            in_tree.insert(e.pid);
            order.push_back(e.pid);
            grew = true;
        }
    }
    return order;
}

}  // namespace

std::string build_command_line(std::string_view exe, const std::vector<std::string>& args) {
    std::string out;
    out += '"';
    out += exe;
    out += '"';
    for (const auto& a : args) {
        out += ' ';
        if (a.empty()) {
            out += "\"\"";
        } else if (a.find_first_of(" \t") != std::string::npos) {
            out += '"';
            out += a;
            out += '"';
        } else {
            out += a;
        }
    }
    return out;
}

std::expected<TermChild, std::string> spawn_terminal_hidden(std::string_view exe,
                                                            std::string_view ini) {
    const bool visible = show_windows_requested();
    const std::vector<std::string> args = {"/portable", "/config:" + std::string(ini)};
    platform::SpawnOptions o;
    o.window =
        visible ? platform::SpawnOptions::Window::Shown : platform::SpawnOptions::Window::Hidden;
    o.detached = true;
    auto proc = platform::spawn_process(exe, build_command_line(exe, args), args, o);
    if (!proc) return std::unexpected("CreateProcessW 错误码 " + std::to_string(proc.error().code));
    TermChild child{std::move(*proc)};
    if (visible) {
        platform::write_stderr_line(
            "[bridge] VARDLEN_MT5_SHOW 已设：终端窗口可见（对账模式——SW_HIDE 与收隐看门狗旁路）");
    } else {
        try {
            std::thread(hide_windows_watchdog, child.pid()).detach();
        } catch (const std::system_error&) {
            // No watchdog: the terminal runs on, still owned by the returned TermChild; only a
            // window it shows despite the hidden start stays visible.
        }
    }
    return child;
}

void hide_windows_watchdog(uint32_t pid) {
    auto proc = platform::open_process(pid);
    if (!proc) return;  // already gone
    platform::write_stderr_line("[bridge] 终端窗口看门狗就位 pid=" + std::to_string(pid));
    while (true) {
        const size_t hidden = platform::hide_visible_windows_of(pid);
        if (hidden > 0) {
            platform::write_stderr_line("[bridge] 终端 pid=" + std::to_string(pid) + " 窗口收隐 " +
                                        std::to_string(hidden) +
                                        " 个（SW_HIDE 兜底——首显未走 nCmdShow 或弹窗）");
        }
        if (!proc->valid() || proc->wait(std::chrono::milliseconds(500))) break;
    }
}

void kill_pid_tree(uint32_t pid) {
    if (pid == 0 || pid == platform::current_pid()) return;
#ifdef _WIN32
    run_taskkill(pid);
#else
    // The stand-in starts terminals as leaders of their own process group.
    platform::terminate_process_group(pid);
#endif
    // taskkill may be missing or (under Wine) unable to walk the tree: end natively whatever of
    // it still runs, children first.
    auto snap = platform::process_snapshot();
    if (snap) {
        const std::vector<uint32_t> below = descendants_of(pid, *snap);
        for (auto it = below.rbegin(); it != below.rend(); ++it) platform::terminate_pid(*it, 1);
    }
    platform::terminate_pid(pid, 1);
}

void kill_term_tree(TermChild& child) {
    child.process.terminate(1);
    kill_pid_tree(child.pid());
}

}  // namespace vg
