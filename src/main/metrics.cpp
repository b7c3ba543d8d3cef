#include "main/metrics.h"

#include <charconv>
#include <cmath>

#include "main/declared_sessions.h"
#include "main/session/session_probe.h"

namespace vg {

namespace {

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

// What one scrape learns of one session.
struct SessionFigures {
    SessionListing s;
    std::optional<WatchView> watch;
    bool answered = false;
    bool connected = false, trade_allowed = false;
    double balance = NAN, equity = NAN, margin_level = NAN;
    double positions = NAN;
    uint32_t open = 0;
    size_t idle = 0;
};

SessionFigures figures_of(SessionProbe p) {
    SessionFigures f;
    f.answered = p.reach == Reach::Answered;
    f.connected = p.connected;
    f.trade_allowed = p.trade_allowed;
    if (p.account) {
        f.balance = p.account->balance;
        f.equity = p.account->equity;
        f.margin_level = p.account->margin_level;
    }
    if (p.positions) f.positions = *p.positions;
    f.s = std::move(p.s);
    f.watch = std::move(p.watch);
    if (f.s.pool) {
        f.open = f.s.pool->open_count();
        f.idle = f.s.pool->idle_count();
    }
    return f;
}

}  // namespace

CallStats::CallStats(const std::vector<std::string_view>& known)
    : known_(known.begin(), known.end()) {}

void CallStats::record(std::string_view method, double seconds) {
    if (!known_.contains(method)) method = kOther;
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

std::string metrics_text(SessionRegistry& registry, const CallStats& calls,
                         const ServiceFigures& figures, std::chrono::milliseconds deadline,
                         bool openmetrics) {
    std::vector<SessionFigures> sessions;
    for (SessionProbe& p : probe_sessions(registry, ProbeDepth::Figures, deadline)) {
        sessions.push_back(figures_of(std::move(p)));
    }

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
        if (!f.watch) continue;
        const WatchPhase now = f.watch->phase;
        for (WatchPhase p : {WatchPhase::Starting, WatchPhase::Healthy, WatchPhase::Degraded,
                             WatchPhase::Restarting, WatchPhase::Failed}) {
            x.sample("vardlen_session_state", {{"session", f.s.id}, {"state", phase_name(p)}},
                     p == now ? 1 : 0);
        }
    }
    std::vector<std::string> listed;
    for (const SessionFigures& f : sessions) listed.push_back(f.s.id);
    for (const auto& [id, state] : declared_absent(listed)) {
        for (WatchPhase p : {WatchPhase::Starting, WatchPhase::Healthy, WatchPhase::Degraded,
                             WatchPhase::Restarting, WatchPhase::Failed}) {
            x.sample("vardlen_session_state", {{"session", id}, {"state", phase_name(p)}},
                     phase_name(p) == state ? 1 : 0);
        }
    }
    per_session("vardlen_session_connected", "gauge", "1 when the terminal is connected",
                [](const SessionFigures& f) -> Opt { return f.connected ? 1 : 0; });
    per_session("vardlen_session_trade_allowed", "gauge", "1 when algorithmic trading is allowed",
                [](const SessionFigures& f) -> Opt { return f.trade_allowed ? 1 : 0; });
    per_session("vardlen_session_restarts", "counter", "Restarts made by the keep-alive watch",
                [](const SessionFigures& f) -> Opt {
                    return f.watch ? Opt(f.watch->restarts) : std::nullopt;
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

    const auto per_method = calls.snapshot();
    x.family("vardlen_calls", "counter", "JSON-RPC calls answered, by method");
    for (const auto& [method, f] : per_method) {
        x.sample("vardlen_calls_total", {{"method", method}}, static_cast<double>(f.count));
    }
    x.family("vardlen_call_seconds", "histogram", "Time to answer a JSON-RPC call, by method");
    for (const auto& [method, f] : per_method) {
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
    x.family("vardlen_ready", "gauge",
             "1 once every declared session was launched once (whatever the outcome)");
    x.sample("vardlen_ready", {},
             declared_sessions() == nullptr || declared_sessions()->ready() ? 1 : 0);
    x.family("vardlen_http_connections", "gauge", "HTTP connections open");
    x.sample("vardlen_http_connections", {},
             figures.http_connections ? static_cast<double>(figures.http_connections()) : 0);
    x.family("vardlen_streams", "gauge", "Event streams open");
    x.sample("vardlen_streams", {},
             figures.open_streams ? static_cast<double>(figures.open_streams()) : 0);
    x.family("vardlen_refused_requests", "counter", "Requests refused by the Host, Origin and token checks");
    x.sample("vardlen_refused_requests_total", {},
             figures.refused_callers ? static_cast<double>(figures.refused_callers()) : 0);
    x.family("vardlen_cut_answers", "counter",
             "Answers cut short after their first byte was sent (the terminal's answer broke off)");
    x.sample("vardlen_cut_answers_total", {},
             figures.cut_answers ? static_cast<double>(figures.cut_answers()) : 0);
    return x.finish();
}

}  // namespace vg
