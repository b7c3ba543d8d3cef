#include "main/events/feed.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace vg {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kSlowEvery = 10;  // trades, account and bars: every 10th poll
constexpr milliseconds kSessionEvery{1000};

std::atomic<uint64_t> g_id_floor{0};  // above every id a feed of this process handed out

}  // namespace

uint64_t first_event_id() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // One id left out after an earlier feed's last: its last id never looks like "just before
    // this feed's first".
    return std::max(static_cast<uint64_t>(std::max<int64_t>(us, 1)), g_id_floor.load() + 1);
}

void retire_event_ids(uint64_t next_id) {
    uint64_t seen = g_id_floor.load();
    while (seen < next_id && !g_id_floor.compare_exchange_weak(seen, next_id)) {
    }
}

EventHub::Feed::Feed(SessionRegistry& r, std::string i, const EventSettings& s)
    : registry(r), id(std::move(i)), settings(s), next_id(first_event_id()) {}

EventHub::Feed::~Feed() {
    {
        std::lock_guard lock(mu);
        stopping = true;
    }
    wake.notify_all();
    if (poller.joinable()) poller.join();
}

void EventHub::Feed::publish_locked(const std::string& key, std::string_view topic,
                                    const json::Value& data) {
    auto e = std::make_shared<Event>();
    e->id = next_id++;
    e->key = key;
    e->text = event_text(topic, e->id, data);
    e->at = Clock::now();
    EventPtr ev = std::move(e);
    history.push_back(ev);
    while (history.size() > settings.history_events ||
           (!history.empty() && ev->at - history.front()->at > milliseconds(settings.history_ms))) {
        history.pop_front();
    }
    if (key == "account" || key == "session") latest_state[key] = ev;
    for (const auto& s : subs) {
        if (s->keys().count(key)) s->push(ev);
    }
}

void EventHub::Feed::publish(const std::string& key, std::string_view topic,
                             const json::Value& data) {
    std::lock_guard lock(mu);
    publish_locked(key, topic, data);
}

void EventHub::Feed::start_locked() {
    if (running || stopping) return;
    if (poller.joinable()) poller.join();  // a poller that ended on its own
    running = true;
    poller = std::thread([this] { run(); });
}

void EventHub::Feed::stop_locked(std::string text) {
    if (stopping) return;
    end_text = std::move(text);
    for (const auto& s : subs) s->finish(end_text);
    stopping = true;
    retire_event_ids(next_id);
    wake.notify_all();
    began.notify_all();
    synced.notify_all();
}

bool EventHub::Feed::stopped() {
    std::lock_guard lock(mu);
    return stopping;
}

std::set<std::string> EventHub::Feed::wanted() {
    std::lock_guard lock(mu);
    std::erase_if(subs, [](const auto& s) { return !s->live(); });
    std::set<std::string> keys;
    for (const auto& s : subs) keys.insert(s->keys().begin(), s->keys().end());
    return keys;
}

void EventHub::Feed::retire_unwanted(std::set<std::string>& polling, std::set<std::string>& keys,
                                     bool lingering) {
    // A key no longer wanted stops being covered; one wanted anew starts afresh.
    for (auto it = polling.begin(); it != polling.end();) {
        if (keys.count(*it) || lingering) {
            keys.insert(*it);
            ++it;
            continue;
        }
        std::lock_guard lock(mu);
        covered_since.erase(*it);
        latest_state.erase(*it);
        if (it->starts_with("ticks:")) ticks.erase(it->substr(6));
        bars.erase(*it);
        it = polling.erase(it);
    }
}

void EventHub::Feed::end_polling_locked() {
    // Resumes from here on are resets: nothing of what they would need is kept.
    covered_since.clear();
    latest_state.clear();
    std::deque<EventPtr>().swap(history);
    ticks.clear();
    bars.clear();
    trades = TradeBook{};
    account_text.reset();
    session_text.reset();
    running = false;
    synced.notify_all();
}

bool EventHub::Feed::end_if_idle() {
    std::lock_guard lock(mu);
    // A subscriber that came in since the check keeps the poller.
    if (!subs.empty() && !stopping) return false;
    end_polling_locked();
    return true;
}

void EventHub::Feed::begin_new(PipePool& pool, const std::set<std::string>& keys,
                               std::set<std::string>& polling) {
    const bool fresh = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
        return k != "session" && !polling.count(k);
    });
    if (!fresh) return;
    auto lease = pool.checkout_background();
    if (!lease) return;
    bool any = false;
    for (const std::string& key : keys) {
        if (key == "session" || polling.count(key)) continue;
        if (begin(lease->client(), key)) {
            polling.insert(key);
            any = true;
        }
    }
    if (any) began.notify_all();
}

bool EventHub::Feed::wait_round(Clock::time_point next_round) {
    std::unique_lock lock(mu);
    if (!stopping) {
        wake.wait_until(lock, next_round, [&] { return stopping || sync_asked > sync_done; });
    }
    if (!stopping) return true;
    end_polling_locked();
    return false;
}

void EventHub::Feed::serve_syncs(uint64_t serving) {
    std::lock_guard lock(mu);
    if (serving <= sync_done) return;
    sync_done = serving;
    synced.notify_all();
}

// One round: the session topic when due (once a second), the keys wanted anew, then the
// polling of the ticks and, every kSlowEvery rounds, of the other topics; the streams are
// written as the ticks come in and at least once at the end.
void EventHub::Feed::run() {
    std::set<std::string> polling;
    Clock::time_point idle_since = Clock::now();
    Clock::time_point next_session{};
    const milliseconds period(std::max<uint64_t>(settings.poll_ms, 1));
    // Rounds start at a fixed rate, so that a round's own time does not stretch the period;
    // a round that overran starts the next one at once.
    Clock::time_point next_round = Clock::now();
    for (uint64_t round = 0;; ++round) {
        next_round = std::max(next_round + period, Clock::now());
        uint64_t serving = 0;  // the syncs this round answers
        {
            std::lock_guard lock(mu);
            serving = sync_asked;
        }
        std::set<std::string> keys = wanted();
        const auto now = Clock::now();
        if (!keys.empty()) idle_since = now;
        retire_unwanted(polling, keys, now - idle_since < milliseconds(settings.linger_ms));
        if (keys.empty()) {
            serve_syncs(serving);  // no topic: nothing for a sync to wait for
            if (end_if_idle()) return;
            continue;
        }
        // The round's cost of asking the terminal (its serial steps and its exchanges' time)
        // and of writing to the streams.
        const auto t0 = Clock::now();
        double tasks_us = 0, pass_us = 0;
        bool wrote = false;  // the streams were woken after the ticks
        size_t symbols = 0;
        const auto write = [&](bool only_news) {
            if (!only_news) wrote = true;
            const double took = flush_due(round, only_news);
            pass_us = std::max(pass_us, took);
            return took;
        };
        if (keys.count("session") && now >= next_session) {
            next_session = now + kSessionEvery;
            const bool first = !polling.count("session");
            if (first) {
                std::lock_guard lock(mu);
                covered_since["session"] = next_id;
                polling.insert("session");
            }
            poll_session();
            if (first) began.notify_all();
        }
        auto serial_end = Clock::now();
        if (auto pool = registry.route(id)) {
            begin_new(**pool, keys, polling);
            std::set<std::string> ready;
            for (const std::string& k : keys) {
                if (polling.count(k) && k != "session") ready.insert(k);
                if (k.starts_with("ticks:")) ++symbols;
            }
            serial_end = Clock::now();
            tasks_us = poll(**pool, ready, round % kSlowEvery == 0 || serving > sync_done, write);
        }
        if (!wrote) write(false);
        serve_syncs(serving);
        pacing.add_round(settings,
                         std::chrono::duration<double, std::micro>(serial_end - t0).count() +
                             tasks_us,
                         pass_us, symbols);
        if (!wait_round(next_round)) return;
    }
}

bool EventHub::Feed::begin(Mt5Client& c, const std::string& key) {
    bool ok = true;
    if (key.starts_with("ticks:")) {
        ok = begin_ticks(c, key.substr(6));
    } else if (key.starts_with("bars:")) {
        ok = begin_bars(c, key);
    } else if (key == "trades") {
        ok = begin_trades(c);
    } else if (key == "account") {
        account_text.reset();  // the first poll sends the current figures
    }
    if (!ok) return false;
    std::lock_guard lock(mu);
    covered_since[key] = next_id;
    return true;
}

}  // namespace vg
