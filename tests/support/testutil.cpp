#include "support/testutil.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/platform.h"

namespace vg::test {

std::string unique_name(std::string_view prefix) {
    static std::atomic<uint32_t> counter{0};
    static const uint32_t salt = std::random_device{}();
    return std::string(prefix) + "-" + std::to_string(platform::current_pid()) + "-" +
           std::to_string(salt % 100000) + "-" + std::to_string(counter++);
}

TempDir::TempDir() {
    auto base = platform::from_fs_path(std::filesystem::temp_directory_path());
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    path_ = platform::path_join(base, unique_name("vgtest"));
    (void)platform::create_dirs(path_);
}

TempDir::~TempDir() { (void)platform::remove_all(path_); }

std::string TempDir::operator/(std::string_view name) const { return platform::path_join(path_, name); }

std::string host_path(std::string_view linux_path) {
#ifdef _WIN32
    std::string p = "Z:";
    for (char c : linux_path) p += (c == '/') ? '\\' : c;
    return p;
#else
    return std::string(linux_path);
#endif
}

std::string sim_exe() { return host_path(VG_SIM_EXE); }
std::string service_exe() { return host_path(VG_SERVICE_EXE); }
std::string shared_dir() { return host_path(VG_SHARED_DIR); }

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace vg::test
