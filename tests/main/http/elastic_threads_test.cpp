// The endpoint's elastic thread set on its own: work posted to its io_context, handlers that
// block, and the threads it starts, parks and calls back. Meant for the ThreadSanitizer build too.

#include "main/http/elastic_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace vg {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// True once `pred` holds, polling for at most `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The default options with another linger.
ElasticThreads::Options with_linger(std::chrono::milliseconds linger) {
    ElasticThreads::Options o;
    o.linger = linger;
    return o;
}

// A gate handlers wait at until it is opened.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// serve() on a thread of its own, kept from running out of work until stop().
class Served {
  public:
    explicit Served(ElasticThreads::Options options = {})
        : threads_(ElasticThreads::create(options)),
          guard_(asio::make_work_guard(threads_->io_context())),
          server_([this] { threads_->serve(); }) {}
    ~Served() { stop(); }
    void stop() {
        if (!server_.joinable()) return;
        guard_.reset();
        threads_->io_context().stop();
        server_.join();
    }
    ElasticThreads& threads() { return *threads_; }
    // Posts a handler that blocks at `gate` between enter_handler and leave_handler.
    void post_blocking(Gate& gate, std::atomic<int>& entered) {
        asio::post(threads_->io_context(), [this, &gate, &entered] {
            EXPECT_TRUE(threads_->enter_handler());
            ++entered;
            gate.wait();
            threads_->leave_handler();
        });
    }

  private:
    std::shared_ptr<ElasticThreads> threads_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread server_;
};

TEST(ElasticThreads, ServeRunsPostedWorkUntilTheContextStops) {
    auto threads = ElasticThreads::create();
    std::atomic<int> ran{0};
    asio::post(threads->io_context(), [&] { ++ran; });
    asio::post(threads->io_context(), [&] {
        ++ran;
        threads->io_context().stop();
    });
    threads->serve();
    EXPECT_EQ(ran, 2);
    const auto c = threads->counts();
    EXPECT_EQ(c.runners, 0u);
    EXPECT_EQ(c.busy, 0u);
    EXPECT_EQ(c.started, 0u);
}

TEST(ElasticThreads, ABlockedHandlerLeavesAThreadForOtherWork) {
    Served s;
    Gate gate;
    std::atomic<int> entered{0};
    s.post_blocking(gate, entered);
    ASSERT_TRUE(eventually([&] { return entered == 1; }));

    std::atomic<bool> other{false};
    asio::post(s.threads().io_context(), [&] { other = true; });
    EXPECT_TRUE(eventually([&] { return other.load(); }));
    auto c = s.threads().counts();
    EXPECT_EQ(c.busy, 1u);
    EXPECT_EQ(c.runners, 2u);
    EXPECT_EQ(c.started, 1u);

    gate.open();
    EXPECT_TRUE(eventually([&] { return s.threads().counts().busy == 0; }));
    s.stop();
    EXPECT_TRUE(eventually([&] { return s.threads().counts().runners == 0; }));
}

TEST(ElasticThreads, AnIdleExtraThreadEndsAfterItsLinger) {
    Served s(with_linger(200ms));
    Gate gate;
    std::atomic<int> entered{0};
    s.post_blocking(gate, entered);
    ASSERT_TRUE(eventually([&] { return entered == 1; }));
    EXPECT_EQ(s.threads().counts().runners, 2u);
    gate.open();
    // The handler's thread and the extra one are both free: one of them ends.
    EXPECT_TRUE(eventually([&] { return s.threads().counts().runners == 1; }));
    EXPECT_EQ(s.threads().counts().started, 1u);
}

TEST(ElasticThreads, SurplusThreadsParkAndAreCalledBackBeforeNewOnesStart) {
    Served s(with_linger(60s));
    Gate first;
    std::atomic<int> entered{0};
    for (int i = 0; i < 4; ++i) {
        s.post_blocking(first, entered);
        ASSERT_TRUE(eventually([&] { return entered == i + 1; })) << i;
    }
    auto c = s.threads().counts();
    EXPECT_EQ(c.busy, 4u);
    EXPECT_EQ(c.runners, 5u);
    EXPECT_EQ(c.started, 4u);

    // Four handlers end at once: five threads free, of which the surplus park.
    first.open();
    ASSERT_TRUE(eventually([&] {
        c = s.threads().counts();
        return c.busy == 0 && c.parked >= 1 && c.runners <= 2 + 1;
    }));
    const size_t parked = c.parked;

    // Two new handlers: the free runners take the first, a parked thread is called back for the
    // second; nothing new is started.
    Gate second;
    entered = 0;
    s.post_blocking(second, entered);
    s.post_blocking(second, entered);
    ASSERT_TRUE(eventually([&] { return entered == 2; }));
    c = s.threads().counts();
    EXPECT_EQ(c.started, 4u);
    EXPECT_EQ(c.busy, 2u);
    EXPECT_LE(c.parked, parked);
    second.open();
}

// A wait enters only while another runner stays free, and never calls one back or starts one;
// a handler entering meanwhile counts the waiting threads as about to be back.
TEST(ElasticThreads, AWaitTakesOnlyAThreadThatIsFreeAnyway) {
    ElasticThreads::Options options;
    options.linger = 1h;      // the runners started below stay for the test
    options.park_after = 1h;  // and none of them parks
    Served s(options);
    // Alone, the serving thread may not wait: nobody would be left to run the io_context.
    std::atomic<int> alone{-1};
    asio::post(s.threads().io_context(), [&] {
        const bool entered = s.threads().enter_wait();
        if (entered) s.threads().leave_wait();
        alone = entered ? 1 : 0;
    });
    ASSERT_TRUE(eventually([&] { return alone >= 0; }));
    EXPECT_EQ(alone, 0);
    EXPECT_EQ(s.threads().counts().started, 0u);

    // Two blocking handlers start two runners; once they are done, three runners are free.
    Gate gate;
    std::atomic<int> entered{0};
    s.post_blocking(gate, entered);
    s.post_blocking(gate, entered);
    ASSERT_TRUE(eventually([&] { return entered == 2; }));
    gate.open();
    ASSERT_TRUE(eventually([&] { return s.threads().counts().busy == 0; }));
    ASSERT_EQ(s.threads().counts().runners, 3u);

    std::atomic<int> waits{-1};
    std::atomic<bool> handler{false};
    asio::post(s.threads().io_context(), [&] {
        int n = 0;
        while (n < 5 && s.threads().enter_wait()) ++n;
        waits = n;
        EXPECT_EQ(s.threads().counts().waiting, static_cast<size_t>(n));
        handler = s.threads().enter_handler();
        if (handler) s.threads().leave_handler();
        for (int i = 0; i < n; ++i) s.threads().leave_wait();
    });
    ASSERT_TRUE(eventually([&] { return waits >= 0; }));
    EXPECT_EQ(waits, 2) << "one of three runners stays free";
    ASSERT_TRUE(eventually([&] { return s.threads().counts().waiting == 0; }));
    EXPECT_TRUE(handler.load());
    const auto c = s.threads().counts();
    EXPECT_EQ(c.busy, 0u);
    EXPECT_EQ(c.started, 2u) << "neither the waits nor the handler started a thread";
    EXPECT_EQ(c.runners, 3u);
}

TEST(ElasticThreads, NoThreadToSpareIsReportedAndNotCountedAsBusy) {
    ElasticThreads::Options options;
    options.start_thread = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    Served s(options);
    std::atomic<int> answer{-1};
    asio::post(s.threads().io_context(), [&] {
        const bool entered = s.threads().enter_handler();
        if (entered) s.threads().leave_handler();
        answer = entered ? 1 : 0;
    });
    ASSERT_TRUE(eventually([&] { return answer >= 0; }));
    EXPECT_EQ(answer, 0);
    const auto c = s.threads().counts();
    EXPECT_EQ(c.busy, 0u);
    EXPECT_EQ(c.runners, 1u);
    EXPECT_EQ(c.started, 0u);
}

}  // namespace
}  // namespace vg
