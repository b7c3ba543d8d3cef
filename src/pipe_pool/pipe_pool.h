// PipePool: a session's pool of at most MAX_PIPES connections to one terminal.
//
// Callers share the pool (std::shared_ptr). checkout() lends one Mt5Client as a PipeLease; the
// lease gives it back when destroyed (a broken connection is discarded instead). Connections are
// added on demand; when adding one fails while others exist, no further attempt is made for
// GROW_BACKOFF and callers share the existing connections.
//
// Thread safety: all members may be called from any thread. One mutex guards the state; it is
// never held while a pipe is opened, handshaken or used.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeclient/client/mt5_client.h"

namespace vg {

class PipePool;

// One borrowed connection. Must not outlive its pool.
class PipeLease {
  public:
    PipeLease(PipeLease&& o) noexcept;
    PipeLease& operator=(PipeLease&&) = delete;
    PipeLease(const PipeLease&) = delete;
    ~PipeLease();

    Mt5Client& client() { return *client_; }
    Mt5Client* operator->() { return client_.get(); }

  private:
    friend class PipePool;
    PipeLease(PipePool* pool, std::unique_ptr<Mt5Client> c) : pool_(pool), client_(std::move(c)) {}
    PipePool* pool_;
    std::unique_ptr<Mt5Client> client_;
    bool background_ = false;
};

class PipePool {
  public:
    static constexpr uint32_t MAX_PIPES = 8;
    static constexpr std::chrono::seconds GROW_BACKOFF{60};

    // `client` has already performed its handshake on `name`.
    static std::shared_ptr<PipePool> from_client(std::string name, Mt5Client client);

    Mt5Result<PipeLease> checkout();
    // A lease drain() does not wait for: for a reader that stops on its own once the terminal
    // is gone or its owner has ended (event polling), so that ending a session never waits for
    // it to time out on a terminal that hangs.
    Mt5Result<PipeLease> checkout_background();
    // Waits until every connection but the background leases is idle or `timeout` has passed.
    void drain(std::chrono::milliseconds timeout);
    int32_t build() const { return build_.load(std::memory_order_relaxed); }
    const std::string& name() const { return name_; }

    // Test hooks: the back-off length and the clock can be shortened by tests.
    void set_backoff_for_tests(std::chrono::milliseconds d) { backoff_ = d; }
    // Calls that failed at the terminal (counted by the router; for metrics).
    void count_error() { errors_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }

    // Counters: connections in existence / idle / callers waiting in checkout().
    uint32_t open_count();
    size_t idle_count();
    size_t waiting_count();

    explicit PipePool(std::string name);  // use from_client

  private:
    friend class PipeLease;
    void give_back(std::unique_ptr<Mt5Client> c, bool background);

    const std::string name_;
    std::atomic<int32_t> build_{0};
    std::atomic<uint64_t> errors_{0};
    std::chrono::milliseconds backoff_{GROW_BACKOFF};

    std::mutex mu_;
    std::condition_variable available_;
    // Guarded by mu_:
    std::vector<std::unique_ptr<Mt5Client>> idle_;  // a stack: the last pushed is lent first
    std::optional<std::chrono::steady_clock::time_point> last_failure_;
    uint32_t open_ = 0;
    uint32_t background_ = 0;  // connections lent by checkout_background
    size_t waiting_ = 0;
};

}  // namespace vg
