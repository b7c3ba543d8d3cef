// Wall-clock time as the service's answers carry it.
#pragma once

#include <chrono>

namespace vg {

// Seconds since 1970-01-01 UTC, with the fraction; 0 for a clock set before 1970.
inline double utc_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0.0;
    return std::chrono::duration<double>(since).count();
}

}  // namespace vg
