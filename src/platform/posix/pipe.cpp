// Named pipes in the stand-in (being written: every call fails with ENOSYS for now).
#include <cerrno>

#include "platform/platform.h"

namespace vg::platform {

struct PipeServer::Impl {};

Pipe::~Pipe() {}
Pipe::Pipe(Pipe&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
Pipe& Pipe::operator=(Pipe&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
}
bool Pipe::valid() const { return h_ >= 0; }
void Pipe::close() { h_ = -1; }
bool wait_named_pipe(std::string_view, uint32_t) { return false; }
std::expected<Pipe, OsError> open_pipe(std::string_view) { return std::unexpected(OsError{ENOSYS, {}}); }
std::expected<void, OsError> pipe_write(Pipe&, const void*, size_t, uint32_t) { return std::unexpected(OsError{ENOSYS, {}}); }
std::expected<size_t, OsError> pipe_read(Pipe&, void*, size_t, uint32_t) { return std::unexpected(OsError{ENOSYS, {}}); }
PipeServer::~PipeServer() = default;
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
std::expected<PipeServer, OsError> PipeServer::create(std::string_view) { return std::unexpected(OsError{ENOSYS, {}}); }
std::expected<Pipe, OsError> PipeServer::accept() { return std::unexpected(OsError{ENOSYS, {}}); }
void PipeServer::shutdown() {}

}  // namespace vg::platform
