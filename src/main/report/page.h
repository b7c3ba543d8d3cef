// The backtest report page of a replaying session, GET /<id>/report as text/html: one
// self-contained page (styles and script inline) that asks the service's own bridge.replay_report
// and mt5.copy_rates_range and draws the equity, drawdown and price charts itself as SVG.
// Kept as page.html beside this file.
#pragma once

#include <optional>
#include <string_view>

namespace vg {

std::string_view report_html();

// The session id of a report page's target "/<id>/report" (a query is ignored); nothing for
// any other target.
std::optional<std::string_view> report_target(std::string_view target);

}  // namespace vg
