// The elastic thread set that runs the endpoint's io_context.
//
// The thread that calls serve() runs the io_context until it stops. A handler that may block (a
// POST handler waiting for a terminal) runs inline on the thread that picked up its request,
// between enter_handler() and leave_handler(); enter_handler() makes sure that another thread is
// free to run the io_context for everybody else, calling back a parked thread or else starting
// one (or reports that none can be had). When more than `free_runners` threads have been free
// for `park_after`, the surplus ones step out of the io_context and wait to be called back (asio
// wakes one of its waiting threads for every piece of work, and many waiting threads make each
// wake dearer); a thread beyond serve()'s ends after `linger` without work, or after `linger`
// parked.
//
// Ownership: create() hands out a shared_ptr; every started thread holds a share, so the
// io_context lives until serve() has returned and the last thread has ended.
//
// Thread safety: every member may be called from any thread; one mutex guards the counts.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vg {

class ElasticThreads : public std::enable_shared_from_this<ElasticThreads> {
  public:
    struct Options {
        // Threads kept running the io_context outside handlers: one polls while another takes
        // the next request without a thread being woken or started for it.
        size_t free_runners = 2;
        // An extra thread without work (or parked) for this long ends; a busy service keeps its
        // threads.
        std::chrono::milliseconds linger{5000};
        // A surplus runner parks once it has been one for this long (zero: at once).
        std::chrono::microseconds park_after{2000};
        // Starts one more thread running `body` (detached). Empty: std::thread. It may throw
        // std::system_error when no thread can be had; tests stage that here.
        std::function<void(std::function<void()> body)> start_thread;
    };

    static std::shared_ptr<ElasticThreads> create(Options options);
    static std::shared_ptr<ElasticThreads> create() { return create(Options{}); }
    ElasticThreads(const ElasticThreads&) = delete;
    ElasticThreads& operator=(const ElasticThreads&) = delete;

    boost::asio::io_context& io_context() { return ioc_; }

    // Runs the io_context on the calling thread until it has stopped or run out of work; then
    // parked threads end, and once no other thread runs it, handlers posted meanwhile are run
    // (none is left holding what it holds).
    void serve();

    // Around a handler that may block: keeps at least one runner free for everybody else. False
    // when no runner would be left free and no thread can be started: the caller must not run the
    // handler (it would hold the last runner, and accepting would wait on it) nor call
    // leave_handler.
    bool enter_handler();
    void leave_handler();

    // Around a short wait outside the io_context that is worth no wake-up and no thread (a
    // connection's next request, on the thread that answered the last one). True only when
    // another runner stays free; nothing is called back or started. A handler entering meanwhile
    // counts waiting threads as about to be free again: it is refused or given a new thread only
    // when no runner would be left even once they are back.
    bool enter_wait();
    void leave_wait();

    struct Counts {
        size_t runners = 0;  // threads running the io_context
        size_t busy = 0;     // of them, inside a handler
        size_t waiting = 0;  // of them, inside a wait (enter_wait)
        size_t parked = 0;   // extra threads out of the io_context, waiting to be needed
        size_t started = 0;  // extra threads started so far
    };
    Counts counts() const;  // tests

  private:
    explicit ElasticThreads(Options options) : options_(std::move(options)) {}
    static void run_extra(std::shared_ptr<ElasticThreads> self);
    bool park(std::unique_lock<std::mutex>& lock);

    // Declared first so that it goes last.
    boost::asio::io_context ioc_;
    const Options options_;

    mutable std::mutex mu_;
    std::condition_variable park_cv_;
    // Guarded by mu_:
    size_t runners_ = 0;
    size_t busy_ = 0;
    size_t waiting_ = 0;
    size_t parked_ = 0;
    size_t unparks_ = 0;  // parked threads called back (already counted in runners_)
    size_t started_ = 0;
    bool done_ = false;  // serve() has returned: parked threads end
};

}  // namespace vg
