#include "main/operations.h"

#include <string>

#include "main/dashboard/page.h"
#include "main/health.h"
#include "main/http/accept.h"

namespace vg {

namespace {

constexpr std::string_view kPrometheusType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kOpenMetricsType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

}  // namespace

std::optional<HttpAnswer> answer_get(SessionRegistry& registry, const CallStats& calls,
                                     const ServiceFigures& figures,
                                     std::chrono::milliseconds deadline,
                                     std::string_view /*target*/, std::string_view accept) {
    switch (negotiate(accept)) {
        case GetKind::Identity:
        case GetKind::Stream:
            return std::nullopt;
        case GetKind::Page:
            return HttpAnswer{200, "text/html; charset=utf-8", std::string(dashboard_html())};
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
