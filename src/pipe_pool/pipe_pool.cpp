#include "pipe_pool/pipe_pool.h"

#include <string>

#include "core/messages.h"
#include "platform/platform.h"

namespace vg {

PipeLease::PipeLease(PipeLease&& o) noexcept
    : pool_(o.pool_), client_(std::move(o.client_)), background_(o.background_) {}

PipeLease::~PipeLease() {
    if (client_) pool_->give_back(std::move(client_), background_);
}

PipePool::PipePool(std::string name) : name_(std::move(name)) {}

std::shared_ptr<PipePool> PipePool::from_client(std::string name, Mt5Client client) {
    auto pool = std::make_shared<PipePool>(std::move(name));
    pool->build_.store(client.build(), std::memory_order_relaxed);
    pool->idle_.push_back(std::make_unique<Mt5Client>(std::move(client)));
    pool->open_ = 1;
    return pool;
}

Mt5Result<PipeLease> PipePool::checkout() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (!idle_.empty()) {
            std::unique_ptr<Mt5Client> c = std::move(idle_.back());
            idle_.pop_back();
            return PipeLease(this, std::move(c));
        }

        // A connection may be added below MAX_PIPES unless a failed attempt is younger than the
        // back-off. The back-off only makes callers share the connections that exist: with none
        // left (all discarded as broken) an attempt is made at once, and its error goes back to
        // the caller instead of leaving it waiting for a give-back that cannot come.
        const auto now = std::chrono::steady_clock::now();
        const bool backing_off = last_failure_ && now < *last_failure_ + backoff_;
        if (open_ < MAX_PIPES && (!backing_off || open_ == 0)) {
            ++open_;
            lock.unlock();
            auto client = std::make_unique<Mt5Client>();
            auto ready = client->initialize(name_);
            if (ready) {
                lock.lock();
                build_.store(client->build(), std::memory_order_relaxed);
                return PipeLease(this, std::move(client));
            }
            client.reset();  // closes a pipe the attempt may have opened, outside the lock
            lock.lock();
            --open_;
            available_.notify_all();
            if (open_ == 0) return std::unexpected(std::move(ready.error()));
            // Callers that arrived together may all have tried to add a connection; the
            // operator hears of the back-off once, from the first failure that starts it.
            const auto failed_at = std::chrono::steady_clock::now();
            const bool announced = last_failure_ && failed_at < *last_failure_ + backoff_;
            last_failure_ = failed_at;
            if (!announced) {
                lock.unlock();
                platform::write_stderr_line(say<msg::pipe_grow_failed>(GROW_BACKOFF.count(),
                                                                       ready.error().display()));
                lock.lock();
            }
            continue;  // a connection given back meanwhile is taken at once
        }

        // Wait for a give-back, or for open_ to fall (a discarded connection); during the
        // back-off also for its end, when a connection may be added again.
        ++waiting_;
        if (backing_off && open_ < MAX_PIPES) {
            available_.wait_until(lock, *last_failure_ + backoff_);
        } else {
            available_.wait(lock);
        }
        --waiting_;
    }
}

Mt5Result<PipeLease> PipePool::checkout_background() {
    auto lease = checkout();
    if (lease) {
        std::lock_guard<std::mutex> lock(mu_);
        lease->background_ = true;
        ++background_;
    }
    available_.notify_all();  // a drain may be waiting for this connection
    return lease;
}

void PipePool::give_back(std::unique_ptr<Mt5Client> c, bool background) {
    std::unique_ptr<Mt5Client> discarded;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (background) --background_;
        if (c->pipe_broken()) {
            --open_;
            discarded = std::move(c);
        } else {
            idle_.push_back(std::move(c));
        }
    }
    available_.notify_all();
    discarded.reset();  // closes its pipe outside the lock
}

void PipePool::drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    available_.wait_for(lock, timeout, [this] { return idle_.size() + background_ >= open_; });
}

uint32_t PipePool::open_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return open_;
}

size_t PipePool::idle_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
}

size_t PipePool::waiting_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
}

}  // namespace vg
