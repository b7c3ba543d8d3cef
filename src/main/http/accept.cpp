#include "main/http/accept.h"

#include <charconv>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vg {

namespace {

struct MediaRange {
    std::string type;  // lower case, without parameters
    std::string params;
    double q = 1;
};

std::vector<MediaRange> media_ranges(std::string_view accept) {
    std::vector<MediaRange> out;
    while (!accept.empty()) {
        const size_t comma = accept.find(',');
        std::string_view item = platform::trim_ascii(accept.substr(0, comma));
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        if (item.empty()) continue;
        MediaRange m;
        const size_t semi = item.find(';');
        m.type = platform::to_lower_ascii(platform::trim_ascii(item.substr(0, semi)));
        if (semi != std::string_view::npos) {
            m.params = platform::to_lower_ascii(item.substr(semi + 1));
            std::string_view rest = m.params;
            while (!rest.empty()) {
                const size_t s2 = rest.find(';');
                std::string_view p = platform::trim_ascii(rest.substr(0, s2));
                rest = s2 == std::string_view::npos ? std::string_view() : rest.substr(s2 + 1);
                if (p.starts_with("q=")) {
                    double q = 0;
                    const std::string_view v = p.substr(2);
                    auto r = std::from_chars(v.data(), v.data() + v.size(), q);
                    m.q = r.ec == std::errc() ? q : 0;
                }
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

GetKind negotiate(std::string_view accept) {
    GetKind best = GetKind::Identity;
    double best_q = 0;
    for (const MediaRange& m : media_ranges(accept)) {
        GetKind k = GetKind::Identity;
        if (m.type == "text/html") {
            k = GetKind::Page;
        } else if (m.type == "application/openmetrics-text") {
            k = GetKind::OpenMetrics;
        } else if (m.type == "text/plain" && m.params.find("version=0.0.4") != std::string::npos) {
            k = GetKind::Prometheus;
        } else if (m.type == "application/health+json") {
            k = GetKind::Health;
        } else if (m.type == "text/event-stream") {
            return GetKind::Stream;
        }
        // The first of equal weights wins; the identity competes like any other.
        if (m.q > best_q) {
            best_q = m.q;
            best = k;
        }
    }
    return best;
}

bool lists_type(std::string_view accept, std::string_view type) {
    for (const MediaRange& m : media_ranges(accept)) {
        if (m.type == type && m.q > 0) return true;
    }
    return false;
}

}  // namespace vg
