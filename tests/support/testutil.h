// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vg::test {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object dies. Its path contains no white space.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() joined with `name` by the platform's separator.
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

// A build-time path (a Linux path) in the form the running target uses: unchanged natively,
// "Z:\..." under Wine.
std::string host_path(std::string_view linux_path);

// The simulator (terminal64.exe) and service executables of this build, as host paths.
std::string sim_exe();
std::string service_exe();
// The read-only shared folder (JSON test suite) as a host path.
std::string shared_dir();

// Polls `cond` every few milliseconds until it holds or `timeout` passes. Returns cond's last
// value. Tests use it instead of sleeping.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A process-unique suffix for names of pipes, directories and the like.
std::string unique_name(std::string_view prefix);

}  // namespace vg::test
