#include "support/service_runner.h"

#include <memory>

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

ServiceRunner::ServiceRunner(std::vector<std::string> words, EnvOverrides env) {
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
