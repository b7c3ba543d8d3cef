// Processes in the stand-in (being written: every call fails with ENOSYS for now).
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace vg::platform {

struct Process::Impl {};

Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
bool Process::valid() const { return false; }
uint32_t Process::pid() const { return 0; }
std::optional<int> Process::wait(std::optional<std::chrono::milliseconds>) { return -1; }
void Process::terminate(uint32_t) {}
void Process::close() { impl_.reset(); }
std::expected<std::vector<ProcessEntry>, OsError> process_snapshot() { return std::unexpected(OsError{ENOSYS, {}}); }
std::optional<std::string> process_image_path(uint32_t) { return std::nullopt; }
std::expected<Process, OsError> spawn_process(std::string_view, std::string_view, const std::vector<std::string>&, const SpawnOptions&) { return std::unexpected(OsError{ENOSYS, {}}); }
std::expected<Process, OsError> open_process(uint32_t) { return std::unexpected(OsError{ENOSYS, {}}); }
bool terminate_pid(uint32_t, uint32_t) { return false; }
uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }
std::string current_exe_path() { return {}; }

}  // namespace vg::platform
