#include "main/health.h"

#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "json/json.h"
#include "main/declared_sessions.h"
#include "main/session/session_probe.h"

namespace vg {

namespace {

struct SessionHealth {
    std::string id;
    std::string state;       // the watch's phase, or "unwatched"
    bool failing = false;    // a kept-alive session that is not healthy
    bool answering = true;   // false: the terminal did not answer within the deadline
};

struct Health {
    std::vector<SessionHealth> sessions;
    std::vector<std::string> reasons;
    bool failing = false, unknown = false;
};

Health read_health(SessionRegistry& registry, std::chrono::milliseconds deadline) {
    Health h;
    std::vector<std::string> listed;
    for (const SessionProbe& p : probe_sessions(registry, ProbeDepth::Terminal, deadline)) {
        listed.push_back(p.s.id);
        SessionHealth& s = h.sessions.emplace_back();
        s.id = p.s.id;
        s.state = p.watch ? std::string(phase_name(p.watch->phase)) : std::string("unwatched");
        if (p.watch && p.watch->phase != WatchPhase::Healthy) {
            s.failing = h.failing = true;
            h.reasons.push_back(say<msg::probe_session_state>(s.id, s.state));
        }
        if (p.not_answering()) {
            s.answering = false;
            h.unknown = true;
            h.reasons.push_back(say<msg::probe_not_answering>(s.id, deadline.count()));
        }
    }
    // A declared session not up yet, or whose launch failed, is named; it never makes the
    // service not ready (that is /readyz's business).
    for (auto& [id, state] : declared_absent(listed)) {
        SessionHealth& s = h.sessions.emplace_back();
        s.id = id;
        s.state = state;
        s.failing = h.failing = true;
        h.reasons.push_back(say<msg::declared_session_state>(id, state));
    }
    return h;
}

}  // namespace

RpcResult bridge_health(SessionRegistry& registry, std::chrono::milliseconds deadline) {
    Health h = read_health(registry, deadline);
    json::Array sessions;
    for (const SessionHealth& s : h.sessions) {
        json::Object e;
        e["id"] = s.id;
        e["state"] = s.state;
        if (!s.answering) e["answering"] = false;
        sessions.emplace_back(std::move(e));
    }
    json::Array why;
    for (std::string& r : h.reasons) why.emplace_back(std::move(r));
    json::Object out;
    out["ok"] = why.empty();
    out["reasons"] = std::move(why);
    out["sessions"] = std::move(sessions);
    return out;
}

HttpAnswer health_answer(SessionRegistry& registry, std::chrono::milliseconds deadline) {
    Health h = read_health(registry, deadline);
    json::Object checks;
    for (const SessionHealth& s : h.sessions) {
        json::Object c;
        c["observedValue"] = s.state;
        c["status"] = s.failing ? "fail" : !s.answering ? "warn" : "pass";
        if (!s.answering) c["output"] = "not answering";
        json::Array one;
        one.emplace_back(std::move(c));
        checks["session:" + s.id] = std::move(one);
    }
    json::Array notes;
    for (std::string& r : h.reasons) notes.emplace_back(std::move(r));
    json::Object out;
    out["checks"] = std::move(checks);
    out["notes"] = std::move(notes);
    out["serviceId"] = "vardlen-gate";
    out["status"] = h.failing ? "fail" : h.unknown ? "warn" : "pass";
    return HttpAnswer{h.failing ? 503u : 200u, "application/health+json",
                      json::to_string(json::Value(std::move(out)))};
}

}  // namespace vg
