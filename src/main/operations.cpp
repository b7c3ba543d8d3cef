#include "main/operations.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "main/dashboard/page.h"
#include "main/report/page.h"
#include "main/session/keep_alive.h"
#include "methods/params.h"
#include "pipe_pool/run_together.h"
#include "platform/platform.h"

namespace vg {

namespace {

constexpr size_t kScrapeThreads = 8;  // as many as a session's pipe connections
constexpr std::string_view kPrometheusType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kOpenMetricsType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// A bucket bound as OpenMetrics wants it: plain decimal notation ("0.0005", "10.0").
std::string bound(double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// One exposition, Prometheus text or OpenMetrics: families with their samples.
class Exposition {
  public:
    explicit Exposition(bool openmetrics) : om_(openmetrics) {}

    // `name` without "_total" for counters; the samples add it.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        std::string shown(name);
        if (type == "counter" && !om_) shown += "_total";
        out_ += "# HELP " + shown + " " + std::string(help) + "\n";
        out_ += "# TYPE " + shown + " " + std::string(type) + "\n";
    }
    void sample(std::string_view name, std::initializer_list<std::pair<std::string_view,
                                                                       std::string_view>> labels,
                double value) {
        out_ += name;
        if (labels.size() > 0) {
            out_ += '{';
            bool first = true;
            for (const auto& [k, v] : labels) {
                if (!first) out_ += ',';
                first = false;
                out_ += k;
                out_ += "=\"";
                for (char c : v) {
                    if (c == '\\' || c == '"') out_ += '\\';
                    if (c == '\n') {
                        out_ += "\\n";
                        continue;
                    }
                    out_ += c;
                }
                out_ += '"';
            }
            out_ += '}';
        }
        out_ += ' ';
        out_ += number(value);
        out_ += '\n';
    }
    std::string finish() {
        if (om_) out_ += "# EOF\n";
        return std::move(out_);
    }

  private:
    bool om_;
    std::string out_;
};

// What one scrape learns of one session, asked of its terminal in parallel with the others.
struct SessionFigures {
    SessionListing s;
    bool answered = false;
    bool connected = false, trade_allowed = false;
    double balance = NAN, equity = NAN, margin_level = NAN;
    double positions = NAN;
    uint32_t open = 0;
    size_t idle = 0;
};

SessionFigures ask(SessionListing s) {
    SessionFigures f;
    f.s = std::move(s);
    const bool askable = !f.s.watch || !f.s.watch->call_error();
    if (f.s.pool && askable) {
        if (auto lease = f.s.pool->checkout()) {
            if (auto info = lease->client().terminal_info()) {
                f.answered = true;
                f.connected = info->connected;
                f.trade_allowed = info->trade_allowed;
            }
            if (auto a = lease->client().account_info()) {
                f.balance = a->balance;
                f.equity = a->equity;
                f.margin_level = a->margin_level;
            }
            if (auto n = lease->client().positions_total()) f.positions = *n;
        }
    }
    if (f.s.pool) {
        f.open = f.s.pool->open_count();
        f.idle = f.s.pool->idle_count();
    }
    return f;
}

json::Value health_json(SessionRegistry& registry, std::vector<std::string>& reasons) {
    json::Array sessions;
    for (const SessionListing& s : registry.listing()) {
        json::Object e;
        e["id"] = s.id;
        const std::string state =
            s.watch ? std::string(phase_name(s.watch->phase())) : std::string("unwatched");
        e["state"] = state;
        if (s.watch && s.watch->phase() != WatchPhase::Healthy) {
            reasons.push_back("会话 " + s.id + " 状态 " + state);
        }
        sessions.emplace_back(std::move(e));
    }
    return json::Value(std::move(sessions));
}

}  // namespace

void CallStats::record(std::string_view method, double seconds) {
    std::lock_guard lock(mu_);
    auto it = methods_.find(method);
    if (it == methods_.end()) it = methods_.emplace(std::string(method), Figures{}).first;
    Figures& f = it->second;
    ++f.count;
    f.sum += seconds;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
        if (seconds <= kBuckets[i]) ++f.le[i];
    }
}

std::map<std::string, CallStats::Figures> CallStats::snapshot() const {
    std::lock_guard lock(mu_);
    return {methods_.begin(), methods_.end()};
}

CallStats& call_stats() {
    static CallStats stats;
    return stats;
}

RpcResult bridge_health(SessionRegistry& registry) {
    std::vector<std::string> reasons;
    json::Value sessions = health_json(registry, reasons);
    json::Array why;
    for (std::string& r : reasons) why.emplace_back(std::move(r));
    json::Object out;
    out["ok"] = why.empty();
    out["reasons"] = std::move(why);
    out["sessions"] = std::move(sessions);
    return out;
}

RpcResult bridge_restart(SessionRegistry& registry, const json::Value& params) {
    auto id = str_param(params, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto found = registry.find(*id);
    if (!found) return std::unexpected(rpc_error(kUnknownSession, "会话 " + *id + " 不存在"));
    if (!found->watch) {
        return std::unexpected(rpc_error(
            kInvalidParams, "会话 " + *id + " 未启用 keep_alive——重启需要它在内存中的账号（用 keep_alive 重新 bridge.launch）"));
    }
    if (found->watch->phase() == WatchPhase::Failed) {
        return std::unexpected(*found->watch->call_error());
    }
    if (!keep_alive().request_restart(*id)) {
        return std::unexpected(rpc_error(kServerError, "会话 " + *id + " 的守护已结束"));
    }
    json::Object out;
    out["id"] = std::move(*id);
    out["ok"] = true;
    return out;
}

std::string metrics_text(SessionRegistry& registry, const ServiceFigures& figures,
                         bool openmetrics) {
    // A few threads ask every terminal, each taking the next session: a slow terminal holds up
    // one thread, not the scrape, and many sessions do not cost a thread each.
    std::vector<SessionListing> listed = registry.listing();
    std::vector<SessionFigures> sessions(listed.size());
    std::atomic<size_t> next{0};
    run_together(std::min(kScrapeThreads, listed.size()), [&] {
        for (size_t i = next++; i < listed.size(); i = next++) sessions[i] = ask(listed[i]);
    });

    Exposition x(openmetrics);
    auto per_session = [&](std::string_view name, std::string_view type, std::string_view help,
                           auto value) {
        x.family(name, type, help);
        const std::string sample = std::string(name) + (type == "counter" ? "_total" : "");
        for (const SessionFigures& f : sessions) {
            const std::optional<double> v = value(f);
            if (v) x.sample(sample, {{"session", f.s.id}}, *v);
        }
    };
    using Opt = std::optional<double>;
    per_session("vardlen_session_up", "gauge", "1 when the session's terminal answers its pipe",
                [](const SessionFigures& f) -> Opt { return f.answered ? 1 : 0; });
    x.family("vardlen_session_state", "gauge", "Keep-alive state of the session (1 for the current one)");
    for (const SessionFigures& f : sessions) {
        if (!f.s.watch) continue;
        const WatchPhase now = f.s.watch->phase();
        for (WatchPhase p : {WatchPhase::Starting, WatchPhase::Healthy, WatchPhase::Degraded,
                             WatchPhase::Restarting, WatchPhase::Failed}) {
            x.sample("vardlen_session_state", {{"session", f.s.id}, {"state", phase_name(p)}},
                     p == now ? 1 : 0);
        }
    }
    per_session("vardlen_session_connected", "gauge", "1 when the terminal is connected",
                [](const SessionFigures& f) -> Opt { return f.connected ? 1 : 0; });
    per_session("vardlen_session_trade_allowed", "gauge", "1 when algorithmic trading is allowed",
                [](const SessionFigures& f) -> Opt { return f.trade_allowed ? 1 : 0; });
    per_session("vardlen_session_restarts", "counter", "Restarts made by the keep-alive watch",
                [](const SessionFigures& f) -> Opt {
                    return f.s.watch ? Opt(f.s.watch->restarts()) : std::nullopt;
                });
    per_session("vardlen_account_balance", "gauge", "Account balance",
                [](const SessionFigures& f) -> Opt { return f.balance; });
    per_session("vardlen_account_equity", "gauge", "Account equity",
                [](const SessionFigures& f) -> Opt { return f.equity; });
    per_session("vardlen_account_margin_level", "gauge", "Account margin level (percent)",
                [](const SessionFigures& f) -> Opt { return f.margin_level; });
    per_session("vardlen_positions", "gauge", "Open positions",
                [](const SessionFigures& f) -> Opt { return f.positions; });
    per_session("vardlen_pool_connections", "gauge", "Pipe connections open",
                [](const SessionFigures& f) -> Opt { return f.open; });
    per_session("vardlen_pool_busy", "gauge", "Pipe connections lent to calls",
                [](const SessionFigures& f) -> Opt {
                    return f.open >= f.idle ? f.open - f.idle : 0;
                });
    per_session("vardlen_pipe_errors", "counter", "Calls that failed at the terminal",
                [](const SessionFigures& f) -> Opt {
                    return f.s.pool ? Opt(static_cast<double>(f.s.pool->errors())) : std::nullopt;
                });
    per_session("vardlen_launch_seconds", "gauge", "Duration of the launch that registered the session",
                [](const SessionFigures& f) -> Opt {
                    return f.s.spawned ? Opt(f.s.launch_seconds) : std::nullopt;
                });

    const auto calls = call_stats().snapshot();
    x.family("vardlen_calls", "counter", "JSON-RPC calls answered, by method");
    for (const auto& [method, f] : calls) {
        x.sample("vardlen_calls_total", {{"method", method}}, static_cast<double>(f.count));
    }
    x.family("vardlen_call_seconds", "histogram", "Time to answer a JSON-RPC call, by method");
    for (const auto& [method, f] : calls) {
        for (size_t i = 0; i < CallStats::kBuckets.size(); ++i) {
            x.sample("vardlen_call_seconds_bucket",
                     {{"method", method}, {"le", bound(CallStats::kBuckets[i])}},
                     static_cast<double>(f.le[i]));
        }
        x.sample("vardlen_call_seconds_bucket", {{"method", method}, {"le", "+Inf"}},
                 static_cast<double>(f.count));
        x.sample("vardlen_call_seconds_sum", {{"method", method}}, f.sum);
        x.sample("vardlen_call_seconds_count", {{"method", method}}, static_cast<double>(f.count));
    }
    x.family("vardlen_http_connections", "gauge", "HTTP connections open");
    x.sample("vardlen_http_connections", {},
             figures.http_connections ? static_cast<double>(figures.http_connections()) : 0);
    x.family("vardlen_streams", "gauge", "Event streams open");
    x.sample("vardlen_streams", {},
             figures.open_streams ? static_cast<double>(figures.open_streams()) : 0);
    x.family("vardlen_refused_requests", "counter", "Requests refused by the Host, Origin and token checks");
    x.sample("vardlen_refused_requests_total", {},
             figures.refused_callers ? static_cast<double>(figures.refused_callers()) : 0);
    return x.finish();
}

std::optional<HttpAnswer> answer_get(SessionRegistry& registry, const ServiceFigures& figures,
                                     std::string_view target, std::string_view accept) {
    switch (negotiate(accept)) {
        case GetKind::Identity:
        case GetKind::Stream:
            return std::nullopt;
        case GetKind::Page:
            return HttpAnswer{200, "text/html; charset=utf-8",
                              std::string(report_target(target) ? report_html() : dashboard_html())};
        case GetKind::Prometheus:
            return HttpAnswer{200, std::string(kPrometheusType),
                              metrics_text(registry, figures, false)};
        case GetKind::OpenMetrics:
            return HttpAnswer{200, std::string(kOpenMetricsType),
                              metrics_text(registry, figures, true)};
        case GetKind::Health: {
            std::vector<std::string> reasons;
            json::Value sessions = health_json(registry, reasons);
            json::Object checks;
            for (const json::Value& s : sessions.as_array()) {
                const std::string state = s.find("state")->as_string();
                json::Object c;
                c["observedValue"] = state;
                c["status"] = state == "healthy" || state == "unwatched" ? "pass" : "fail";
                json::Array one;
                one.emplace_back(std::move(c));
                checks["session:" + s.find("id")->as_string()] = std::move(one);
            }
            json::Array notes;
            for (std::string& r : reasons) notes.emplace_back(std::move(r));
            json::Object out;
            out["checks"] = std::move(checks);
            out["notes"] = std::move(notes);
            out["serviceId"] = "vardlen-gate";
            out["status"] = reasons.empty() ? "pass" : "fail";
            return HttpAnswer{reasons.empty() ? 200u : 503u, "application/health+json",
                              json::to_string(json::Value(std::move(out)))};
        }
    }
    return std::nullopt;
}

}  // namespace vg
