// How many poll rounds a stream's events wait when many streams share one session's poller.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "main/events/event_hub.h"

namespace vg {
namespace {

TEST(WriteRounds, TurnsOnlyWhenWritesOutweighPolling) {
    constexpr double kPeriod = 20000;  // a 20 ms poll period, in microseconds
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double write_us, poll_us;
        uint64_t max, rounds;
    };
    const Case cases[] = {
        {"no streams written", 0, 300, 10, 1},
        {"writes cheaper than polling", 250, 300, 10, 1},
        {"writes as dear as polling", 300, 300, 10, 1},
        {"a little dearer: every second round", 301, 300, 10, 2},
        {"a hundred streams", 1100, 300, 10, 4},
        {"capped by the setting", 8000, 300, 10, 10},
        {"the setting says never", 8000, 300, 1, 1},
        {"a setting of 0 is taken as 1", 8000, 300, 0, 1},
        {"cheap polling: a hundredth of the period is the least budget", 150, 10, 10, 1},
        {"no polling at all", 400, 0, 10, 2},
        {"figures not yet known", nan, nan, 10, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write_rounds(c.write_us, c.poll_us, kPeriod, c.max), c.rounds) << c.what;
    }
}

}  // namespace
}  // namespace vg
