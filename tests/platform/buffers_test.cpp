// The cache of large transient buffers: reuse, and the bounds on what it keeps.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/buffers.h"

namespace vg::platform {
namespace {

// The cache is process-wide: each test starts by draining it.
void drain() {
    while (kept_buffer_bytes() > 0) (void)take_buffer(kMinKeptBytes);
}

class Buffers : public testing::Test {
  protected:
    void SetUp() override { drain(); }
    void TearDown() override { drain(); }
};

TEST_F(Buffers, AGivenBufferIsTakenAgainEmptyWithItsMemory) {
    std::string b = take_buffer(3 * kMinKeptBytes);
    ASSERT_GE(b.capacity(), 3 * kMinKeptBytes);
    b.assign(1000, 'x');
    const char* memory = b.data();
    give_buffer(std::move(b));
    EXPECT_GE(kept_buffer_bytes(), 3 * kMinKeptBytes);

    std::string again = take_buffer(2 * kMinKeptBytes);
    EXPECT_EQ(again.data(), memory);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(kept_buffer_bytes(), 0u);
}

TEST_F(Buffers, TakesTheSmallestKeptBufferThatFits) {
    for (size_t mib : {8, 2, 4}) give_buffer(take_buffer(mib * kMinKeptBytes));
    EXPECT_GE(take_buffer(3 * kMinKeptBytes).capacity(), 4 * kMinKeptBytes);
    EXPECT_LT(take_buffer(3 * kMinKeptBytes).capacity(), 8 * kMinKeptBytes);  // 4 is gone: 8
    // Nothing kept is large enough: a new buffer, and the kept one stays.
    const size_t kept = kept_buffer_bytes();
    EXPECT_GE(take_buffer(20 * kMinKeptBytes).capacity(), 20 * kMinKeptBytes);
    EXPECT_EQ(kept_buffer_bytes(), kept);
}

TEST_F(Buffers, KeepsWithinItsBounds) {
    struct Case {
        const char* what;
        std::vector<size_t> given;  // capacities in units of kMinKeptBytes, in order
        size_t kept_at_most;        // in the same units
    } cases[] = {
        {"small buffers are freed", {0}, 0},
        {"more buffers than kept: the smallest go", {1, 2, 3, 4, 5, 6}, 3 + 4 + 5 + 6 + 3},
        {"a larger one displaces smaller ones", {40, 40, 50}, 40 + 50 + 4},
        {"one larger than the whole cache is freed", {kKeptBytes / kMinKeptBytes + 1}, 0},
    };
    for (const auto& c : cases) {
        drain();
        for (size_t units : c.given) {
            std::string b;
            b.reserve(units == 0 ? kMinKeptBytes / 2 : units * kMinKeptBytes);
            give_buffer(std::move(b));
        }
        EXPECT_LE(kept_buffer_bytes(), c.kept_at_most * kMinKeptBytes) << c.what;
        EXPECT_LE(kept_buffer_bytes(), kKeptBytes) << c.what;
    }
}

TEST_F(Buffers, ConcurrentTakersNeverShareABuffer) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                std::string b = take_buffer(kMinKeptBytes + static_cast<size_t>(i % 3) * 4096);
                b.assign(64, static_cast<char>('a' + t));
                EXPECT_EQ(b, std::string(64, static_cast<char>('a' + t)));
                give_buffer(std::move(b));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(kept_buffer_bytes(), kKeptBytes);
}

}  // namespace
}  // namespace vg::platform
