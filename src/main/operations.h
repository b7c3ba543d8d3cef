// What operators and their tools ask of the service besides JSON-RPC calls, routed by a GET's
// Accept header: the dashboard page (main/dashboard/page.h), Prometheus metrics (metrics.h) and
// health (health.h). Every other GET keeps the identity.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "main/http/event_stream.h"
#include "main/metrics.h"
#include "main/session/registry.h"

namespace vg {

// The answer for a GET by its Accept header: the dashboard for a browser (text/html preferred),
// metrics for a Prometheus or OpenMetrics scraper, health for application/health+json; nothing
// (the identity) for anything else. Terminals are asked within `deadline`.
std::optional<HttpAnswer> answer_get(SessionRegistry& registry, const CallStats& calls,
                                     const ServiceFigures& figures,
                                     std::chrono::milliseconds deadline, std::string_view target,
                                     std::string_view accept);

}  // namespace vg
