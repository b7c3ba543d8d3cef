#include "main/http/elastic_threads.h"

#include <system_error>
#include <thread>

namespace vg {

std::shared_ptr<ElasticThreads> ElasticThreads::create(Options options) {
    return std::shared_ptr<ElasticThreads>(new ElasticThreads(options));
}

void ElasticThreads::serve() {
    {
        std::lock_guard lock(mu_);
        ++runners_;
    }
    ioc_.run();
    std::unique_lock lock(mu_);
    --runners_;
    done_ = true;
    park_cv_.notify_all();
    // Handlers posted after the io_context ran out of work would wait in it for ever, holding
    // whatever they hold (which may own this). Once every other runner is out, they run.
    park_cv_.wait(lock, [this] { return runners_ == 0; });
    lock.unlock();
    ioc_.restart();
    ioc_.poll();
}

bool ElasticThreads::enter_handler() {
    std::lock_guard lock(mu_);
    ++busy_;
    if (runners_ > busy_ + waiting_) return true;
    if (parked_ > unparks_) {
        ++unparks_;
        ++runners_;
        park_cv_.notify_one();
        return true;
    }
    // The waiting threads are back in the io_context within their short wait.
    if (runners_ > busy_) return true;
    try {
        if (options_.start_thread) {
            options_.start_thread([self = shared_from_this()] { run_extra(self); });
        } else {
            std::thread(&ElasticThreads::run_extra, shared_from_this()).detach();
        }
        ++runners_;
        ++started_;
        return true;
    } catch (const std::system_error&) {
        --busy_;
        return false;
    }
}

void ElasticThreads::leave_handler() {
    std::lock_guard lock(mu_);
    --busy_;
}

bool ElasticThreads::enter_wait() {
    std::lock_guard lock(mu_);
    if (runners_ <= busy_ + waiting_ + 1) return false;
    ++waiting_;
    return true;
}

void ElasticThreads::leave_wait() {
    std::lock_guard lock(mu_);
    --waiting_;
}

ElasticThreads::Counts ElasticThreads::counts() const {
    std::lock_guard lock(mu_);
    return Counts{runners_, busy_, waiting_, parked_, started_};
}

// Runs the io_context until it has stopped, or until it has had no work for `linger` while
// another runner is free.
void ElasticThreads::run_extra(std::shared_ptr<ElasticThreads> self) {
    boost::asio::io_context& ioc = self->ioc_;
    const auto park_after = self->options_.park_after;
    // A surplus runner parks only once it has been one for park_after: under a steady load of
    // concurrent handlers the count of free runners swings by one with every call, and parking
    // at once cost a park and a call back (two thread switches) per call. Meanwhile it waits
    // for work at most until then.
    bool surplus = false;
    std::chrono::steady_clock::time_point since;
    while (true) {
        const size_t ran = surplus ? ioc.run_one_for(park_after)
                                   : ioc.run_one_for(self->options_.linger);
        if (ioc.stopped()) break;
        std::unique_lock lock(self->mu_);
        const size_t free = self->runners_ - self->busy_ - self->waiting_;
        if (!surplus && ran == 0 && free > 1) {
            --self->runners_;
            return;
        }
        if (free <= self->options_.free_runners) {
            surplus = false;
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!surplus && park_after.count() > 0) {
            surplus = true;
            since = now;
            continue;
        }
        if (now - since < park_after) continue;
        surplus = false;
        if (!self->park(lock)) return;
    }
    std::lock_guard lock(self->mu_);
    --self->runners_;
    self->park_cv_.notify_all();  // serve() waits for the last runner before it drains
}

// Steps out of the io_context until enter_handler() calls this thread back (true: it is counted
// as a runner again) or `linger` passes (false: the thread ends).
bool ElasticThreads::park(std::unique_lock<std::mutex>& lock) {
    --runners_;
    ++parked_;
    park_cv_.notify_all();  // serve() may be waiting for the last runner
    park_cv_.wait_for(lock, options_.linger, [this] { return unparks_ > 0 || done_; });
    --parked_;
    if (unparks_ > 0) {
        --unparks_;
        if (!done_) return true;
        --runners_;
        park_cv_.notify_all();
    }
    return false;
}

}  // namespace vg
