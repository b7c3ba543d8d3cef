// The dashboard: one self-contained HTML page (styles and script inline, no other request but
// to the service's own JSON-RPC and event stream), kept as page.html beside this file. Its
// requests go to its own origin only: the service lets them pass by that origin, and the token
// (when set) is asked for on a 401 and kept in the tab's sessionStorage.
#pragma once

#include <string_view>

namespace vg {

std::string_view dashboard_html();

}  // namespace vg
