// Small helpers shared by the benchmark drivers: clocks, medians and a flat JSON report.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vg::bench {

using Clock = std::chrono::steady_clock;

// The large answers the drivers measure: this many H1 bars and ticks of EURUSD.
inline constexpr int32_t kBars = 100000;
inline constexpr int32_t kTicks = 100000;

inline double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The value at quantile q (0..1) of `v` (nearest rank); 0 for an empty list.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}
inline double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

// One flat JSON object of numbers and texts, printed on one line of standard output.
class Report {
  public:
    void num(std::string_view key, double v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f", v);
        add(key, buf);
    }
    void text(std::string_view key, std::string_view v) {
        std::string q = "\"";
        for (char c : v) {
            if (c == '"' || c == '\\') q += '\\';
            if (static_cast<unsigned char>(c) >= 0x20) q += c;
        }
        add(key, q + "\"");
    }
    void print() const { std::printf("{%s}\n", body_.c_str()), std::fflush(stdout); }

  private:
    void add(std::string_view key, const std::string& value) {
        if (!body_.empty()) body_ += ',';
        body_ += '"';
        body_ += key;
        body_ += "\":";
        body_ += value;
    }
    std::string body_;
};

}  // namespace vg::bench
