// Opening and resuming streams, and ending a session's streams.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>

#include "core/messages.h"
#include "main/events/feed.h"
#include "main/events/topics.h"
#include "main/http/envelope.h"
#include "methods/params.h"

namespace vg {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kBeginWait{10000};  // longest wait of a new stream for its
                                                        // topics' polling
constexpr std::string_view kResetReason =
    "events after Last-Event-ID are no longer held; read the state again";

std::atomic<EventHub*> g_hub{nullptr};

StreamOpening refusal(const RpcError& e) { return StreamOpening{nullptr, error_envelope(e)}; }

std::string end_event(std::string_view reason, uint64_t id) {
    json::Object data;
    data["reason"] = std::string(reason);
    return event_text("end", id, json::Value(std::move(data)));
}

// Under feed.mu: whether every key of `keys` was polled without a break since the event after
// `last`, and the history still holds everything after it. An id the feed never handed out
// (another feed's, or a run's before) is not.
bool lossless_after(const EventHub::Feed& feed, const std::set<std::string>& keys, uint64_t last) {
    if (last >= feed.next_id) return false;
    for (const std::string& k : keys) {
        auto it = feed.covered_since.find(k);
        if (it == feed.covered_since.end() || it->second > last + 1) return false;
    }
    return feed.history.empty() || feed.history.front()->id <= last + 1;
}

// Under feed.mu: what a new subscriber gets first. A resume gets what it missed, or "reset";
// a newcomer the current account and session state, oldest first.
void catch_up_locked(const EventHub::Feed& feed, Subscriber& sub, std::string_view last_event_id) {
    const std::set<std::string>& keys = sub.keys();
    if (!last_event_id.empty()) {
        const std::optional<uint64_t> last = parse_event_id(last_event_id);
        if (last && lossless_after(feed, keys, *last)) {
            for (const EventPtr& e : feed.history) {
                if (e->id > *last && keys.count(e->key)) sub.push(e);
            }
            return;
        }
        json::Object data;
        data["reason"] = std::string(kResetReason);
        const uint64_t id = feed.next_id - 1;
        sub.push(std::make_shared<Event>(
            Event{id, "", event_text("reset", id, json::Value(std::move(data))), Clock::now()}));
        return;
    }
    std::vector<EventPtr> state;
    for (const auto& [k, e] : feed.latest_state) {
        if (keys.count(k)) state.push_back(e);
    }
    std::sort(state.begin(), state.end(),
              [](const EventPtr& a, const EventPtr& b) { return a->id < b->id; });
    for (const EventPtr& e : state) sub.push(e);
}

// The session a target names and its topics, or the refusal.
struct Request {
    std::string id;
    Topics topics;
};
std::expected<Request, RpcError> read_request(SessionRegistry& registry, std::string_view target) {
    const size_t q = target.find('?');
    const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    auto topics = parse_topics(query);
    if (!topics) return std::unexpected(std::move(topics.error()));
    std::string id = registry.path_id(session_id_from_target(target.substr(0, q)).value_or(""));
    if (id.empty()) {
        auto all = registry.listing();
        if (all.size() != 1) {
            return std::unexpected(
                rpc_error(kUnknownSession, say<msg::session_ambiguous_get>(all.size())));
        }
        id = all.front().id;
    }
    return Request{std::move(id), std::move(*topics)};
}

// Symbols are checked with the terminal before anything streams.
std::optional<RpcError> check_symbols(PipePool& pool, const Topics& topics) {
    if (topics.ticks.empty() && topics.bars.empty()) return std::nullopt;
    auto lease = pool.checkout();
    if (!lease) return mt5_err(std::move(lease.error()));
    std::set<std::string> symbols(topics.ticks.begin(), topics.ticks.end());
    for (const BarTopic& b : topics.bars) symbols.insert(b.symbol);
    for (const std::string& s : symbols) {
        auto info = lease->client().symbol_info(s);
        if (!info) return mt5_err(std::move(info.error()));
        if (!*info) return rpc_error(kUnknownSession, say<msg::unknown_symbol>(s));
    }
    return std::nullopt;
}

// The stream is answered once every topic is being polled: whatever happens after the answer
// arrives reaches the client.
void await_coverage(EventHub::Feed& feed, const std::set<std::string>& keys) {
    std::unique_lock lock(feed.mu);
    feed.began.wait_for(lock, kBeginWait, [&] {
        if (feed.stopping) return true;
        return std::all_of(keys.begin(), keys.end(),
                           [&](const std::string& k) { return feed.covered_since.count(k) > 0; });
    });
}

}  // namespace

std::optional<uint64_t> parse_event_id(std::string_view text) {
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    auto [at, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || at != end) return std::nullopt;
    return v;
}

EventHub::EventHub(SessionRegistry& registry, EventSettings settings)
    : registry_(registry), settings_(settings) {}

EventHub::~EventHub() {
    end_all("quit");
    std::vector<std::shared_ptr<Feed>> ended;
    {
        std::lock_guard lock(mu_);
        ended.swap(ended_);
    }
    ended.clear();  // each joins its poller
}

std::shared_ptr<EventHub::Feed> EventHub::feed_for(const std::string& id) {
    std::lock_guard lock(mu_);
    // Under mu_, which end_session takes after the session left the registry: a feed made
    // here is either seen and ended there, or not made.
    if (!registry_.find(id)) return nullptr;
    reap_ended_locked();
    auto& f = feeds_[id];
    if (!f) {
        f = std::make_shared<Feed>(registry_, id, settings_);
        // A replay's events are numbered from a fixed value, so that the same data and requests
        // give the same events on any run.
        auto s = registry_.find(id);
        if (s && s->replay) f->next_id = kReplayFirstEventId;
    }
    return f;
}

bool EventHub::sync(const std::string& id, std::chrono::milliseconds limit) {
    std::shared_ptr<Feed> feed;
    {
        std::lock_guard lock(mu_);
        auto it = feeds_.find(id);
        if (it == feeds_.end()) return true;
        feed = it->second;
    }
    std::unique_lock lock(feed->mu);
    if (!feed->running) return true;
    const uint64_t ticket = ++feed->sync_asked;
    feed->wake.notify_all();
    return feed->synced.wait_for(lock, limit, [&] {
        return feed->sync_done >= ticket || !feed->running || feed->stopping;
    });
}

void EventHub::reap_ended_locked() {
    std::erase_if(ended_, [](const std::shared_ptr<Feed>& f) {
        std::lock_guard lock(f->mu);
        return !f->running;
    });
}

size_t EventHub::open_streams() const {
    std::vector<std::shared_ptr<Feed>> feeds;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, f] : feeds_) feeds.push_back(f);
        feeds.insert(feeds.end(), ended_.begin(), ended_.end());
    }
    size_t n = 0;
    for (const auto& f : feeds) {
        std::lock_guard lock(f->mu);
        for (const auto& s : f->subs) n += s->live() ? 1 : 0;
    }
    return n;
}

StreamOpening EventHub::open(std::string_view target, std::string_view last_event_id) {
    auto request = read_request(registry_, target);
    if (!request) return refusal(request.error());
    auto pool = registry_.route(request->id);
    if (!pool) return refusal(pool.error());
    if (open_streams() >= settings_.max_streams) {
        return refusal(rpc_error(kServerError, say<msg::streams_at_limit>(settings_.max_streams)));
    }
    if (auto bad = check_symbols(**pool, request->topics)) return refusal(*bad);

    const std::vector<std::string> key_list = request->topics.keys();
    std::set<std::string> keys(key_list.begin(), key_list.end());
    auto feed = feed_for(request->id);
    if (!feed) return refusal(rpc_error(kUnknownSession, say<msg::stream_session_ended>(request->id)));
    std::shared_ptr<Subscriber> sub;
    {
        std::lock_guard lock(feed->mu);
        sub = std::make_shared<Subscriber>(keys, settings_.queue_events, feed->next_slot++);
        if (feed->stopping) {
            // Ended between the look-up and now: this stream ends as the others did.
            sub->finish(feed->end_text);
            return StreamOpening{sub, {}};
        }
        catch_up_locked(*feed, *sub, last_event_id);
        feed->subs.push_back(sub);
        feed->start_locked();
    }
    sub->flush();
    feed->wake.notify_all();
    await_coverage(*feed, keys);
    return StreamOpening{sub, {}};
}

void EventHub::end_session(const std::string& id, std::string_view reason) {
    std::shared_ptr<Feed> feed;
    {
        std::lock_guard lock(mu_);
        auto it = feeds_.find(id);
        if (it == feeds_.end()) return;
        feed = std::move(it->second);
        feeds_.erase(it);
        {
            std::lock_guard feed_lock(feed->mu);
            feed->stop_locked(end_event(reason, feed->next_id++));
        }
        // Kept until its poller returned: joining it here could wait for a pipe read.
        ended_.push_back(feed);
        reap_ended_locked();
    }
}

void EventHub::end_all(std::string_view reason) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, f] : feeds_) ids.push_back(id);
    }
    for (const std::string& id : ids) end_session(id, reason);
}

EventHub* event_hub() { return g_hub.load(); }
void install_event_hub(EventHub* hub) { g_hub.store(hub); }

}  // namespace vg
