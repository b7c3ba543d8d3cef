// Prometheus metrics: the call figures behind them and the exposition of a scrape (Prometheus
// text 0.0.4 or OpenMetrics 1.0.0), with each session's terminal asked within a deadline.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "main/session/registry.h"

namespace vg {

// Call counts and latencies per method. Only the names it was made with get series of their
// own; every other name is counted as "other", so callers cannot grow the label set.
class CallStats {
  public:
    static constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                        0.025,  0.05,  0.1,    0.25,  0.5,
                                                        1,      2.5,   5,      10};
    static constexpr std::string_view kOther = "other";
    struct Figures {
        uint64_t count = 0;
        double sum = 0;
        std::array<uint64_t, kBuckets.size()> le{};  // cumulative, as exposed
    };
    explicit CallStats(const std::vector<std::string_view>& known);

    void record(std::string_view method, double seconds);
    std::map<std::string, Figures> snapshot() const;

  private:
    const std::set<std::string, std::less<>> known_;
    mutable std::mutex mu_;
    std::map<std::string, Figures, std::less<>> methods_;  // guarded by mu_
};

// What the metrics read from the parts that own the figures.
struct ServiceFigures {
    std::function<size_t()> http_connections;
    std::function<uint64_t()> refused_callers;
    std::function<uint64_t()> cut_answers;  // streamed answers cut after their first byte
    std::function<size_t()> open_streams;
};

// The exposition text, Prometheus 0.0.4 or OpenMetrics 1.0.0. A terminal that does not answer
// within `deadline` is reported with vardlen_session_up 0.
std::string metrics_text(SessionRegistry& registry, const CallStats& calls,
                         const ServiceFigures& figures, std::chrono::milliseconds deadline,
                         bool openmetrics);

}  // namespace vg
