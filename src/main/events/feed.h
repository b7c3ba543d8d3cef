// A session's feed: its poller thread, its subscribers, the history that resumes them and the
// event ids. Shared by the files of this folder only:
//   feed.cpp          the poller's round: who wants what, beginning and retiring keys, the wait
//   tick_rounds.cpp   ticks topics, asked side by side on a few connections
//   state_diffs.cpp   bars, trades, account and session: the changes between two polls
//   write_pacing.cpp  how often a round wakes its streams
//   streams.cpp       opening and resuming streams, ending a session's streams
//
// Ownership: the hub owns every feed (its map while the session is registered, then its list of
// ended feeds until the poller has returned). The poller never waits for the hub, and nothing
// that ends a session waits for the poller: a poller in a pipe read finishes on its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "main/events/event_hub.h"
#include "main/events/subscriber.h"
#include "main/events/write_pacing.h"
#include "main/session/registry.h"
#include "pipe_pool/pipe_pool.h"
#include "termlog/termlog.h"

namespace vg {

// Polls without a new tick after which a symbol counts as quiet: a symbol that moves often
// still finds nothing new in some polls.
inline constexpr unsigned kStillRounds = 3;

// The first id of a new feed: the clock in microseconds, and above every id an earlier feed of
// this process handed out, so that ids never repeat across feeds or runs of the service.
uint64_t first_event_id();
// The first event id of a session that replays recorded history: fixed, so that runs compare.
inline constexpr uint64_t kReplayFirstEventId = 1;
// Records that ids below `next_id` were handed out.
void retire_event_ids(uint64_t next_id);

struct EventHub::Feed {
    Feed(SessionRegistry& r, std::string i, const EventSettings& s);
    // Joins the poller: the hub destroys a feed only once its poller returned (or in its own
    // destructor).
    ~Feed();

    SessionRegistry& registry;
    const std::string id;
    const EventSettings settings;

    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable began;  // a key joined covered_since
    // Guarded by mu:
    std::vector<std::shared_ptr<Subscriber>> subs;
    std::deque<EventPtr> history;
    uint64_t next_id;
    std::map<std::string, uint64_t> covered_since;  // key -> first id of its unbroken polling
    std::map<std::string, EventPtr> latest_state;    // last account / session event
    uint64_t next_slot = 0;
    bool running = false;   // a poller thread is in run()
    bool stopping = false;  // the session ended: no polling again, every joiner is finished
    std::string end_text;   // the "end" event of a stopping feed
    uint64_t flushed_id = 0;  // next_id when the streams were last woken
    // Syncs asked for (EventHub::sync) and the last one a finished round served.
    uint64_t sync_asked = 0, sync_done = 0;
    std::condition_variable synced;
    std::thread poller;

    // Poller-only state.
    struct TickState {
        int64_t last_msc = 0;
        size_t at_last = 0;             // ticks already sent with time_msc == last_msc
        unsigned still = kStillRounds;  // polls since the last one that found new ticks
    };
    std::map<std::string, TickState> ticks;  // symbol -> state
    std::map<std::string, int64_t> bars;     // key -> time of the last closed bar sent
    struct TradeBook {
        std::map<int64_t, std::string> orders, positions;  // ticket -> steady text
        std::map<int64_t, int64_t> deals;  // ticket -> time, of deals at or after deals_from
        int64_t deals_from = 0;            // where the deals are asked from
        bool ready = false;
    } trades;
    std::optional<std::string> account_text, session_text;
    BootPhaseFollower boot;
    WritePacing pacing;

    // Under mu: a new event of `key` to the history and every subscriber of the key.
    void publish_locked(const std::string& key, std::string_view topic, const json::Value& data);
    void publish(const std::string& key, std::string_view topic, const json::Value& data);
    // Under mu: the poller is started unless it runs (or the feed is stopping).
    void start_locked();
    // Under mu: ends the feed's streams with `text`; nothing is polled again.
    void stop_locked(std::string text);
    // Whether the feed is stopping: a poller still in its round asks the terminal nothing more.
    bool stopped();

    // The poller.
    void run();
    // The keys wanted now; drops closed subscribers.
    std::set<std::string> wanted();
    // Stops polling the keys of `polling` no longer wanted once the linger is over; adds those
    // still polled to `keys`.
    void retire_unwanted(std::set<std::string>& polling, std::set<std::string>& keys,
                         bool lingering);
    // With nothing wanted: whether polling ends (no subscriber came meanwhile).
    bool end_if_idle();
    // Under mu: polling ends; the history and every state that resumed streams go.
    void end_polling_locked();
    // Begins the keys of `keys` not polled yet on one connection of `pool`.
    void begin_new(PipePool& pool, const std::set<std::string>& keys,
                   std::set<std::string>& polling);
    // Waits for the next round (cut short by a sync asked for); false when the feed stops.
    bool wait_round(std::chrono::steady_clock::time_point next_round);
    // Records that the syncs up to `serving` were served by a finished round.
    void serve_syncs(uint64_t serving);

    // Starts watching `key` from now on: what exists now is the baseline, not an event.
    bool begin(Mt5Client& c, const std::string& key);
    bool begin_ticks(Mt5Client& c, const std::string& symbol);
    bool begin_bars(Mt5Client& c, const std::string& key);
    bool begin_trades(Mt5Client& c);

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
    // The slower topics of `keys`, on `c`.
    void poll_slow(Mt5Client& c, const std::vector<std::string>& keys);
    void poll_bars(Mt5Client& c, const std::string& key);
    void poll_trades(Mt5Client& c);
    void poll_account(Mt5Client& c);
    void poll_session();

    // Wakes the streams whose turn it is, at least once a round; returns the time it took
    // (microseconds). With `only_news`, nothing is done unless events came since the last
    // call.
    double flush_due(uint64_t round, bool only_news);
};

}  // namespace vg
