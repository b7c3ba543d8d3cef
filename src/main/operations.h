// What operators and their tools ask of the service besides JSON-RPC calls: health (for probes
// and orchestrators), Prometheus metrics, the dashboard page, and the call figures behind the
// metrics. A GET is routed here by its Accept header (answer_get); every other GET keeps the
// identity.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/rpc_error.h"
#include "json/json.h"
#include "main/http/accept.h"
#include "main/http/event_stream.h"
#include "main/session/registry.h"

namespace vg {

// Call counts and latencies per method (names the router knows only).
class CallStats {
  public:
    static constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                        0.025,  0.05,  0.1,    0.25,  0.5,
                                                        1,      2.5,   5,      10};
    struct Figures {
        uint64_t count = 0;
        double sum = 0;
        std::array<uint64_t, kBuckets.size()> le{};  // cumulative, as exposed
    };
    void record(std::string_view method, double seconds);
    std::map<std::string, Figures> snapshot() const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, Figures, std::less<>> methods_;  // guarded by mu_
};
CallStats& call_stats();

// What the metrics read from the parts that own the figures.
struct ServiceFigures {
    std::function<size_t()> http_connections;
    std::function<uint64_t()> refused_callers;
    std::function<size_t()> open_streams;
};

// bridge.health: {"ok","reasons":[…],"sessions":[{"id","state"}]}; ok when every kept-alive
// session is healthy (sessions without the watch are listed with state "unwatched").
RpcResult bridge_health(SessionRegistry& registry);
// bridge.restart {"id"}: has the keep-alive watch restart the session's terminal now.
RpcResult bridge_restart(SessionRegistry& registry, const json::Value& params);

// The answer for a GET by its Accept header: the dashboard for a browser (text/html preferred),
// metrics for a Prometheus or OpenMetrics scraper, health for application/health+json; nothing
// (the identity) for anything else.
std::optional<HttpAnswer> answer_get(SessionRegistry& registry, const ServiceFigures& figures,
                                     std::string_view target, std::string_view accept);

// The exposition text, Prometheus 0.0.4 or OpenMetrics 1.0.0.
std::string metrics_text(SessionRegistry& registry, const ServiceFigures& figures,
                         bool openmetrics);


}  // namespace vg
