#include "main/operations.h"

#include <string>

#include "main/dashboard/page.h"
#include "main/declared_sessions.h"
#include "main/health.h"
#include "main/http/accept.h"
#include "main/report/page.h"

namespace vg {

namespace {

constexpr std::string_view kPrometheusType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kOpenMetricsType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

}  // namespace

std::optional<HttpAnswer> answer_get(SessionRegistry& registry, const CallStats& calls,
                                     const ServiceFigures& figures,
                                     std::chrono::milliseconds deadline,
                                     std::string_view target, std::string_view accept) {
    const GetKind kind = negotiate(accept);
    // Readiness by its path, for probes that cannot choose an Accept header; a browser's
    // navigation (the page, which passes without the token) still gets the page.
    if (target.substr(0, target.find('?')) == "/readyz" && kind != GetKind::Page &&
        kind != GetKind::Stream) {
        json::Object ready = bridge_ready().value_or(json::Object{}).as_object();
        const bool ok = ready["ready"].is_bool() && ready["ready"].as_bool();
        return HttpAnswer{ok ? 200u : 503u, "application/json; charset=utf-8",
                          json::to_string(json::Value(std::move(ready)))};
    }
    switch (kind) {
        case GetKind::Identity:
        case GetKind::Stream:
            return std::nullopt;
        case GetKind::Page:
            return HttpAnswer{200, "text/html; charset=utf-8",
                              std::string(report_target(target) ? report_html() : dashboard_html())};
        case GetKind::Prometheus:
            return HttpAnswer{200, std::string(kPrometheusType),
                              metrics_text(registry, calls, figures, deadline, false)};
        case GetKind::OpenMetrics:
            return HttpAnswer{200, std::string(kOpenMetricsType),
                              metrics_text(registry, calls, figures, deadline, true)};
        case GetKind::Health:
            return health_answer(registry, deadline);
    }
    return std::nullopt;
}

}  // namespace vg
