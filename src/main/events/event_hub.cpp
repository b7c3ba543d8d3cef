#include "main/events/event_hub.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "main/events/topics.h"
#include "main/http/envelope.h"
#include "main/session/session_probe.h"
#include "methods/params.h"
#include "methods/record_json.h"
#include "pipeclient/errors.h"
#include "termlog/termlog.h"

namespace vg {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kAllTicks = 2;                   // the flags every tick series is asked with
constexpr int64_t kFarFuture = 4102444800;         // 2100-01-01: "up to now" for deal history
constexpr int64_t kDealSlack = 86400;              // deals are looked for from a day before the last
constexpr size_t kMaxTakeBytes = size_t{1} << 20;  // text handed to the connection at once
constexpr int kSlowEvery = 10;                     // trades, account and bars: every 10th poll
constexpr milliseconds kSessionEvery{1000};
constexpr milliseconds kBeginWait{10000};  // longest wait of a new stream for its topics' polling
// Connections a round polls its ticks topics on at once: one per kSymbolsPerConnection
// symbols, at most kPollConnections; the rest of the pool stays for callers.
constexpr size_t kPollConnections = 4;
constexpr size_t kSymbolsPerConnection = 8;
constexpr double kCostWeight = 1.0 / 16;  // of a round's figure in the running averages
// Polls without a new tick after which a symbol counts as quiet. A symbol at 50 ticks a second
// polled every 20 ms finds none in about one poll in six.
constexpr unsigned kStillRounds = 3;

std::atomic<EventHub*> g_hub{nullptr};

struct Event {
    uint64_t id = 0;
    std::string key;
    std::string text;  // the whole event, blank line included
    Clock::time_point at;
};
using EventPtr = std::shared_ptr<const Event>;

std::string event_text(std::string_view topic, uint64_t id, const json::Value& data) {
    std::string t = "event: ";
    t += topic;
    t += "\nid: ";
    t += std::to_string(id);
    t += "\ndata: ";
    t += json::to_string(data);
    t += "\n\n";
    return t;
}

json::Value object_with(json::Value v, std::string_view key, json::Value member) {
    if (v.is_object()) v.as_object()[std::string(key)] = std::move(member);
    return v;
}

// The JSON text of a record without the members that move with every tick.
std::string steady_text(json::Value v, std::initializer_list<std::string_view> moving) {
    if (v.is_object()) {
        for (std::string_view m : moving) v.as_object().erase(std::string(m));
    }
    return json::to_string(v);
}

}  // namespace

bool writes_each_symbol(double write_us, double poll_us, double period_us, size_t symbols) {
    const double passes = static_cast<double>(std::max<size_t>(symbols, 1));
    return !(write_us * passes > std::max(poll_us, period_us / 20));
}

uint64_t write_rounds(double write_us, double poll_us, double period_us, uint64_t max_rounds) {
    // Below a hundredth of the period the writes cost too little to be worth any delay.
    const double budget = std::max(poll_us, period_us / 100);
    const double most = static_cast<double>(std::max<uint64_t>(max_rounds, 1));
    if (!(write_us > budget) || !(budget > 0)) return 1;
    return static_cast<uint64_t>(std::min(std::ceil(write_us / budget), most));
}

// One subscriber's side of a stream: a bounded queue of shared events.
class Subscriber : public EventStream {
  public:
    Subscriber(std::set<std::string> keys, size_t cap, uint64_t slot)
        : keys_(std::move(keys)), cap_(cap), slot_(slot) {}

    const std::set<std::string>& keys() const { return keys_; }
    // Which rounds write this stream when streams take turns (flush_round).
    uint64_t slot() const { return slot_; }

    // Queues `e`; the reader is woken by flush(), once per poll round rather than per event,
    // so that a round's events leave in one write.
    void push(const EventPtr& e) {
        std::lock_guard lock(mu_);
        if (closed_ || ended_) return;
        // Once over, everything is dropped until the reader has caught up: the "lagged"
        // event then sits where the gap is.
        if (dropped_ > 0 || queue_.size() >= cap_) {
            ++dropped_;
            last_dropped_ = e->id;
        } else {
            queue_.push_back(e);
        }
    }

    // Wakes a waiting reader when there is something to take (the reader then writes on this
    // thread).
    void flush() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mu_);
            if (queue_.empty() && dropped_ == 0) return;
            wake = std::move(ready_);
            ready_ = nullptr;
        }
        if (wake) wake();
    }

    // A final event of this subscriber only; nothing is queued after it.
    void finish(std::string text) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mu_);
            if (closed_ || ended_) return;
            final_ = std::move(text);
            ended_ = true;
            wake = std::move(ready_);
            ready_ = nullptr;
        }
        if (wake) wake();
    }

    std::string take(std::function<void()> ready) override {
        std::lock_guard lock(mu_);
        std::string out;
        while (!queue_.empty() && out.size() < kMaxTakeBytes) {
            out += queue_.front()->text;
            queue_.pop_front();
        }
        if (queue_.empty() && dropped_ > 0) {
            json::Object data;
            data["dropped"] = static_cast<uint64_t>(dropped_);
            out += event_text("lagged", last_dropped_, json::Value(std::move(data)));
            dropped_ = 0;
        }
        if (queue_.empty() && ended_ && !final_.empty()) {
            out += final_;
            final_.clear();
            done_ = true;
        }
        if (out.empty() && !done_) ready_ = std::move(ready);
        return out;
    }

    bool ended() const override {
        std::lock_guard lock(mu_);
        return done_ || (ended_ && queue_.empty() && dropped_ == 0 && final_.empty());
    }

    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        ready_ = nullptr;
        queue_.clear();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

  private:
    const std::set<std::string> keys_;
    const size_t cap_;
    const uint64_t slot_;
    mutable std::mutex mu_;
    std::deque<EventPtr> queue_;  // guarded by mu_, as are the members below
    size_t dropped_ = 0;
    uint64_t last_dropped_ = 0;
    std::function<void()> ready_;
    std::string final_;
    bool ended_ = false;
    bool done_ = false;
    bool closed_ = false;
};

// The poller of one session and its subscribers, history and event ids.
struct EventHub::Feed {
    Feed(SessionRegistry& r, std::string i, const EventSettings& s)
        : registry(r), id(std::move(i)), settings(s) {}

    SessionRegistry& registry;
    const std::string id;
    const EventSettings& settings;

    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable began;  // a key joined covered_since
    // Guarded by mu:
    std::vector<std::shared_ptr<Subscriber>> subs;
    std::deque<EventPtr> history;
    uint64_t next_id = 1;
    std::map<std::string, uint64_t> covered_since;  // key -> first id of its unbroken polling
    std::map<std::string, EventPtr> latest_state;    // last account / session event
    uint64_t next_slot = 0;
    bool running = false;
    bool stopping = false;
    std::thread poller;

    // Poller-only state.
    struct TickState {
        int64_t last_msc = 0;
        size_t at_last = 0;  // ticks already sent with time_msc == last_msc
        unsigned still = kStillRounds;  // polls since the last one that found new ticks
    };
    std::map<std::string, TickState> ticks;
    std::map<std::string, int64_t> bars;  // key -> time of the last closed bar sent
    std::map<int64_t, std::string> orders, positions;  // ticket -> steady text
    std::set<int64_t> deals;
    int64_t deals_from = 0;
    bool trades_ready = false;
    std::optional<std::string> account_text, session_text;
    // Running averages of a round's time spent asking the terminal and of one pass writing to
    // every stream (microseconds); the rounds between two writes of one stream; whether a
    // round writes each symbol's events as soon as they are in (else once, at its end).
    double poll_us = 0, write_us = 0;
    uint64_t write_every = 1;
    bool eager = true;
    uint64_t flushed_id = 0;  // next_id when the streams were last woken (guarded by mu)

    ~Feed() {
        {
            std::lock_guard lock(mu);
            stopping = true;
        }
        wake.notify_all();
        if (poller.joinable()) poller.join();
    }

    // Under mu: a new event of `key` to the history and every subscriber of the key.
    void publish_locked(const std::string& key, std::string_view topic, const json::Value& data) {
        auto e = std::make_shared<Event>();
        e->id = next_id++;
        e->key = key;
        e->text = event_text(topic, e->id, data);
        e->at = Clock::now();
        EventPtr ev = std::move(e);
        history.push_back(ev);
        while (history.size() > settings.history_events ||
               (!history.empty() &&
                ev->at - history.front()->at > milliseconds(settings.history_ms))) {
            history.pop_front();
        }
        if (key == "account" || key == "session") latest_state[key] = ev;
        for (const auto& s : subs) {
            if (s->keys().count(key)) s->push(ev);
        }
    }
    void publish(const std::string& key, std::string_view topic, const json::Value& data) {
        std::lock_guard lock(mu);
        publish_locked(key, topic, data);
    }

    // The keys wanted now; drops closed subscribers. Empty for long enough: the poller ends.
    std::set<std::string> wanted() {
        std::lock_guard lock(mu);
        std::erase_if(subs, [](const auto& s) { return s->closed() || s->ended(); });
        std::set<std::string> keys;
        for (const auto& s : subs) keys.insert(s->keys().begin(), s->keys().end());
        return keys;
    }

    // Wakes the streams whose turn it is, at least once a round; returns the time it took
    // (microseconds). With `only_news`, nothing is done unless events came since the last
    // call.
    double flush_due(uint64_t round, bool only_news) {
        std::vector<std::shared_ptr<Subscriber>> all;
        {
            std::lock_guard lock(mu);
            if (only_news && next_id == flushed_id) return 0;
            flushed_id = next_id;
            all = subs;
        }
        const auto t0 = Clock::now();
        for (const auto& s : all) {
            if ((round + s->slot()) % write_every == 0) s->flush();
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

    // A round's figures into the running averages: its polling time, its costliest pass of
    // writes, and how many passes writing each symbol as soon as it is in would take. Writing
    // to a stream costs one write a pass. Each symbol is written on its own while all those
    // passes cost little (writes_each_symbol); beyond that a round writes once, and once a single
    // pass costs more than the polling streams take turns (write_rounds), so that each further
    // subscriber adds little: events then wait a few rounds, in order and none lost.
    void pace(double round_poll_us, double round_pass_us, size_t symbols) {
        poll_us += kCostWeight * (round_poll_us - poll_us);
        // A pass writes only the streams whose turn it is: scaled up to all of them.
        write_us += kCostWeight * (round_pass_us * static_cast<double>(write_every) - write_us);
        const double budget = poll_us * static_cast<double>(settings.write_share) / 100;
        const double period_us = static_cast<double>(settings.poll_ms) * 1000;
        write_every = write_rounds(write_us, budget, period_us, settings.max_batch_rounds);
        eager = write_every == 1 && writes_each_symbol(write_us, budget, period_us, symbols);
    }

    void start_locked() {
        if (running) return;
        if (poller.joinable()) poller.join();  // a poller that ended on its own
        running = true;
        poller = std::thread([this] { run(); });
    }

    void run();
    // Polls the ticks topics, then the slower topics when `slow`. Calls `write(only_news)`
    // (the streams' writing, returning its time) whenever events wait while the terminal is
    // still to answer, once when the ticks are done (false), and after the slower topics.
    // Returns the time its exchanges took, summed over the connections, writes left out
    // (microseconds).
    double poll(PipePool& pool, const std::set<std::string>& keys, bool slow,
                const std::function<double(bool)>& write);
    // Publishes the ticks of `list` not sent yet and moves `st` past them; whether any was.
    bool publish_ticks(const std::string& key, std::string_view symbol, TickState& st,
                       const std::vector<Tick>& list);
    void poll_bars(Mt5Client& c, const std::string& key);
    void poll_trades(Mt5Client& c);
    void poll_account(Mt5Client& c);
    void poll_session();
    // Starts watching `key` from now on: what exists now is the baseline, not an event.
    bool begin(Mt5Client& c, const std::string& key);
};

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
        std::set<std::string> keys = wanted();
        const auto now = Clock::now();
        if (!keys.empty()) idle_since = now;
        // A key no longer wanted stops being covered; one wanted anew starts afresh.
        for (auto it = polling.begin(); it != polling.end();) {
            if (keys.count(*it) || now - idle_since < milliseconds(settings.linger_ms)) {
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
        if (keys.empty()) {
            std::lock_guard lock(mu);
            // Nothing came in since the check: polling ends; resumes from here on are resets.
            if (subs.empty() || stopping) {
                covered_since.clear();
                latest_state.clear();
                running = false;
                return;
            }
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
            const bool fresh = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
                return k != "session" && !polling.count(k);
            });
            if (fresh) {
                if (auto lease = (*pool)->checkout()) {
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
            }
            std::set<std::string> ready;
            for (const std::string& k : keys) {
                if (polling.count(k) && k != "session") ready.insert(k);
                if (k.starts_with("ticks:")) ++symbols;
            }
            serial_end = Clock::now();
            tasks_us = poll(**pool, ready, round % kSlowEvery == 0, write);
        }
        if (!wrote) write(false);
        pace(std::chrono::duration<double, std::micro>(serial_end - t0).count() + tasks_us,
             pass_us, symbols);
        std::unique_lock lock(mu);
        if (stopping) {
            running = false;
            return;
        }
        wake.wait_until(lock, next_round);
        if (stopping) {
            running = false;
            return;
        }
    }
}

bool EventHub::Feed::begin(Mt5Client& c, const std::string& key) {
    if (key.starts_with("ticks:")) {
        const std::string symbol = key.substr(6);
        auto t = c.symbol_info_tick(symbol);
        if (!t) return false;
        TickState st;
        if (*t) {
            st.last_msc = (*t)->time_msc;
            // Every tick at that millisecond counts as seen.
            auto same = c.copy_ticks_range(symbol, st.last_msc / 1000, st.last_msc / 1000, kAllTicks);
            if (!same) return false;
            st.at_last = static_cast<size_t>(std::count_if(
                same->begin(), same->end(), [&](const Tick& x) { return x.time_msc == st.last_msc; }));
        }
        ticks[symbol] = st;
    } else if (key.starts_with("bars:")) {
        const size_t colon = key.rfind(':');
        auto tf = tf_const(key.substr(colon + 1));
        if (!tf) return false;
        auto closed = c.copy_rates_from_pos(key.substr(5, colon - 5), *tf, 1, 1);
        if (!closed) return false;
        bars[key] = closed->empty() ? 0 : closed->back().time;
    } else if (key == "trades") {
        auto o = c.orders_get(std::nullopt);
        auto p = c.positions_get(std::nullopt);
        auto d = c.history_deals_get(0, kFarFuture);
        if (!o || !p || !d) return false;
        orders.clear();
        positions.clear();
        deals.clear();
        for (const TradeOrder& x : *o) orders[x.ticket] = steady_text(order_json(x), {"price_current"});
        for (const TradePosition& x : *p) {
            positions[x.ticket] = steady_text(position_json(x), {"price_current", "profit", "swap"});
        }
        int64_t latest = 0;
        for (const TradeDeal& x : *d) {
            deals.insert(x.ticket);
            latest = std::max(latest, x.time);
        }
        deals_from = latest > kDealSlack ? latest - kDealSlack : 0;
        trades_ready = true;
    } else if (key == "account") {
        account_text.reset();  // the first poll sends the current figures
    }
    std::lock_guard lock(mu);
    covered_since[key] = next_id;
    return true;
}

// Asks for the ticks topics from this one thread, with no other thread woken between the
// terminal's answers and the streams. On one connection the symbols are asked one after another
// and, while writes are cheap, each symbol's events are written before the next one is asked,
// so that no symbol's ticks wait for another's answer: a tick's delay is one exchange and one
// write. (Asking first made every tick wait for the request's write too, which wakes the
// terminal: about as dear as the stream's own write.) Many symbols would make such a round
// long; they are spread over up to kPollConnections connections, whose requests go out back to
// back and whose answers are read as they come. Events are written whenever this thread would
// otherwise wait for the terminal. A connection that fails is left for the rest of the round;
// its symbol is asked again in the next one.
double EventHub::Feed::poll(PipePool& pool, const std::set<std::string>& keys, bool slow,
                            const std::function<double(bool)>& write) {
    std::vector<std::string> tick_keys, slow_keys;
    for (const std::string& key : keys) {
        if (key.starts_with("ticks:")) tick_keys.push_back(key);
        else if (slow) slow_keys.push_back(key);
    }
    if (tick_keys.empty() && slow_keys.empty()) return 0;
    std::vector<PipeLease> leases;
    const size_t want = std::clamp<size_t>(
        (tick_keys.size() + kSymbolsPerConnection - 1) / kSymbolsPerConnection, 1,
        kPollConnections);
    while (leases.size() < want) {
        auto lease = pool.checkout();
        if (!lease) break;
        leases.push_back(std::move(*lease));
    }
    if (leases.empty()) return 0;

    // A connection's exchange in flight: which symbol, and whether it asks for the history
    // (else for the last tick).
    struct InFlight {
        size_t key = 0;
        bool history = false;
        Clock::time_point since;
    };
    std::vector<std::optional<InFlight>> flying(leases.size());
    size_t next = 0, waiting = 0;
    int64_t busy_ns = 0;
    auto symbol_of = [&](size_t k) { return std::string_view(tick_keys[k]).substr(6); };
    // Each symbol's state, looked up once; null for one not begun.
    std::vector<TickState*> states;
    for (size_t k = 0; k < tick_keys.size(); ++k) {
        auto it = ticks.find(std::string(symbol_of(k)));
        states.push_back(it == ticks.end() ? nullptr : &it->second);
    }
    // Puts connection `c` to work: `k`'s history when given, else the next symbol's first step.
    auto ask = [&](size_t c, std::optional<size_t> history_of, int64_t to_s) {
        Mt5Client& client = leases[c].client();
        for (;;) {
            size_t k;
            bool history;
            if (history_of) {
                k = *history_of;
                history = true;
                history_of.reset();
            } else {
                if (next >= tick_keys.size()) return;
                k = next++;
                if (!states[k]) continue;  // not begun
                // A symbol that moved in the last few polls most likely moved again and goes
                // to the history at once; a quiet one is asked for its last tick first, which
                // is cheaper than the history.
                history = states[k]->still < kStillRounds;
                to_s = kFarFuture;
            }
            const int64_t from_s = states[k]->last_msc / 1000;
            auto asked = history
                             ? client.ask_copy_ticks_range(symbol_of(k), from_s, to_s, kAllTicks)
                             : client.ask_symbol_info_tick(symbol_of(k));
            if (!asked) return;  // broken: this connection rests for the round
            flying[c] = InFlight{k, history, Clock::now()};
            ++waiting;
            return;
        }
    };
    for (size_t c = 0; c < leases.size(); ++c) ask(c, std::nullopt, 0);
    auto any_ready = [&] {
        for (size_t i = 0; i < leases.size(); ++i) {
            if (flying[i] && leases[i].client().answer_ready()) return true;
        }
        return false;
    };
    bool news = false;  // ticks published and not written yet
    while (waiting > 0) {
        // Whichever answer is in first; with none in yet, the oldest request is waited for.
        size_t c = leases.size();
        for (size_t i = 0; i < leases.size(); ++i) {
            if (!flying[i]) continue;
            if (c == leases.size() || flying[i]->since < flying[c]->since) c = i;
            if (leases[i].client().answer_ready()) {
                c = i;
                break;
            }
        }
        const InFlight f = *flying[c];
        flying[c].reset();
        --waiting;
        Mt5Client& client = leases[c].client();
        TickState& st = *states[f.key];
        std::optional<size_t> then;
        int64_t to_s = 0;
        if (!f.history) {
            auto t = client.symbol_info_tick_answer();
            if (t && *t && (*t)->time_msc > st.last_msc) {
                then = f.key;
                to_s = (*t)->time_msc / 1000 + 1;
            }
        } else if (auto list = client.copy_ticks_range_answer()) {
            news = publish_ticks(tick_keys[f.key], symbol_of(f.key), st, *list) || news;
        }
        busy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - f.since)
                       .count();
        if (eager && news && !any_ready()) {
            // The exchanges still in flight wait meanwhile; that is not polling time.
            const double took = write(true);
            busy_ns -= static_cast<int64_t>(took * 1000) * static_cast<int64_t>(waiting);
            news = false;
        }
        if (!client.pipe_broken()) ask(c, then, to_s);
    }
    if (!tick_keys.empty()) write(false);
    if (!slow_keys.empty()) {
        const auto t0 = Clock::now();
        auto sound = std::find_if(leases.begin(), leases.end(),
                                  [](PipeLease& l) { return !l.client().pipe_broken(); });
        Mt5Client& c = (sound != leases.end() ? *sound : leases.front()).client();
        for (const std::string& key : slow_keys) {
            if (key.starts_with("bars:")) poll_bars(c, key);
            else if (key == "trades") poll_trades(c);
            else if (key == "account") poll_account(c);
        }
        busy_ns +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        write(true);
    }
    return static_cast<double>(busy_ns) / 1000;
}

bool EventHub::Feed::publish_ticks(const std::string& key, std::string_view symbol,
                                   TickState& st, const std::vector<Tick>& list) {
    std::lock_guard lock(mu);
    // Ticks at last_msc beyond the at_last already sent are new: a millisecond's ticks may
    // arrive over two polls.
    size_t seen_at_last = 0;
    bool any = false;
    for (const Tick& x : list) {
        if (x.time_msc < st.last_msc) continue;
        if (x.time_msc == st.last_msc) {
            if (seen_at_last++ < st.at_last) continue;
            ++st.at_last;
        } else {
            st.last_msc = x.time_msc;
            st.at_last = 1;
            seen_at_last = 1;
        }
        any = true;
        publish_locked(key, "ticks",
                       object_with(tick_json(x), "symbol", json::Value(std::string(symbol))));
    }
    st.still = any ? 0 : std::min(st.still + 1, kStillRounds);
    return any;
}

void EventHub::Feed::poll_bars(Mt5Client& c, const std::string& key) {
    const size_t colon = key.rfind(':');
    const std::string symbol = key.substr(5, colon - 5);
    const std::string tf_name = key.substr(colon + 1);
    auto tf = tf_const(tf_name);
    if (!tf) return;
    auto closed = c.copy_rates_from_pos(symbol, *tf, 1, 10);
    if (!closed) return;
    int64_t& last = bars[key];  // only the slower topics' task touches `bars`
    std::lock_guard lock(mu);
    for (const Rate& r : *closed) {  // oldest first
        if (r.time <= last) continue;
        last = r.time;
        json::Value v = object_with(rate_json(r), "symbol", json::Value(symbol));
        publish_locked(key, "bars", object_with(std::move(v), "tf", json::Value(tf_name)));
    }
}

void EventHub::Feed::poll_trades(Mt5Client& c) {
    if (!trades_ready) return;
    auto o = c.orders_get(std::nullopt);
    auto p = c.positions_get(std::nullopt);
    auto d = c.history_deals_get(deals_from, kFarFuture);
    if (!o || !p || !d) return;
    auto change = [](std::string_view what, std::string_view kind, json::Value record) {
        json::Object data;
        data["change"] = std::string(what);
        data[std::string(kind)] = std::move(record);
        return json::Value(std::move(data));
    };
    std::lock_guard lock(mu);
    // Deals first: an order that filled shows its deal before its removal and the position.
    std::vector<const TradeDeal*> fresh;
    for (const TradeDeal& x : *d) {
        if (!deals.count(x.ticket)) fresh.push_back(&x);
    }
    std::sort(fresh.begin(), fresh.end(), [](const TradeDeal* a, const TradeDeal* b) {
        return std::tie(a->time_msc, a->ticket) < std::tie(b->time_msc, b->ticket);
    });
    for (const TradeDeal* x : fresh) {
        deals.insert(x->ticket);
        deals_from = std::max(deals_from, x->time - kDealSlack);
        publish_locked("trades", "trades", change("added", "deal", deal_json(*x)));
    }
    auto diff = [&](auto& known, const auto& now, std::string_view kind, auto to_json,
                    std::initializer_list<std::string_view> moving) {
        std::map<int64_t, std::string> next;
        for (const auto& x : now) {
            json::Value v = to_json(x);
            std::string steady = steady_text(v, moving);
            auto it = known.find(x.ticket);
            if (it == known.end()) {
                publish_locked("trades", "trades", change("added", kind, std::move(v)));
            } else if (it->second != steady) {
                publish_locked("trades", "trades", change("changed", kind, std::move(v)));
            }
            next[x.ticket] = std::move(steady);
        }
        for (const auto& [ticket, text] : known) {
            if (next.count(ticket)) continue;
            json::Object gone;
            gone["ticket"] = ticket;
            publish_locked("trades", "trades", change("removed", kind, json::Value(std::move(gone))));
        }
        known = std::move(next);
    };
    diff(orders, *o, "order", [](const TradeOrder& x) { return order_json(x); }, {"price_current"});
    diff(positions, *p, "position", [](const TradePosition& x) { return position_json(x); },
         {"price_current", "profit", "swap"});
}

void EventHub::Feed::poll_account(Mt5Client& c) {
    auto a = c.account_info();
    if (!a) return;
    json::Object data;
    data["balance"] = a->balance;
    data["equity"] = a->equity;
    data["margin"] = a->margin;
    data["margin_free"] = a->margin_free;
    data["margin_level"] = a->margin_level;
    data["profit"] = a->profit;
    json::Value v(std::move(data));
    std::string text = json::to_string(v);
    if (account_text == text) return;
    account_text = std::move(text);
    publish("account", "account", v);
}

void EventHub::Feed::poll_session() {
    auto found = registry.find(id);
    json::Object data;
    data["id"] = id;
    bool connected = false, trade_allowed = false;
    std::string state = "unknown";
    if (found) {
        // The poller waits for the pipe as its other calls do.
        const SessionProbe p =
            probe_session(std::move(*found), ProbeDepth::Terminal, std::chrono::hours(1));
        connected = p.connected;
        trade_allowed = p.trade_allowed;
        if (p.watch) state = std::string(phase_name(p.watch->phase));
        else if (p.reach == Reach::Answered) state = "up";
        else if (p.reach != Reach::NotAsked) state = "down";
    }
    std::string boot;
    for (const SessionDir& d : registry.session_dirs()) {
        if (d.id != id) continue;
        const json::Value b = boot_json(d.dir);
        if (const json::Value* phase = b.find("phase"); phase && phase->is_string()) {
            boot = phase->as_string();
        }
    }
    data["boot"] = boot.empty() ? json::Value() : json::Value(boot);
    data["connected"] = connected;
    data["state"] = state;
    data["trade_allowed"] = trade_allowed;
    json::Value v(std::move(data));
    std::string text = json::to_string(v);
    if (session_text == text) return;
    session_text = std::move(text);
    publish("session", "session", v);
}

EventHub::EventHub(SessionRegistry& registry, EventSettings settings)
    : registry_(registry), settings_(settings) {}

EventHub::~EventHub() { end_all("quit"); }

std::shared_ptr<EventHub::Feed> EventHub::feed_for(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& f = feeds_[id];
    if (!f) f = std::make_shared<Feed>(registry_, id, settings_);
    return f;
}

size_t EventHub::open_streams() const {
    std::vector<std::shared_ptr<Feed>> feeds;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, f] : feeds_) feeds.push_back(f);
    }
    size_t n = 0;
    for (const auto& f : feeds) {
        std::lock_guard lock(f->mu);
        for (const auto& s : f->subs) n += s->closed() || s->ended() ? 0 : 1;
    }
    return n;
}

StreamOpening EventHub::open(std::string_view target, std::string_view last_event_id) {
    auto refuse = [](RpcError e) { return StreamOpening{nullptr, error_envelope(e)}; };
    const size_t q = target.find('?');
    const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    auto topics = parse_topics(query);
    if (!topics) return refuse(topics.error());
    std::string id = session_id_from_target(target.substr(0, q)).value_or("");
    if (id.empty()) {
        auto all = registry_.listing();
        if (all.size() != 1) {
            return refuse(rpc_error(kUnknownSession, "当前 " + std::to_string(all.size()) +
                                                         " 个会话——要求路径定向（GET /{会话id}/）"));
        }
        id = all.front().id;
    }
    auto pool = registry_.route(id);
    if (!pool) return refuse(pool.error());
    if (open_streams() >= settings_.max_streams) {
        return refuse(rpc_error(kServerError, "事件流已达上限 " +
                                                  std::to_string(settings_.max_streams) +
                                                  "（VARDLEN_MAX_STREAMS）"));
    }
    // Symbols are checked with the terminal before anything streams.
    if (!topics->ticks.empty() || !topics->bars.empty()) {
        auto lease = (*pool)->checkout();
        if (!lease) return refuse(mt5_err(std::move(lease.error())));
        std::set<std::string> symbols(topics->ticks.begin(), topics->ticks.end());
        for (const BarTopic& b : topics->bars) symbols.insert(b.symbol);
        for (const std::string& s : symbols) {
            auto info = lease->client().symbol_info(s);
            if (!info) return refuse(mt5_err(std::move(info.error())));
            if (!*info) return refuse(rpc_error(kUnknownSession, "未知品种 " + s));
        }
    }

    const std::vector<std::string> key_list = topics->keys();
    std::set<std::string> keys(key_list.begin(), key_list.end());
    auto feed = feed_for(id);
    std::shared_ptr<Subscriber> sub;
    {
        std::lock_guard lock(feed->mu);
        sub = std::make_shared<Subscriber>(keys, settings_.queue_events, feed->next_slot++);
        std::optional<uint64_t> last;
        if (!last_event_id.empty()) {
            uint64_t v = 0;
            bool ok = last_event_id.size() <= 19;
            for (char ch : last_event_id) {
                if (ch < '0' || ch > '9') ok = false;
                else v = v * 10 + static_cast<uint64_t>(ch - '0');
            }
            if (ok) last = v;
        }
        if (!last_event_id.empty()) {
            // Lossless only when every key was polled without a break since the event after
            // `last`, and the history still holds everything after it.
            bool lossless = last.has_value() && *last < feed->next_id;
            for (const std::string& k : keys) {
                auto it = feed->covered_since.find(k);
                if (it == feed->covered_since.end() || !last || it->second > *last + 1) {
                    lossless = false;
                }
            }
            if (lossless && !feed->history.empty() && feed->history.front()->id > *last + 1) {
                lossless = false;
            }
            if (lossless) {
                for (const EventPtr& e : feed->history) {
                    if (e->id > *last && keys.count(e->key)) sub->push(e);
                }
            } else {
                json::Object data;
                data["reason"] = std::string(
                    "events after Last-Event-ID are no longer held; read the state again");
                sub->push(std::make_shared<Event>(Event{
                    feed->next_id - 1, "", event_text("reset", feed->next_id - 1,
                                                      json::Value(std::move(data))),
                    Clock::now()}));
            }
        } else {
            // A newcomer learns the current account and session state at once, oldest first.
            std::vector<EventPtr> state;
            for (const auto& [k, e] : feed->latest_state) {
                if (keys.count(k)) state.push_back(e);
            }
            std::sort(state.begin(), state.end(),
                      [](const EventPtr& a, const EventPtr& b) { return a->id < b->id; });
            for (const EventPtr& e : state) sub->push(e);
        }
        feed->subs.push_back(sub);
        feed->start_locked();
    }
    sub->flush();
    feed->wake.notify_all();
    {
        // The stream is answered once every topic is being polled: whatever happens after the
        // answer arrives reaches the client.
        std::unique_lock lock(feed->mu);
        feed->began.wait_for(lock, kBeginWait, [&] {
            if (feed->stopping) return true;
            for (const std::string& k : keys) {
                if (!feed->covered_since.count(k)) return false;
            }
            return true;
        });
    }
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
    }
    {
        std::lock_guard lock(feed->mu);
        json::Object data;
        data["reason"] = std::string(reason);
        const std::string text =
            event_text("end", feed->next_id, json::Value(std::move(data)));
        ++feed->next_id;
        for (const auto& s : feed->subs) s->finish(text);
        feed->stopping = true;
    }
    feed->wake.notify_all();
    // The feed (and its poller) goes with the last reference, after the poller ends.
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
