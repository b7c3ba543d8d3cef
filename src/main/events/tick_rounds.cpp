// The ticks topics of a round, asked from the poller's one thread, with no other thread woken
// between the terminal's answers and the streams. On one connection the symbols are asked one
// after another and, while writes are cheap, each symbol's events are written before the next
// one is asked, so that no symbol's ticks wait for another's answer: a tick's delay is one
// exchange and one write. Many symbols would make such a round long; they are spread over up
// to kPollConnections connections, whose requests go out back to back and whose answers are
// read as they come. Events are written whenever this thread would otherwise wait for the
// terminal. A connection that fails is left for the rest of the round; its symbol is asked
// again in the next one.
#include <algorithm>
#include <chrono>

#include "main/events/feed.h"
#include "methods/record_json.h"

namespace vg {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kAllTicks = 2;            // the flags every tick series is asked with
constexpr int64_t kFarFuture = 4102444800;  // 2100-01-01: "up to now"
// Connections a round polls its ticks topics on at once: one per kSymbolsPerConnection
// symbols, at most kPollConnections; the rest of the pool stays for callers.
constexpr size_t kPollConnections = 4;
constexpr size_t kSymbolsPerConnection = 8;

json::Value object_with(json::Value v, std::string_view key, json::Value member) {
    if (v.is_object()) v.as_object()[std::string(key)] = std::move(member);
    return v;
}

// One round's ticks over its connections: each connection has at most one exchange in flight,
// for the last tick of a symbol (is anything new?) or for its history from the last tick seen.
class TickRound {
  public:
    using TickState = EventHub::Feed::TickState;

    TickRound(EventHub::Feed& feed, const std::vector<std::string>& keys,
              std::vector<PipeLease>& leases)
        : feed_(feed), keys_(keys), leases_(leases), flying_(leases.size()) {
        for (const std::string& key : keys_) {
            auto it = feed_.ticks.find(key.substr(6));
            states_.push_back(it == feed_.ticks.end() ? nullptr : &it->second);
        }
    }

    // Asks every symbol, writing whenever events wait and no answer is in; returns the time
    // the exchanges took, summed over the connections (nanoseconds).
    int64_t run(const std::function<double(bool)>& write) {
        for (size_t c = 0; c < leases_.size(); ++c) ask(c, std::nullopt, 0);
        bool news = false;  // ticks published and not written yet
        while (waiting_ > 0) {
            const size_t c = next_answer();
            news = take_answer(c) || news;
            if (feed_.pacing.eager && news && !any_ready()) {
                // The exchanges still in flight wait meanwhile; that is not polling time.
                const double took = write(true);
                busy_ns_ -= static_cast<int64_t>(took * 1000) * static_cast<int64_t>(waiting_);
                news = false;
            }
        }
        return busy_ns_;
    }

  private:
    struct InFlight {
        size_t key = 0;
        bool history = false;  // else the last tick
        Clock::time_point since;
    };

    std::string_view symbol_of(size_t k) const { return std::string_view(keys_[k]).substr(6); }

    // Puts connection `c` to work: `k`'s history when given, else the next symbol's first step.
    void ask(size_t c, std::optional<size_t> history_of, int64_t to_s) {
        if (feed_.stopped()) return;
        Mt5Client& client = leases_[c].client();
        for (;;) {
            size_t k;
            bool history;
            if (history_of) {
                k = *history_of;
                history = true;
                history_of.reset();
            } else {
                if (next_ >= keys_.size()) return;
                k = next_++;
                if (!states_[k]) continue;  // not begun
                // A symbol that moved in the last few polls most likely moved again and goes
                // to the history at once; a quiet one is asked for its last tick first, which
                // is cheaper than the history.
                history = states_[k]->still < kStillRounds;
                to_s = kFarFuture;
            }
            const int64_t from_s = states_[k]->last_msc / 1000;
            auto asked = history
                             ? client.ask_copy_ticks_range(symbol_of(k), from_s, to_s, kAllTicks)
                             : client.ask_symbol_info_tick(symbol_of(k));
            if (!asked) return;  // broken: this connection rests for the round
            flying_[c] = InFlight{k, history, Clock::now()};
            ++waiting_;
            return;
        }
    }

    bool any_ready() {
        for (size_t i = 0; i < leases_.size(); ++i) {
            if (flying_[i] && leases_[i].client().answer_ready()) return true;
        }
        return false;
    }

    // Whichever answer is in first; with none in yet, the oldest request is waited for.
    size_t next_answer() {
        size_t c = leases_.size();
        for (size_t i = 0; i < leases_.size(); ++i) {
            if (!flying_[i]) continue;
            if (c == leases_.size() || flying_[i]->since < flying_[c]->since) c = i;
            if (leases_[i].client().answer_ready()) return i;
        }
        return c;
    }

    // Reads connection `c`'s answer, publishes what is new and puts `c` to work again; whether
    // ticks were published.
    bool take_answer(size_t c) {
        const InFlight f = *flying_[c];
        flying_[c].reset();
        --waiting_;
        Mt5Client& client = leases_[c].client();
        TickState& st = *states_[f.key];
        std::optional<size_t> then;
        int64_t to_s = 0;
        bool news = false;
        if (!f.history) {
            auto t = client.symbol_info_tick_answer();
            if (t && *t && (*t)->time_msc > st.last_msc) {
                then = f.key;
                to_s = (*t)->time_msc / 1000 + 1;
            }
        } else if (auto list = client.copy_ticks_range_answer()) {
            news = feed_.publish_ticks(keys_[f.key], symbol_of(f.key), st, *list);
        }
        busy_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - f.since)
                        .count();
        if (!client.pipe_broken()) ask(c, then, to_s);
        return news;
    }

    EventHub::Feed& feed_;
    const std::vector<std::string>& keys_;
    std::vector<PipeLease>& leases_;
    std::vector<std::optional<InFlight>> flying_;  // by connection
    std::vector<TickState*> states_;                // by key; null for one not begun
    size_t next_ = 0, waiting_ = 0;
    int64_t busy_ns_ = 0;
};

}  // namespace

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
        auto lease = pool.checkout_background();
        if (!lease) break;
        leases.push_back(std::move(*lease));
    }
    if (leases.empty()) return 0;

    int64_t busy_ns = 0;
    if (!tick_keys.empty()) {
        busy_ns += TickRound(*this, tick_keys, leases).run(write);
        write(false);
    }
    if (!slow_keys.empty()) {
        const auto t0 = Clock::now();
        auto sound = std::find_if(leases.begin(), leases.end(),
                                  [](PipeLease& l) { return !l.client().pipe_broken(); });
        poll_slow((sound != leases.end() ? *sound : leases.front()).client(), slow_keys);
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

bool EventHub::Feed::begin_ticks(Mt5Client& c, const std::string& symbol) {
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
    return true;
}

}  // namespace vg
