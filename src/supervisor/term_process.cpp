// Starting a terminal hidden, keeping its windows hidden, and taking its process tree down.
#include "supervisor/term_process.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "pipeclient/protocol/naming.h"
#include "platform/platform.h"

namespace vg {

namespace {

constexpr std::chrono::milliseconds kWatchInterval{500};

// VARDLEN_MT5_SHOW, read on every start so an operator can change it while the service runs:
// windows stay visible when it is "1" or "true" (trimmed, ASCII case ignored).
bool show_windows_requested() {
    auto v = platform::get_env("VARDLEN_MT5_SHOW");
    if (!v) return false;
    const std::string t = platform::to_lower_ascii(platform::trim_unicode_space(*v));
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

// Ends the listed process through a handle, and only when the handle's process was created when
// the listing says: between the listing and the open its id may have passed to another process.
void end_listed(const platform::ProcessEntry& e) {
    auto proc = platform::open_process(e.pid);
    if (!proc || !e.created || proc->creation_time() != e.created) return;
    proc->terminate(1);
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
    // A terminal whose pipe cannot exist here (the stand-in's socket path limit) is not started:
    // its launch would only wait out its time and then blame the login.
    if (auto usable = platform::check_pipe_path(compute_pipe_name(exe)); !usable) {
        return std::unexpected(platform::os_error_text(usable.error()));
    }
    const bool visible = show_windows_requested();
    const std::vector<std::string> args = {"/portable", "/config:" + std::string(ini)};
    platform::SpawnOptions o;
    o.window =
        visible ? platform::SpawnOptions::Window::Shown : platform::SpawnOptions::Window::Hidden;
    o.detached = true;
    auto proc = platform::spawn_process(exe, build_command_line(exe, args), args, o);
    if (!proc) return std::unexpected(say<msg::create_process_failed>(proc.error().code));
    TermChild child{std::move(*proc)};
    if (visible) {
        platform::write_stderr_line(say<msg::terminal_shown>());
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
    platform::write_stderr_line(say<msg::window_watchdog_on>(pid));
    watch_windows(pid, [&](std::chrono::milliseconds t) { return proc->wait_checked(t); });
}

void watch_windows(uint32_t pid, const WaitForEnd& wait_for_end) {
    while (true) {
        const size_t hidden = platform::hide_visible_windows_of(pid);
        if (hidden > 0) {
            platform::write_stderr_line(say<msg::windows_hidden>(pid, hidden));
        }
        // A wait that failed returned at once and would fail again at once: the watch ends there
        // rather than turning into a loop without pause.
        const auto ended = wait_for_end(kWatchInterval);
        if (!ended || ended->has_value()) return;
    }
}

std::vector<platform::ProcessEntry> descendants_of(
    uint32_t root, platform::ProcessTime root_created,
    const std::vector<platform::ProcessEntry>& snap) {
    // A process of the tree, and when a later process took its id after it ended: a process
    // naming that id as its parent and created after the taker is the taker's.
    struct Node {
        platform::ProcessTime created;
        std::optional<platform::ProcessTime> id_taken_at;
    };
    std::map<uint32_t, Node> tree;
    Node top{root_created, std::nullopt};
    for (const auto& e : snap) {
        if (e.pid != root || e.created == root_created) continue;
        if (!e.created) return {};  // the id's holder cannot be told from the root
        top.id_taken_at = e.created;
    }
    tree.emplace(root, top);

    const uint32_t self = platform::current_pid();
    std::vector<platform::ProcessEntry> order;
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& e : snap) {
            if (e.pid == 0 || e.pid == self || e.pid == e.parent_pid || !e.created) continue;
            if (tree.count(e.pid)) continue;
            auto parent = tree.find(e.parent_pid);
            if (parent == tree.end()) continue;
            const Node& p = parent->second;
            if (*e.created < p.created) continue;  // older than the parent it names
            if (p.id_taken_at && *e.created >= *p.id_taken_at) continue;
            tree.emplace(e.pid, Node{*e.created, std::nullopt});
            order.push_back(e);
            grew = true;
        }
    }
    return order;
}

void kill_process_tree(platform::Process& root) {
    const uint32_t pid = root.pid();
    if (!root.valid() || pid == 0 || pid == platform::current_pid()) return;
    const std::optional<platform::ProcessTime> created = root.creation_time();
#ifdef _WIN32
    root.terminate(1);
    // The held handle keeps the id from passing to another process, so /PID names the root.
    run_taskkill(pid);
#else
    // The stand-in starts terminals as leaders of their own process group; the group goes first,
    // while the root still holds its id.
    platform::terminate_process_group(root);
    root.terminate(1);
#endif
    // taskkill may be missing or (under Wine) unable to walk the tree: end whatever of it still
    // runs, children first.
    if (created) end_tree_below(pid, *created);
}

void end_tree_below(uint32_t root, platform::ProcessTime root_created) {
    auto snap = platform::process_snapshot();
    if (!snap) return;
    const std::vector<platform::ProcessEntry> below = descendants_of(root, root_created, *snap);
    for (auto it = below.rbegin(); it != below.rend(); ++it) end_listed(*it);
}

bool kill_pid_tree(uint32_t pid, std::string_view image_path) {
    if (pid == 0 || pid == platform::current_pid()) return false;
    auto proc = platform::open_process(pid);
    if (!proc || proc->image_path() != image_path) return false;
    kill_process_tree(*proc);
    return true;
}

void kill_term_tree(TermChild& child) { kill_process_tree(child.process); }

}  // namespace vg
