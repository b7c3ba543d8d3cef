#include "main/dashboard/page.h"

#include <cstddef>

namespace vg {

namespace embedded {
// dashboard/page.html, built in by cmake/embed_text.cmake.
extern const char dashboard_page[];
extern const std::size_t dashboard_page_size;
}  // namespace embedded

std::string_view dashboard_html() {
    return std::string_view(embedded::dashboard_page, embedded::dashboard_page_size);
}

}  // namespace vg
