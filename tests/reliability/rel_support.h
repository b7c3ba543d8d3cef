// Helpers of the reliability tests: JSON-RPC calls with their answers parsed, attaching a
// simulator, and the resources of a running process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/platform.h"
#include "support/service_runner.h"

namespace vg::test {

// One parsed answer: the HTTP status and the JSON body (null when the body is not JSON).
struct RpcAnswer {
    int status = 0;
    json::Value body;
    std::string text;

    bool ok() const { return status == 200 && body.find("result") != nullptr; }
    const json::Value& result() const;
    // The error's code, 0 without one.
    int64_t error_code() const;
    std::string error_message() const;
    // data.mt5_desc of a terminal failure, "" without one.
    std::string mt5_desc() const;
};

std::string rpc_body(std::string_view method, const json::Value& params = json::Object{},
                     const json::Value& id = json::Value(1));

// POST of one call on a fresh connection; nullopt when no answer came within `timeout`.
std::optional<RpcAnswer> call(uint16_t port, std::string_view target, std::string_view method,
                              const json::Value& params = json::Object{},
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// bridge.attach of the terminal at `exe` (the session "default"). True on success.
bool attach(uint16_t port, std::string_view exe);

// Sends bridge.quit to the service on `port` when it dies, so that the terminals the service
// launched end with the test (the runner's kill would leave them running).
class QuitOnExit {
  public:
    explicit QuitOnExit(uint16_t port) : port_(port) {}
    ~QuitOnExit();
    QuitOnExit(const QuitOnExit&) = delete;
    QuitOnExit& operator=(const QuitOnExit&) = delete;

  private:
    uint16_t port_;
};

// What a process holds, read from Linux's /proc (also from under Wine, through the Z: drive,
// for the Linux process that runs a Windows program).
struct ProcessResources {
    uint64_t threads = 0;
    uint64_t rss_kib = 0;
    uint64_t descriptors = 0;
};
// The Linux process id of the service `runner` started: its own id natively; under Wine the
// process whose command line holds `marker` (a text only that service's command line has).
std::optional<uint32_t> linux_pid_of_service(const ServiceRunner& runner, std::string_view marker);
std::optional<ProcessResources> process_resources(uint32_t linux_pid);

// A measured figure, printed in a form the README's figures are taken from.
void report_figure(std::string_view name, std::string_view value);

// Whether this is the Windows build (running under Wine).
constexpr bool kWindowsBuild =
#ifdef _WIN32
    true;
#else
    false;
#endif

}  // namespace vg::test
