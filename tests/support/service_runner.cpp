#include "support/service_runner.h"

#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include "support/http_client.h"

namespace vg::test {

namespace {

// One argument as the C runtime's parser reads it back: quoted when it holds white space or a
// quote or is empty; backslashes before a quote doubled.
void append_quoted(std::string& out, const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        out += arg;
        return;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
}

}  // namespace

std::string windows_command_line(const std::string& exe, const std::vector<std::string>& args) {
    std::string line;
    append_quoted(line, exe);
    for (const std::string& a : args) {
        line += ' ';
        append_quoted(line, a);
    }
    return line;
}

ServiceRunner::ServiceRunner(std::vector<std::string> words, EnvOverrides env) : words_(words) {
    platform::SpawnOptions opts;
    opts.env = std::move(env);
    opts.stdin_path = "";
    opts.stdout_path = dir_ / "stdout.txt";
    opts.stderr_path = dir_ / "stderr.txt";
    const std::string exe = service_exe();
    auto p = platform::spawn_process(exe, windows_command_line(exe, words), words, opts);
    if (p) {
        process_ = std::move(*p);
        started_ = true;
    }
}

ServiceRunner::~ServiceRunner() { kill(); }

bool ServiceRunner::running() {
    if (!started_ || exit_code_) return false;
    exit_code_ = process_.wait(std::chrono::milliseconds(0));
    return !exit_code_;
}

void ServiceRunner::kill() {
    if (!running()) return;
    process_.terminate(1);
    exit_code_ = process_.wait(std::chrono::seconds(30));
}

bool ServiceRunner::send_signal(std::string_view name) {
    if (!running()) return false;
#ifdef _WIN32
    // Under Wine every Windows process is a Unix process whose command line is the Windows one:
    // the service's holds its words in a row, which nothing else does (a terminal's names
    // term_root, never the port and template before it). The words go through a file so that
    // the searching commands' own command lines do not hold them.
    std::string mark;
    for (const std::string& w : words_) mark += (mark.empty() ? "" : " ") + w;
    const std::string mark_file = dir_ / "signal-mark.txt";
    const std::string done_file = dir_ / "signal-done.txt";
    (void)platform::remove_file(done_file);
    if (!platform::write_file(mark_file, mark)) return false;
    using UnixName = char*(__cdecl*)(const wchar_t*);
    auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_name == nullptr) return false;  // not Wine
    auto to_unix = [&](const std::string& path) {
        const std::u16string wide = platform::utf8_to_utf16(path);
        char* u = unix_name(reinterpret_cast<const wchar_t*>(wide.c_str()));
        std::string out = u != nullptr ? u : "";
        if (u != nullptr) HeapFree(GetProcessHeap(), 0, u);
        return out;
    };
    // A Unix program started from Wine cannot be waited for: it reports the number of processes
    // it signalled in a file once done.
    const std::string script =
        "n=0; for d in /proc/[0-9]*; do if tr '\\000' ' ' <$d/cmdline 2>/dev/null | grep -qF -f $2; "
        "then kill -$1 ${d#/proc/} && n=$((n+1)); fi; done; echo $n >$3.tmp && mv $3.tmp $3";
    const std::string line = "/bin/sh -c \"" + script + "\" sh " + std::string(name) + " " +
                             to_unix(mark_file) + " " + to_unix(done_file);
    platform::SpawnOptions opts;
    opts.stdin_path = "";
    auto sh = platform::spawn_process("Z:\\bin\\sh", line, {}, opts);
    if (!sh) return false;
    std::string done;
    wait_until(
        [&] {
            done = platform::read_file(done_file).value_or("");
            return !done.empty();
        },
        std::chrono::seconds(60));
    return done == "1\n";
#else
    const int sig = name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : 0;
    return sig != 0 && ::kill(static_cast<pid_t>(process_.pid()), sig) == 0;
#endif
}

bool ServiceRunner::wait_for_banner(std::chrono::milliseconds timeout) {
    bool seen = false;
    wait_until(
        [&] {
            seen = stderr_text().find("supervisor listening on http://") != std::string::npos;
            return seen || !running();
        },
        timeout);
    // The banner may have been written just before an exit.
    return seen || stderr_text().find("supervisor listening on http://") != std::string::npos;
}

std::optional<int> ServiceRunner::wait_exit(std::chrono::milliseconds timeout) {
    if (!started_) return std::nullopt;
    if (!exit_code_) exit_code_ = process_.wait(timeout);
    return exit_code_;
}

std::string ServiceRunner::stderr_text() const {
    return platform::read_file(dir_ / "stderr.txt").value_or("");
}

std::string ServiceRunner::stdout_text() const {
    return platform::read_file(dir_ / "stdout.txt").value_or("");
}

std::vector<std::string> ServiceRunner::stderr_lines() const {
    std::vector<std::string> lines;
    std::string text = stderr_text();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

LiveService::LiveService(EnvOverrides env) {
    template_dir_ = roots_ / "template";
    term_root_ = roots_ / "terms";
    (void)platform::create_dirs(template_dir_);
    (void)platform::create_dirs(term_root_);
    // A free port can be taken by someone else before the service binds it: try a few.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
        port_ = free_port();
        runner_ = std::make_unique<ServiceRunner>(
            std::vector<std::string>{std::to_string(port_), template_dir_, term_root_}, env);
        ready_ = runner_->started() && runner_->wait_for_banner();
    }
}

}  // namespace vg::test
