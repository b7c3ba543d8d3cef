// The dashboard: one self-contained HTML page (styles and script inline, no other request but
// to the service's own JSON-RPC and event stream).
#pragma once

#include <string_view>

namespace vg {

std::string_view dashboard_html();

}  // namespace vg
