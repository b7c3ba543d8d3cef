#include "main/order_ids.h"

#include <utility>

#include "core/messages.h"
#include "platform/platform.h"

namespace vg {

namespace {

constexpr int64_t kKeepSeconds = 24 * 3600;
constexpr size_t kCommentUnits = 31;

int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string result_text(const RpcResult& r) {
    json::Object o;
    if (r) {
        o.emplace("result", *r);
    } else {
        json::Object e{{"code", r.error().code}, {"message", r.error().message}};
        if (r.error().data) e.emplace("data", *r.error().data);
        o.emplace("error", std::move(e));
    }
    return json::to_string(json::Value(std::move(o)));
}

RpcResult result_of(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(rpc_error(kServerError, "client_order_id: stored result unreadable"));
    if (json::Value* r = const_cast<json::Value*>(v->find("result"))) return std::move(*r);
    const json::Value* e = v->find("error");
    RpcError err{kServerError, "", std::nullopt};
    if (e) {
        if (const json::Value* c = e->find("code"); c && c->is_int()) err.code = c->as_int();
        if (const json::Value* m = e->find("message"); m && m->is_string()) err.message = m->as_string();
        if (const json::Value* d = e->find("data")) err.data = *d;
    }
    return std::unexpected(std::move(err));
}

}  // namespace

bool valid_client_order_id(std::string_view id) {
    if (id.empty() || id.size() > 16) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string stamped_comment(std::string_view id, std::string_view comment) {
    std::string out(id);
    if (comment.empty()) return out;
    size_t units = out.size() + 1;
    std::string tail;
    // Whole UTF-8 sequences only; a character beyond U+FFFF takes two UTF-16 units.
    for (size_t i = 0; i < comment.size();) {
        const unsigned char lead = static_cast<unsigned char>(comment[i]);
        const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const size_t cost = len == 4 ? 2 : 1;
        if (units + cost > kCommentUnits || i + len > comment.size()) break;
        tail.append(comment.substr(i, len));
        units += cost;
        i += len;
    }
    if (!tail.empty()) out += " " + tail;
    return out;
}

ClientOrderIds::ClientOrderIds(std::string file) : file_(std::move(file)) {
    if (file_.empty()) return;
    auto text = platform::read_file(file_);
    if (!text) return;
    auto v = json::parse(*text);
    if (!v || !v->is_object()) return;
    const int64_t now = now_s();
    for (const auto& [id, e] : v->as_object()) {
        const json::Value* fp = e.find("fingerprint");
        const json::Value* at = e.find("at");
        const json::Value* state = e.find("state");
        const json::Value* result = e.find("result");
        if (!fp || !fp->is_string() || !at || !at->is_int() || !state || !state->is_string()) continue;
        if (now - at->as_int() >= kKeepSeconds) continue;
        Entry entry{fp->as_string(), State::Done, {}, at->as_int()};
        // An id in flight when the service stopped has an unknown outcome.
        if (state->as_string() != "done") {
            entry.state = State::Uncertain;
        } else if (result && result->is_string()) {
            entry.result = result->as_string();
        } else {
            entry.state = State::Uncertain;
        }
        ids_.emplace(id, std::move(entry));
    }
}

void ClientOrderIds::expire_locked(int64_t now) {
    std::erase_if(ids_, [&](const auto& kv) {
        return kv.second.state != State::InFlight && now - kv.second.at >= kKeepSeconds;
    });
}

void ClientOrderIds::save_locked() {
    if (file_.empty()) return;
    json::Object o;
    for (const auto& [id, e] : ids_) {
        const char* state = e.state == State::Done ? "done" : e.state == State::InFlight ? "sending" : "uncertain";
        json::Object entry{{"fingerprint", e.fingerprint}, {"at", e.at}, {"state", state}};
        if (e.state == State::Done) entry.emplace("result", e.result);
        o.emplace(id, std::move(entry));
    }
    auto saved = platform::replace_file(file_, file_ + ".tmp", json::to_string(json::Value(std::move(o))));
    if (!saved) {
        platform::write_stderr_line(say<msg::client_order_ids_write_failed>(
            file_, platform::os_error_text(saved.error().error)));
    }
}

ClientOrderIds::Begin ClientOrderIds::begin(const std::string& id, const std::string& fingerprint) {
    std::unique_lock lock(mu_);
    const int64_t now = now_s();
    expire_locked(now);
    for (;;) {
        auto it = ids_.find(id);
        if (it == ids_.end()) {
            ids_.emplace(id, Entry{fingerprint, State::InFlight, {}, now});
            // Written before the send: a service that stops during it knows the outcome is unknown.
            save_locked();
            return {Step::Send, json::Value()};
        }
        if (it->second.fingerprint != fingerprint) {
            return {Step::Refuse,
                    std::unexpected(rpc_error(kInvalidParams, say<msg::client_order_id_reused>(id)))};
        }
        if (it->second.state == State::Done) return {Step::Answer, result_of(it->second.result)};
        if (it->second.state == State::Uncertain) {
            it->second.state = State::InFlight;
            return {Step::Uncertain, json::Value()};
        }
        done_.wait(lock);
    }
}

void ClientOrderIds::finish(const std::string& id, const RpcResult& result) {
    std::lock_guard lock(mu_);
    Entry& e = ids_[id];
    e.state = State::Done;
    e.result = result_text(result);
    e.at = now_s();
    save_locked();
    done_.notify_all();
}

void ClientOrderIds::forget(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.erase(id);
    save_locked();
    done_.notify_all();
}

void ClientOrderIds::uncertain(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = ids_.find(id);
    if (it != ids_.end()) it->second.state = State::Uncertain;
    save_locked();
    done_.notify_all();
}

}  // namespace vg
