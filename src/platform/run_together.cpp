#include "platform/run_together.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vg {

namespace {

// The state is never destroyed: helpers may still be waiting on it during exit.
struct Helpers {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    size_t threads = 0;
};

Helpers& helpers() {
    static Helpers* h = new Helpers;
    return *h;
}

// With h.mu held by `lock`: runs the oldest waiting task (the mutex free meanwhile); false when
// none waits.
bool run_next(Helpers& h, std::unique_lock<std::mutex>& lock) {
    if (h.tasks.empty()) return false;
    std::function<void()> task = std::move(h.tasks.front());
    h.tasks.pop_front();
    lock.unlock();
    task();
    lock.lock();
    return true;
}

void helper_loop(Helpers& h) {
    std::unique_lock lock(h.mu);
    while (true) {
        h.cv.wait(lock, [&] { return !h.tasks.empty(); });
        run_next(h, lock);
    }
}

}  // namespace

// A count under the helpers' mutex rather than std::latch: the Windows build's libstdc++ waits
// on atomics through a fallback that was seen to miss a wake-up under Wine.
void run_together(size_t n, const std::function<void()>& work) {
    if (n == 0) return;
    if (n == 1) return work();
    Helpers& h = helpers();
    size_t left = n - 1;  // runs on helpers not yet returned; guarded by h.mu
    std::condition_variable all_back;
    {
        std::lock_guard lock(h.mu);
        for (size_t i = 1; i < n; ++i) {
            h.tasks.emplace_back([&] {
                work();
                std::lock_guard done(h.mu);
                if (--left == 0) all_back.notify_all();
            });
        }
        while (h.threads < n - 1) {
            try {
                std::thread([&h] { helper_loop(h); }).detach();
            } catch (const std::system_error&) {
                break;  // fewer helpers: this thread takes their part below
            }
            ++h.threads;
        }
    }
    if (n == 2) h.cv.notify_one();
    else h.cv.notify_all();
    work();
    // Runs whatever no helper has taken yet, then waits for those that have.
    std::unique_lock lock(h.mu);
    while (run_next(h, lock)) {
    }
    all_back.wait(lock, [&] { return left == 0; });
}

}  // namespace vg
