// The simulator's protocol misbehaviour switches, seen through the project's own client.
#include <gtest/gtest.h>

#include "sim/sim_test_util.h"
#include "support/sim_fixture.h"
#include "support/testutil.h"

namespace vg::test {
namespace {

// The same short client time limit as the protocol tests (read once per program).
const bool kShortPipeTimeout = [] {
    platform::set_env("VARDLEN_PIPE_TIMEOUT_MS", "8000");
    return true;
}();

class SimMisbehaviourTest : public ::testing::Test {
  protected:
    // Starts a simulator with `switches` and connects one client.
    void start(std::vector<std::string> switches, bool wait_for_pipe = true) {
        switches.insert(switches.begin(), "/portable");
        SimProcess::Options opts;
        opts.args = std::move(switches);
        opts.wait_for_pipe = wait_for_pipe;
        sim_ = std::make_unique<SimProcess>(install_sim(dir_.path()), std::move(opts));
        ASSERT_TRUE(sim_->started()) << sim_->error();
    }
    Mt5Client connect() {
        auto c = sim_->connect();
        EXPECT_TRUE(c) << c.error().display();
        return c ? std::move(*c) : Mt5Client();
    }
    // After a broken exchange the simulator still serves new connections.
    void expect_still_serving() {
        EXPECT_TRUE(sim_->running());
        Mt5Client fresh = connect();
        auto t = fresh.symbols_total();
        EXPECT_TRUE(t) << t.error().display();
    }

    TempDir dir_;
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(SimMisbehaviourTest, DelayedAnswerStillArrivesInOrder) {
    start({"--sim-delay=symbol_info_tick:300"});
    Mt5Client c = connect();
    auto tick = c.symbol_info_tick("EURUSD");
    ASSERT_TRUE(tick) << tick.error().display();
    EXPECT_TRUE(tick->has_value());
    auto total = c.symbols_total();  // the next answer on the same connection is its own
    ASSERT_TRUE(total);
    EXPECT_GE(*total, 10u);
}

TEST_F(SimMisbehaviourTest, FrameLengthBelowEightBreaksTheConnection) {
    start({"--sim-bad-length=172:7"});
    Mt5Client c = connect();
    auto tick = c.symbol_info_tick("EURUSD");
    ASSERT_FALSE(tick);
    EXPECT_EQ(tick.error().display(), "Invalid response: Payload too small: 7 bytes");
    EXPECT_TRUE(c.pipe_broken());
    expect_still_serving();
}

TEST_F(SimMisbehaviourTest, ShortAndEmptyAnswers) {
    start({"--sim-short=account_info:100", "--sim-empty=170"});
    Mt5Client c = connect();
    auto account = c.account_info();
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error().display(),
              "Invalid response: Response too short for strings: 100 < 147");
    auto info = c.symbol_info("EURUSD");  // an empty answer means "no such symbol"
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->has_value());
    EXPECT_FALSE(c.pipe_broken());
}

TEST_F(SimMisbehaviourTest, HangEndsInTheClientTimeLimit) {
    start({"--sim-hang=terminal_info"});
    Mt5Client c = connect();
    auto t = c.terminal_info();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, Mt5Error::Kind::Io);
    EXPECT_TRUE(c.pipe_broken());
    expect_still_serving();
}

TEST_F(SimMisbehaviourTest, PipeClosedMidAnswer) {
    start({"--sim-close-mid=190"});
    Mt5Client c = connect();
    auto a = c.account_info();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, Mt5Error::Kind::Io);
    EXPECT_TRUE(c.pipe_broken());
    expect_still_serving();
}

TEST_F(SimMisbehaviourTest, ConnectionsBeyondTheLimitAreRefused) {
    // No probe connection before the test: it would hold the only place for a moment.
    start({"--sim-max-pipes=1"}, false);
    std::optional<Mt5Client> first;
    ASSERT_TRUE(wait_until([&] {
        auto c = sim_->connect();
        if (c) first = std::move(*c);
        return c.has_value();
    }));
    auto second = sim_->connect();
    EXPECT_FALSE(second);
    EXPECT_TRUE(first->terminal_info());

    first.reset();  // gives the place back
    EXPECT_TRUE(wait_until([&] { return sim_->connect().has_value(); }));
}

TEST_F(SimMisbehaviourTest, ExitsAfterTheGivenNumberOfRequests) {
    start({"--sim-exit-after=3"}, false);
    std::optional<Mt5Client> c;
    ASSERT_TRUE(wait_until([&] {
        auto r = sim_->connect();  // request 1: the handshake
        if (r) c = std::move(*r);
        return r.has_value();
    }));
    EXPECT_TRUE(c->terminal_info());  // 2
    EXPECT_TRUE(c->account_info());   // 3, then the process ends
    EXPECT_EQ(sim_->wait_exit(), 0);
    EXPECT_FALSE(c->symbols_total());
}

}  // namespace
}  // namespace vg::test
