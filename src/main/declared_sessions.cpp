#include "main/declared_sessions.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/messages.h"
#include "main/bridge_methods.h"
#include "platform/platform.h"
#include "supervisor/session_dir.h"

namespace vg {

namespace {

constexpr std::string_view kMembers[] = {"id",           "login",      "server",    "password_file",
                                         "password_env", "keep_alive", "timeout_ms"};

// Names an entry of the file, 1-based, with its id and member when known:
// "session entry 2 (id s2), member password_env" / "session entry 2" in English.
std::string where(size_t index, std::string_view id, std::string_view member = {}) {
    std::string w = id.empty() ? say<msg::declared_entry>(index + 1)
                               : say<msg::declared_entry_with_id>(index + 1, id);
    if (!member.empty()) w = say<msg::declared_entry_member>(w, member);
    return w;
}

std::expected<DeclaredSession, std::string> read_entry(const json::Value& v, size_t index) {
    if (!v.is_object()) return std::unexpected(say<msg::declared_not_object>(where(index, {})));
    const json::Object& o = v.as_object();
    const json::Value* id = v.find("id");
    const std::string id_text = id != nullptr && id->is_string() ? id->as_string() : "";
    for (const auto& [name, value] : o) {
        (void)value;
        if (std::find(std::begin(kMembers), std::end(kMembers), name) == std::end(kMembers)) {
            return std::unexpected(say<msg::declared_unknown_member>(
                where(index, id_text, json::to_string(json::Value(name)))));
        }
    }
    DeclaredSession s;
    if (id == nullptr || !id->is_string() || id->as_string().empty()) {
        return std::unexpected(say<msg::declared_not_text>(where(index, {}, "id")));
    }
    s.id = id->as_string();
    if (auto ok = check_session_id(s.id); !ok) {
        return std::unexpected(say<msg::declared_bad_id>(where(index, s.id, "id"), ok.error()));
    }
    const json::Value* login = v.find("login");
    if (login == nullptr || !(login->is_int() || login->is_uint()) ||
        (login->is_uint() && login->as_uint() > static_cast<uint64_t>(INT64_MAX))) {
        return std::unexpected(say<msg::declared_not_integer>(where(index, s.id, "login")));
    }
    s.login = login->is_int() ? login->as_int() : static_cast<int64_t>(login->as_uint());
    const json::Value* server = v.find("server");
    if (server == nullptr || !server->is_string() || server->as_string().empty()) {
        return std::unexpected(say<msg::declared_not_text>(where(index, s.id, "server")));
    }
    s.server = server->as_string();
    for (auto [name, into] : {std::pair{"password_file", &s.password_file},
                              std::pair{"password_env", &s.password_env}}) {
        const json::Value* p = v.find(name);
        if (p == nullptr) continue;
        if (!p->is_string() || p->as_string().empty()) {
            return std::unexpected(say<msg::declared_empty_text>(where(index, s.id, name)));
        }
        *into = p->as_string();
    }
    if (!s.password_file && !s.password_env) {
        return std::unexpected(say<msg::declared_no_password>(where(index, s.id, "password_file")));
    }
    if (s.password_file && s.password_env) {
        return std::unexpected(say<msg::declared_two_passwords>(where(index, s.id, "password_env")));
    }
    if (const json::Value* k = v.find("keep_alive"); k != nullptr) {
        if (!k->is_bool()) {
            return std::unexpected(say<msg::declared_not_bool>(where(index, s.id, "keep_alive")));
        }
        s.keep_alive = k->as_bool();
    }
    if (const json::Value* t = v.find("timeout_ms"); t != nullptr) {
        if (t->is_uint()) s.timeout_ms = t->as_uint();
        else if (t->is_int() && t->as_int() >= 0) s.timeout_ms = static_cast<uint64_t>(t->as_int());
        else return std::unexpected(say<msg::declared_negative>(where(index, s.id, "timeout_ms")));
    }
    return s;
}

bool same_entry(const ResolvedSession& a, const ResolvedSession& b) {
    const DeclaredSession& x = a.entry;
    const DeclaredSession& y = b.entry;
    return x.id == y.id && x.login == y.login && x.server == y.server &&
           x.keep_alive == y.keep_alive && x.timeout_ms == y.timeout_ms && a.password == b.password;
}

// `text` with every occurrence of `secret` replaced, for a line or an answer.
std::string without(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
        at += 3;
    }
    return text;
}

json::Array id_array(const std::vector<std::string>& ids) {
    json::Array a;
    for (const std::string& id : ids) a.emplace_back(id);
    return a;
}

std::atomic<DeclaredSessions*> g_declared{nullptr};

}  // namespace

std::expected<std::vector<DeclaredSession>, std::string> parse_sessions_text(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(say<msg::declared_file_not_json>(doc.error().to_string()));
    if (!doc->is_object()) return std::unexpected(say<msg::declared_file_not_object>());
    for (const auto& [name, value] : doc->as_object()) {
        (void)value;
        if (name != "sessions") {
            return std::unexpected(
                say<msg::declared_file_unknown_member>(json::to_string(json::Value(name))));
        }
    }
    const json::Value* list = doc->find("sessions");
    if (list == nullptr || !list->is_array()) {
        return std::unexpected(say<msg::declared_file_no_list>());
    }
    std::vector<DeclaredSession> out;
    std::vector<std::string> folded;
    for (size_t i = 0; i < list->as_array().size(); ++i) {
        auto entry = read_entry(list->as_array()[i], i);
        if (!entry) return std::unexpected(std::move(entry.error()));
        const std::string f = fold_session_id(entry->id);
        if (auto it = std::find(folded.begin(), folded.end(), f); it != folded.end()) {
            const size_t first = static_cast<size_t>(it - folded.begin());
            return std::unexpected(say<msg::declared_duplicate_id>(where(i, entry->id, "id"),
                                                                   where(first, out[first].id)));
        }
        folded.push_back(f);
        out.push_back(std::move(*entry));
    }
    return out;
}

std::expected<std::vector<ResolvedSession>, std::string> load_sessions_file(
    std::string_view path, std::vector<std::string>* warnings) {
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(say<msg::declared_file_unreadable>(platform::os_error_text(text.error())));
    auto entries = parse_sessions_text(*text);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<ResolvedSession> out;
    for (size_t i = 0; i < entries->size(); ++i) {
        DeclaredSession& e = (*entries)[i];
        ResolvedSession r;
        if (e.password_env) {
            auto value = platform::get_env(*e.password_env);
            if (!value || value->empty()) {
                return std::unexpected(say<msg::declared_password_env_unset>(
                    where(i, e.id, "password_env"), *e.password_env));
            }
            r.password = std::move(*value);
        } else {
            auto value = platform::read_file(*e.password_file);
            if (!value) {
                return std::unexpected(say<msg::declared_password_file_unreadable>(
                    where(i, e.id, "password_file"), *e.password_file,
                    platform::os_error_text(value.error())));
            }
            // One line in a file: its line break is not part of the password.
            std::string pw = std::move(*value);
            while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
            if (pw.empty()) {
                return std::unexpected(say<msg::declared_password_file_empty>(
                    where(i, e.id, "password_file"), *e.password_file));
            }
            r.password = std::move(pw);
            if (warnings != nullptr && platform::readable_by_others(*e.password_file) == true) {
                warnings->push_back(say<msg::declared_password_file_open>(e.id, *e.password_file));
            }
        }
        r.entry = std::move(e);
        out.push_back(std::move(r));
    }
    return out;
}

std::string_view declared_state_name(DeclaredState s) {
    switch (s) {
        case DeclaredState::Pending: return "pending";
        case DeclaredState::Launching: return "launching";
        case DeclaredState::Up: return "up";
        case DeclaredState::Failed: return "failed";
    }
    return "pending";
}

DeclaredSessions::DeclaredSessions(std::string path) : path_(std::move(path)) {
    if (path_.empty()) ready_ = true;
}

std::expected<void, std::string> DeclaredSessions::load() {
    if (path_.empty()) return {};
    std::vector<std::string> warnings;
    auto entries = load_sessions_file(path_, &warnings);
    if (!entries) {
        return std::unexpected(say<msg::declared_load_refused>(path_, entries.error()));
    }
    for (const std::string& w : warnings) platform::write_stderr_line(w);
    std::lock_guard lock(mu_);
    applied_ = std::move(*entries);
    status_.clear();
    for (const ResolvedSession& s : applied_) status_.push_back({s.entry.id, DeclaredState::Pending, {}});
    if (applied_.empty()) ready_ = true;
    return {};
}

void DeclaredSessions::start(SessionRegistry& registry, KeepAlive& watches, const Deploy& deploy) {
    std::vector<ResolvedSession> entries;
    {
        std::lock_guard lock(mu_);
        registry_ = &registry;
        watches_ = &watches;
        deploy_ = &deploy;
        started_ = true;
        entries = applied_;
    }
    if (entries.empty()) return;
    platform::write_stderr_line(say<msg::declared_launching>(entries.size(), path_));
    auto run = [this, entries = std::move(entries)] {
        std::lock_guard apply(apply_mu_);
        launch_all(entries);
        std::lock_guard lock(mu_);
        ready_ = true;
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();
    }
}

void DeclaredSessions::set_state(const std::string& id, DeclaredState state, std::string error) {
    std::lock_guard lock(mu_);
    for (DeclaredStatus& s : status_) {
        if (s.id == id) {
            s.state = state;
            s.error = std::move(error);
            return;
        }
    }
    status_.push_back({id, state, std::move(error)});
}

void DeclaredSessions::launch_one(const ResolvedSession& s) {
    set_state(s.entry.id, DeclaredState::Launching);
    json::Object params;
    params["id"] = s.entry.id;
    params["login"] = s.entry.login;
    params["password"] = s.password;
    params["server"] = s.entry.server;
    params["keep_alive"] = s.entry.keep_alive;
    params["timeout_ms"] = s.entry.timeout_ms;
    RpcResult r = bridge_launch(*registry_, *watches_, *deploy_, json::Value(std::move(params)));
    if (r) {
        set_state(s.entry.id, DeclaredState::Up);
        return;
    }
    const std::string why = without(r.error().message, s.password);
    platform::write_stderr_line(say<msg::declared_launch_failed>(s.entry.id, why));
    set_state(s.entry.id, DeclaredState::Failed, why);
}

void DeclaredSessions::launch_all(const std::vector<ResolvedSession>& entries) {
    // Threads of their own: a launch can take minutes, which the shared helpers of
    // run_together must not be held for.
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < entries.size(); i = next++) launch_one(entries[i]);
    };
    std::vector<std::thread> threads;
    for (size_t n = 1; n < std::min(kDeclaredParallel, entries.size()); ++n) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer at a time
        }
    }
    work();
    for (std::thread& t : threads) t.join();
}

RpcResult DeclaredSessions::reload() {
    if (path_.empty()) {
        return std::unexpected(rpc_error(kInvalidParams, say<msg::declared_no_file>()));
    }
    std::lock_guard apply(apply_mu_);
    SessionRegistry* registry = nullptr;
    KeepAlive* watches = nullptr;
    {
        std::lock_guard lock(mu_);
        registry = registry_;
        watches = watches_;
    }
    std::vector<std::string> warnings;
    auto loaded = load_sessions_file(path_, &warnings);
    if (!loaded) {
        const std::string line = say<msg::declared_reload_refused>(path_, loaded.error());
        platform::write_stderr_line(line);
        return std::unexpected(rpc_error(kInvalidParams, line.substr(9)));
    }
    for (const std::string& w : warnings) platform::write_stderr_line(w);
    std::vector<ResolvedSession> before;
    {
        std::lock_guard lock(mu_);
        before = applied_;
    }
    auto find_in = [](const std::vector<ResolvedSession>& list, const std::string& id) {
        return std::find_if(list.begin(), list.end(),
                            [&](const ResolvedSession& s) { return s.entry.id == id; });
    };
    std::vector<std::string> removed, launched, relaunched, kept;
    for (const ResolvedSession& old : before) {
        if (find_in(*loaded, old.entry.id) == loaded->end()) removed.push_back(old.entry.id);
    }
    std::vector<ResolvedSession> to_launch;
    for (const ResolvedSession& s : *loaded) {
        auto old = find_in(before, s.entry.id);
        if (old != before.end() && !same_entry(*old, s)) {
            relaunched.push_back(s.entry.id);
        } else {
            // New, or unchanged but not running (failed, shut down by a caller, given up on).
            auto found = registry != nullptr ? registry->find(s.entry.id) : std::nullopt;
            const bool running =
                found && (!found->watch || found->watch->phase() != WatchPhase::Failed);
            if (old != before.end() && running) {
                kept.push_back(s.entry.id);
                continue;
            }
            launched.push_back(s.entry.id);
        }
        to_launch.push_back(s);
    }
    {
        std::lock_guard lock(mu_);
        applied_ = *loaded;
        std::vector<DeclaredStatus> next;
        for (const ResolvedSession& s : applied_) {
            auto it = std::find_if(status_.begin(), status_.end(),
                                   [&](const DeclaredStatus& d) { return d.id == s.entry.id; });
            next.push_back(it != status_.end() ? *it
                                               : DeclaredStatus{s.entry.id, DeclaredState::Pending, {}});
        }
        status_ = std::move(next);
    }
    platform::write_stderr_line(say<msg::declared_reloaded>(launched.size(), relaunched.size(),
                                                            removed.size(), kept.size()));
    if (registry != nullptr) {
        auto shut = [&](const std::string& id) {
            json::Object p;
            p["id"] = id;
            (void)bridge_shutdown(*registry, *watches, json::Value(std::move(p)));
        };
        for (const std::string& id : removed) shut(id);
        for (const std::string& id : relaunched) shut(id);
        launch_all(to_launch);
    }
    json::Object out;
    out["kept"] = id_array(kept);
    out["launched"] = id_array(launched);
    out["ok"] = true;
    out["relaunched"] = id_array(relaunched);
    out["shut_down"] = id_array(removed);
    json::Array failed;
    for (const DeclaredStatus& s : statuses()) {
        if (s.state == DeclaredState::Failed) failed.emplace_back(s.id);
    }
    out["failed"] = std::move(failed);
    return out;
}

bool DeclaredSessions::ready() const {
    std::lock_guard lock(mu_);
    return ready_;
}

std::vector<DeclaredStatus> DeclaredSessions::statuses() const {
    std::lock_guard lock(mu_);
    return status_;
}

json::Object DeclaredSessions::readiness() const {
    std::lock_guard lock(mu_);
    json::Array list;
    uint64_t launched = 0;
    for (const DeclaredStatus& s : status_) {
        json::Object e;
        e["id"] = s.id;
        e["state"] = declared_state_name(s.state);
        if (s.state == DeclaredState::Failed) e["error"] = s.error;
        if (s.state == DeclaredState::Up || s.state == DeclaredState::Failed) ++launched;
        list.emplace_back(std::move(e));
    }
    json::Object out;
    out["declared"] = static_cast<uint64_t>(status_.size());
    out["launched"] = launched;
    out["ready"] = ready_;
    out["sessions"] = std::move(list);
    return out;
}

DeclaredSessions* declared_sessions() { return g_declared.load(); }
void install_declared_sessions(DeclaredSessions* d) { g_declared.store(d); }

std::expected<DeclaredSessions*, std::string> prepare_declared_sessions() {
    // Never destroyed: launches and reloads may still run while the process exits.
    auto* d = new DeclaredSessions(platform::get_env("VARDLEN_SESSIONS").value_or(""));
    if (auto ok = d->load(); !ok) return std::unexpected(std::move(ok.error()));
    install_declared_sessions(d);
    return d;
}

RpcResult bridge_reload() {
    if (DeclaredSessions* d = declared_sessions()) return d->reload();
    return std::unexpected(rpc_error(kInvalidParams, say<msg::declared_no_file>()));
}

RpcResult bridge_ready() {
    if (DeclaredSessions* d = declared_sessions()) return d->readiness();
    return DeclaredSessions("").readiness();
}

void begin_declared_sessions(SessionRegistry& registry, KeepAlive& watches, const Deploy& deploy) {
    DeclaredSessions* d = declared_sessions();
    if (d == nullptr) return;
    d->start(registry, watches, deploy);
    if (!d->path().empty()) {
        (void)platform::on_hangup([d] { (void)d->reload(); });
    }
}

std::vector<std::pair<std::string, std::string>> declared_absent(
    const std::vector<std::string>& listed) {
    std::vector<std::pair<std::string, std::string>> out;
    DeclaredSessions* d = declared_sessions();
    if (d == nullptr) return out;
    for (const DeclaredStatus& s : d->statuses()) {
        const bool registered = std::find(listed.begin(), listed.end(), s.id) != listed.end();
        if (registered || s.state == DeclaredState::Up) continue;
        out.emplace_back(s.id, s.state == DeclaredState::Failed ? "failed" : "starting");
    }
    return out;
}

}  // namespace vg
