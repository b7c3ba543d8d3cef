// Integer arithmetic on the trade server's clock. Times may lie before 1970, so splitting them
// into days, hours or seconds must round toward negative infinity, not toward zero.
#pragma once

#include <cstdint>

namespace vg::sim {

// a / b rounded down. REQUIRES: b != 0.
constexpr int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The remainder of floor_div: in [0, b) for b > 0.
constexpr int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

}  // namespace vg::sim
