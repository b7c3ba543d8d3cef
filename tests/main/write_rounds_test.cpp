// How many poll rounds a stream's events wait when many streams share one session's poller, and
// when each symbol is written on its own.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "main/events/write_pacing.h"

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

TEST(WriteRounds, FewStreamsAreWrittenSymbolBySymbol) {
    constexpr double kPeriod = 20000;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double write_us, poll_us;
        size_t symbols;
        bool each;
    };
    const Case cases[] = {
        // A reader's wake-up can make a single write dearer than the round's polling.
        {"one stream, three symbols, dear wake-ups", 95, 135, 3, true},
        {"one stream, 10 symbols, passes up to a twentieth of the period", 100, 300, 10, true},
        {"one stream, 11 symbols, just beyond it", 100, 300, 11, false},
        {"dear polling allows as much writing", 400, 2000, 5, true},
        {"a hundred streams", 3000, 135, 3, false},
        {"no symbol counts as one", 1000, 135, 0, true},
        {"figures not yet known", nan, nan, 3, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writes_each_symbol(c.write_us, c.poll_us, kPeriod, c.symbols), c.each) << c.what;
    }
}

}  // namespace
}  // namespace vg
