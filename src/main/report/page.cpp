#include "main/report/page.h"

#include <cstddef>

namespace vg::embedded {
extern const char report_page[];
extern const std::size_t report_page_size;
}  // namespace vg::embedded

namespace vg {

std::string_view report_html() { return {embedded::report_page, embedded::report_page_size}; }

std::optional<std::string_view> report_target(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    constexpr std::string_view kTail = "/report";
    if (target.size() < kTail.size() + 2 || target.front() != '/' || !target.ends_with(kTail))
        return std::nullopt;
    std::string_view id = target.substr(1, target.size() - 1 - kTail.size());
    if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
    return id;
}

}  // namespace vg
