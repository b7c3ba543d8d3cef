// The pipe pool against a fake terminal: growth, the limit, back-off, broken connections and
// draining. Also run under ThreadSanitizer.
#include "pipe_pool/pipe_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "pipeclient/client/encoders.h"
#include "support/fake_terminal.h"
#include "support/testutil.h"

namespace vg {
namespace {

using test::FakeReply;
using test::FakeTerminal;
using test::wait_until;

constexpr uint32_t kBreak = 999;  // a command the fake answers by closing the connection

// A fake terminal whose handshake answers 4400 + the connection's number as the build, and a
// pool born from a first client on it.
class PoolTest : public ::testing::Test {
  protected:
    PoolTest()
        : term_(
              [](uint32_t cmd, std::string_view) {
                  if (cmd == kBreak) return FakeReply::close();
                  return FakeReply("ok");
              },
              {}) {}

    void SetUp() override {
        ASSERT_TRUE(term_.ok());
        Mt5Client first;
        auto r = first.initialize(term_.path());
        ASSERT_TRUE(r) << r.error().display();
        pool_ = PipePool::from_client(term_.path(), std::move(first));
    }

    // A lease held in an optional, so that tests can give it back early with reset().
    std::optional<PipeLease> checkout() {
        auto r = pool_->checkout();
        if (!r) {
            ADD_FAILURE() << "checkout: " << r.error().display();
            return std::nullopt;
        }
        return std::optional<PipeLease>(std::move(*r));
    }

    // Runs a checkout on another thread; the lease (or error) arrives in the future.
    std::future<Mt5Result<PipeLease>> checkout_async() {
        return std::async(std::launch::async, [this] { return pool_->checkout(); });
    }

    static bool ready(std::future<Mt5Result<PipeLease>>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    FakeTerminal term_;
    std::shared_ptr<PipePool> pool_;
};

TEST_F(PoolTest, SecondCallerOpensASecondPipeAndTheLastReturnedIsLentFirst) {
    auto a = checkout();
    ASSERT_TRUE(a);
    EXPECT_EQ(term_.connections(), 1u);
    auto b = checkout();
    ASSERT_TRUE(b);
    EXPECT_EQ(term_.connections(), 2u);
    EXPECT_EQ(pool_->open_count(), 2u);
    EXPECT_NE(&a->client(), &b->client());
    ASSERT_TRUE(b->client().send(1, ""));

    Mt5Client* returned_last = &b->client();
    a.reset();
    b.reset();
    EXPECT_EQ(pool_->idle_count(), 2u);
    auto c = checkout();
    ASSERT_TRUE(c);
    EXPECT_EQ(&c->client(), returned_last);
    EXPECT_EQ(term_.connections(), 2u);
}

TEST_F(PoolTest, GrowsToEightAndTheNinthCallerWaits) {
    std::vector<PipeLease> leases;
    for (int i = 0; i < 8; ++i) {
        auto l = checkout();
        ASSERT_TRUE(l);
        leases.push_back(std::move(*l));
    }
    EXPECT_EQ(pool_->open_count(), 8u);
    EXPECT_EQ(term_.connections(), 8u);

    auto ninth = checkout_async();
    ASSERT_TRUE(wait_until([&] { return pool_->waiting_count() == 1; }));
    EXPECT_FALSE(ready(ninth));
    EXPECT_EQ(term_.connections(), 8u);  // no ninth pipe is attempted

    Mt5Client* given_back = &leases.back().client();
    leases.pop_back();
    auto got = ninth.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(&got->client(), given_back);
    EXPECT_EQ(pool_->open_count(), 8u);
}

// The terminal refuses the second pipe: the caller waits for the first lease instead, the
// operator line is written once, and no further pipe is tried during the back-off.
TEST_F(PoolTest, RefusedGrowthBacksOffAndCallersShare) {
    term_.set_max_connections(1);
    auto first = checkout();
    ASSERT_TRUE(first);

    testing::internal::CaptureStderr();
    auto second = checkout_async();
    ASSERT_TRUE(wait_until([&] { return pool_->waiting_count() == 1; }));
    auto third = checkout_async();
    ASSERT_TRUE(wait_until([&] { return pool_->waiting_count() == 2; }));
    EXPECT_EQ(term_.connections(), 2u);  // the refused attempt only
    EXPECT_EQ(pool_->open_count(), 1u);

    Mt5Client* only = &first->client();
    first.reset();
    // One waiter gets the connection; the other gets it when it comes back.
    ASSERT_TRUE(wait_until([&] { return ready(second) || ready(third); }));
    auto& winner = ready(second) ? second : third;
    auto& loser = ready(second) ? third : second;
    {
        auto lease = winner.get();
        ASSERT_TRUE(lease);
        EXPECT_EQ(&lease->client(), only);
        EXPECT_FALSE(ready(loser));
    }
    auto last = loser.get();
    ASSERT_TRUE(last);
    EXPECT_EQ(&last->client(), only);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(term_.connections(), 2u);
    const std::string line = "[bridge] 会话管道增开失败，回落串行（60s 后再试）：IO error: ";
    ASSERT_EQ(err.substr(0, line.size()), line) << err;
    EXPECT_EQ(err.find("[bridge]", 1), std::string::npos) << err;  // once
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(PoolTest, BrokenLeaseIsDiscardedAndReplaced) {
    {
        auto lease = checkout();
        ASSERT_TRUE(lease);
        EXPECT_FALSE(lease->client().send(kBreak, ""));
        EXPECT_TRUE(lease->client().pipe_broken());
    }
    EXPECT_EQ(pool_->open_count(), 0u);
    EXPECT_EQ(pool_->idle_count(), 0u);

    auto fresh = checkout();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(term_.connections(), 2u);
    EXPECT_TRUE(fresh->client().send(1, ""));
}

// A connection given back with an answer still owed is out of step: the next caller would read
// the old answer for its own.
TEST_F(PoolTest, LeaseGivenBackWithAnAnswerOwedIsDiscarded) {
    {
        auto lease = checkout();
        ASSERT_TRUE(lease);
        ASSERT_TRUE(lease->client().ask_symbol_info_tick("EURUSD"));
    }
    EXPECT_EQ(pool_->open_count(), 0u);
    auto fresh = checkout();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(term_.connections(), 2u);
    EXPECT_TRUE(fresh->client().send(1, ""));
}

TEST_F(PoolTest, FailureWithNoConnectionLeftGoesToTheCaller) {
    {
        auto lease = checkout();
        ASSERT_TRUE(lease);
        (void)lease->client().send(kBreak, "");
    }
    term_.stop();
    testing::internal::CaptureStderr();
    auto r = pool_->checkout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Mt5Error::Kind::ConnectionFailed);
    EXPECT_EQ(err, "");  // no back-off: there was nothing to share
    EXPECT_EQ(pool_->open_count(), 0u);
}

// A caller waiting out the back-off must not wait on when the last connection is discarded:
// with nothing left to share it tries to open one at once.
TEST_F(PoolTest, WaiterWakesWhenTheLastConnectionIsDiscarded) {
    term_.set_max_connections(1);
    auto first = checkout();
    ASSERT_TRUE(first);
    testing::internal::CaptureStderr();
    auto waiter = checkout_async();
    ASSERT_TRUE(wait_until([&] { return pool_->waiting_count() == 1; }));

    term_.set_max_connections(std::nullopt);  // the terminal accepts pipes again
    (void)first->client().send(kBreak, "");
    first.reset();  // discarded: open falls to 0 within the 60 s back-off

    auto got = waiter.get();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(term_.connections(), 3u);
    EXPECT_TRUE(got->client().send(1, ""));
}

TEST_F(PoolTest, WaiterRetriesWhenTheBackOffEnds) {
    pool_->set_backoff_for_tests(std::chrono::milliseconds(200));
    term_.set_max_connections(1);
    auto first = checkout();
    ASSERT_TRUE(first);
    testing::internal::CaptureStderr();
    auto waiter = checkout_async();
    ASSERT_TRUE(wait_until([&] { return pool_->waiting_count() == 1; }));
    term_.set_max_connections(std::nullopt);

    // Nothing is given back; the back-off's end alone lets the waiter add a pipe.
    auto got = waiter.get();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_NE(&got->client(), &first->client());
    EXPECT_EQ(pool_->open_count(), 2u);
}

TEST_F(PoolTest, BuildFollowsTheLatestHandshake) {
    EXPECT_EQ(pool_->build(), 0);  // the fake answers "ok": shorter than 4 bytes

    FakeTerminal other(test::with_handshake(4410, nullptr));
    Mt5Client c;
    ASSERT_TRUE(c.initialize(other.path()));
    auto pool = PipePool::from_client(other.path(), std::move(c));
    EXPECT_EQ(pool->build(), 4410);
    EXPECT_EQ(pool->name(), other.path());
}

TEST_F(PoolTest, Drain) {
    pool_->drain(std::chrono::minutes(10));  // all idle: returns at once

    auto lease = checkout();
    ASSERT_TRUE(lease);
    pool_->drain(std::chrono::milliseconds(50));  // a lease is out: returns after the timeout
    EXPECT_EQ(pool_->idle_count(), 0u);

    std::atomic<bool> drained{false};
    std::thread t([&] {
        pool_->drain(std::chrono::minutes(10));
        drained = true;
    });
    EXPECT_FALSE(drained.load());
    lease.reset();
    t.join();
    EXPECT_TRUE(drained.load());
    EXPECT_EQ(pool_->idle_count(), 1u);
}

// Many callers at once: every request gets its own connection's answer, the pool never exceeds
// its limit, and every connection is idle at the end.
TEST_F(PoolTest, ConcurrentCallers) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto lease = pool_->checkout();
                if (!lease || !lease->client().send(1, "x")) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(pool_->open_count(), PipePool::MAX_PIPES);
    EXPECT_LE(term_.connections(), PipePool::MAX_PIPES);
    EXPECT_EQ(pool_->idle_count(), pool_->open_count());
}

}  // namespace
}  // namespace vg
