// Runs the service executable (vg::test::service_exe()) as a child process for end-to-end tests:
// standard error and standard output go to files in a private temporary directory, the exit code
// can be awaited, and the process is always killed when the runner dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/testutil.h"

namespace vg::test {

// Variables to set (value) or remove (nullopt) for the child, on top of the test's environment.
using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

class ServiceRunner {
  public:
    // Starts the service with `words` after the program name. Check started().
    explicit ServiceRunner(std::vector<std::string> words, EnvOverrides env = {});
    ~ServiceRunner();
    ServiceRunner(const ServiceRunner&) = delete;
    ServiceRunner& operator=(const ServiceRunner&) = delete;

    bool started() const { return started_; }
    // Polls standard error until the banner appears. False when the process ends first or the
    // time runs out.
    bool wait_for_banner(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The exit code once the process has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool running();
    void kill();
    // Sends the signal "INT" or "TERM" to the service's process: natively kill(); under Wine to
    // the Unix process that runs the Windows one (found by its command line, through /bin/sh),
    // where SIGINT arrives as CTRL_C_EVENT. True when exactly that process was signalled.
    bool send_signal(std::string_view name);
    // The process id (the Windows one under Wine).
    uint32_t pid() const { return process_.pid(); }

    std::string stderr_text() const;
    std::vector<std::string> stderr_lines() const;  // without line breaks ("\r" dropped too)
    std::string stdout_text() const;
    // A scratch directory of this runner (removed with it).
    const TempDir& dir() const { return dir_; }

  private:
    TempDir dir_;
    std::vector<std::string> words_;
    platform::Process process_;
    bool started_ = false;
    std::optional<int> exit_code_;
};

// A service on a free port with a template and a term_root inside a fresh temporary directory
// (both without white space), its banner awaited.
class LiveService {
  public:
    explicit LiveService(EnvOverrides env = {});
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    const std::string& term_root() const { return term_root_; }
    const std::string& template_dir() const { return template_dir_; }
    ServiceRunner& runner() { return *runner_; }

  private:
    TempDir roots_;
    uint16_t port_ = 0;
    std::string template_dir_, term_root_;
    std::unique_ptr<ServiceRunner> runner_;
    bool ready_ = false;
};

// The Windows command line for `exe` and `args` (quoted so that the C runtime splits it back).
std::string windows_command_line(const std::string& exe, const std::vector<std::string>& args);

}  // namespace vg::test
