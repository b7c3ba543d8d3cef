// Shared by the simulator's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeclient/client/records.h"

namespace vg::test {

// A Wednesday afternoon, every session open: tests that freeze the clock use it.
inline constexpr std::string_view kFixedNow = "2025-03-12T14:30:00";
inline constexpr int64_t kFixedNowSeconds = 1741789800;
inline const std::string kFixedNowArg = "--sim-now=" + std::string(kFixedNow);

// Timeframe codes.
inline constexpr uint32_t kM1 = 1, kM5 = 5, kM15 = 15, kM30 = 30, kH1 = 0x4001, kH4 = 0x4004,
                          kD1 = 0x4018, kW1 = 0x8001, kMN1 = 0xC001;

inline TradeRequest market_order(std::string_view symbol, uint32_t type, double volume) {
    TradeRequest r;
    r.action = 1;
    r.symbol = std::string(symbol);
    r.type = type;
    r.volume = volume;
    return r;
}

}  // namespace vg::test
