// What a stream subscribes to, from its request's query string:
//   ticks=SYM,...     every tick of each symbol
//   bars=SYM:TF,...   each bar of the symbol and timeframe once it has closed
//   trades            orders and positions added, changed or removed; every new deal
//   account           balance, equity, margin, free margin, margin level and profit
//   session           the session's state and boot phase
// Items are separated by '&', list entries by ','; each may be percent-encoded (an encoded
// comma belongs to the name).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/rpc_error.h"

namespace vg {

struct BarTopic {
    std::string symbol;
    std::string tf_name;
    uint32_t tf = 0;
    friend bool operator==(const BarTopic&, const BarTopic&) = default;
};

struct Topics {
    std::vector<std::string> ticks;
    std::vector<BarTopic> bars;
    bool trades = false;
    bool account = false;
    bool session = false;

    // One key per polled thing: "ticks:EURUSD", "bars:EURUSD:H1", "trades", "account",
    // "session". Events carry the key they belong to.
    std::vector<std::string> keys() const;
};

// -32602 for an unknown topic (msg::topic_unknown), a bars item without ":TF", an unknown
// timeframe (msg::unknown_timeframe), an empty symbol or list, or no topic at all.
std::expected<Topics, RpcError> parse_topics(std::string_view query);

}  // namespace vg
