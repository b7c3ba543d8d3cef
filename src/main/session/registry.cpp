#include "main/session/registry.h"

#include "core/messages.h"
#include "core/percent.h"
#include "platform/platform.h"
#include "supervisor/session_dir.h"

namespace vg {

std::string fold_session_id(std::string_view id) { return platform::to_lower(id); }

std::optional<std::string> case_clash_in(const std::unordered_map<std::string, Session>& sessions,
                                         std::string_view id) {
    const std::string folded = fold_session_id(id);
    for (const auto& [key, s] : sessions) {
        if (key != id && fold_session_id(key) == folded) return key;
    }
    return std::nullopt;
}

RpcError case_clash_error(std::string_view id, std::string_view existing) {
    return rpc_error(kInvalidParams, say<msg::session_id_case_clash>(id, existing));
}

namespace {

std::expected<std::shared_ptr<PipePool>, RpcError> routed(const Session& s) {
    if (s.watch) {
        if (auto refused = s.watch->call_error()) return std::unexpected(std::move(*refused));
    }
    return s.pool;
}

SessionListing listing_of(const Session& s) {
    return SessionListing{s.id,     s.login, s.server, s.spawned(), s.pool, s.watch,
                          s.child ? s.child->pid() : 0, s.launch_seconds, s.replay};
}

}  // namespace

std::expected<std::shared_ptr<PipePool>, RpcError> SessionRegistry::route(
    const std::optional<std::string>& id) {
    std::lock_guard lock(mu_);
    if (id) {
        auto it = sessions_.find(*id);
        if (it == sessions_.end()) {
            return std::unexpected(
                rpc_error(kUnknownSession, say<msg::session_not_found_launch>(*id)));
        }
        return routed(it->second);
    }
    if (sessions_.size() != 1) {
        return std::unexpected(
            rpc_error(kUnknownSession, say<msg::session_ambiguous_post>(sessions_.size())));
    }
    return routed(sessions_.begin()->second);
}

size_t SessionRegistry::size() {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

int32_t SessionRegistry::first_build() {
    std::lock_guard lock(mu_);
    if (sessions_.empty()) return 0;
    const auto& pool = sessions_.begin()->second.pool;
    return pool ? pool->build() : 0;
}

std::optional<Session> SessionRegistry::insert(Session s) {
    std::optional<Session> old;
    std::lock_guard lock(mu_);
    refused_launches_.erase(s.id);
    auto it = sessions_.find(s.id);
    if (it == sessions_.end()) {
        std::string key = s.id;
        sessions_.emplace(std::move(key), std::move(s));
    } else {
        old = std::move(it->second);
        it->second = std::move(s);
    }
    return old;
}

void SessionRegistry::note_refused_launch(const std::string& id, std::string dir) {
    std::lock_guard lock(mu_);
    refused_launches_[id] = std::move(dir);
}

std::vector<SessionDir> SessionRegistry::refused_launch_dirs() {
    std::vector<SessionDir> out;
    std::lock_guard lock(mu_);
    for (const auto& [id, dir] : refused_launches_) {
        if (!sessions_.contains(id)) out.push_back(SessionDir{id, dir});
    }
    return out;
}

std::optional<Session> SessionRegistry::remove(const std::string& id) {
    std::lock_guard lock(mu_);
    auto node = sessions_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

std::vector<Session> SessionRegistry::drain_all() {
    std::vector<Session> out;
    std::lock_guard lock(mu_);
    out.reserve(sessions_.size());
    for (auto& [id, s] : sessions_) out.push_back(std::move(s));
    sessions_.clear();
    return out;
}

std::vector<SessionListing> SessionRegistry::listing() {
    std::vector<SessionListing> out;
    std::lock_guard lock(mu_);
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.push_back(listing_of(s));
    return out;
}

std::string SessionRegistry::path_id(std::string_view raw) {
    std::string decoded = percent_decoded(raw);
    std::lock_guard lock(mu_);
    if (decoded == raw || sessions_.contains(std::string(raw)) ||
        !platform::is_valid_utf8(decoded)) {
        return std::string(raw);
    }
    return decoded;
}

std::optional<SessionListing> SessionRegistry::find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return listing_of(it->second);
}

std::optional<std::string> SessionRegistry::case_clash(std::string_view id) {
    std::lock_guard lock(mu_);
    return case_clash_in(sessions_, id);
}

std::vector<SessionDir> SessionRegistry::session_dirs() {
    std::vector<SessionDir> out;
    std::lock_guard lock(mu_);
    for (const auto& [key, s] : sessions_) {
        if (s.dir) out.push_back(SessionDir{s.id, *s.dir});
    }
    return out;
}

std::optional<std::string> SessionRegistry::register_attached(const std::string& id,
                                                              std::string server, std::string pipe,
                                                              Mt5Client&& client) {
    std::lock_guard lock(mu_);
    if (auto existing = case_clash_in(sessions_, id)) return existing;
    auto account = client.account_info();
    Session s;
    s.id = id;
    s.server = std::move(server);
    s.login = account ? account->login : 0;
    s.pool = PipePool::from_client(std::move(pipe), std::move(client));
    sessions_.insert_or_assign(id, std::move(s));
    return std::nullopt;
}

std::optional<int64_t> SessionRegistry::evict(const std::string& id,
                                              const std::function<void()>& before_kill) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    Session old = std::move(it->second);
    sessions_.erase(it);
    before_kill();
    if (old.child) {
        kill_term_tree(*old.child);
        old.child->process.close();
    }
    return old.login;
}

bool SessionRegistry::end_terminal(const std::string& id, const WatchState* owner) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.watch.get() != owner) return false;
    if (auto& child = it->second.child) {
        kill_term_tree(*child);
        child->process.close();
        child.reset();
    }
    return true;
}

bool SessionRegistry::set_watch(const std::string& id, std::shared_ptr<WatchState> watch) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.watch || !it->second.spawned()) return false;
    it->second.watch = std::move(watch);
    return true;
}

void reap_session(Session s, bool remove_dir) {
    if (s.child) {
        kill_term_tree(*s.child);
        s.child->process.close();
    }
    // What another running terminal still holds (the shared executable) is deferred, with a line.
    if (remove_dir && s.dir) (void)remove_session_dir(*s.dir);
    // The pool share goes with `s`; the pool closes its connections with its last share.
}

}  // namespace vg
