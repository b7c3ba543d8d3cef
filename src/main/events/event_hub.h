// Pushed events: one poller per session for all its subscribers, each event encoded once and
// shared, streamed to clients as server-sent events (main/http/event_stream.h).
//
// Events: "event: <topic>", "id: <n>" (increasing per session), "data: <one line of JSON>".
//   ticks    a tick record (as mt5.symbol_info_tick) with "symbol"; every tick, in order, each
//            once: ticks are read with copy_ticks_range from the last one seen; a symbol quiet
//            for a few polls is first asked with symbol_info_tick whether anything is new
//   bars     a bar record (as mt5.copy_rates_from_pos) with "symbol" and "tf", once closed
//   trades   {"change":"added"|"changed"|"removed","order"|"position":{…}} and
//            {"change":"added","deal":{…}}; an order or position counts as changed when a member
//            other than its current price, profit or swap changed
//   account  {"balance","equity","margin","margin_free","margin_level","profit"}, when one changes
//   session  {"boot","connected","id","state","trade_allowed"}, when one changes
//   lagged   {"dropped":n}: the subscriber's queue overflowed and n events were dropped
//   reset    {"reason":…}: a resume (Last-Event-ID) could not be served without loss
//   end      {"reason":…}: the session was shut down or the service quits; the stream closes
//
// No subscriber: no polling (after a linger that lets a reconnecting client resume). Many
// subscribers: once writing to every stream every round would cost more than the round's
// polling, streams take turns and a stream's events wait up to max_batch_rounds rounds.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/settings.h"
#include "main/http/event_stream.h"
#include "main/session/registry.h"

namespace vg {

class EventHub {
  public:
    EventHub(SessionRegistry& registry, EventSettings settings);
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // A stream for `target` ("/s1/?ticks=EURUSD&trades"; an empty path names the only session),
    // resuming after `last_event_id` when given. Refusals are answered as JSON-RPC error
    // envelopes: unknown session (-32002), bad topics (-32602), unknown symbols (-32002), too
    // many streams (-32000), a terminal that cannot be asked (-32000).
    StreamOpening open(std::string_view target, std::string_view last_event_id);

    // Ends the streams of session `id` (or of every session) with an "end" event.
    void end_session(const std::string& id, std::string_view reason);
    void end_all(std::string_view reason);

    size_t open_streams() const;

    // Returns once a whole polling round of session `id` (its slower topics included) has begun
    // after this call and handed its events to the streams; at once when nothing polls it.
    // False when that took longer than `limit`.
    bool sync(const std::string& id,
              std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

    struct Feed;

  private:
    std::shared_ptr<Feed> feed_for(const std::string& id);

    SessionRegistry& registry_;
    const EventSettings settings_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Feed>> feeds_;  // guarded by mu_
};

// Rounds between two writes of one stream: 1 while a round's writes to every stream (`write_us`,
// as if each were written every round) cost no more than its polling (`poll_us`, at least a
// hundredth of the poll period `period_us`); else as many as bring them down to it, at most
// `max_rounds`.
uint64_t write_rounds(double write_us, double poll_us, double period_us, uint64_t max_rounds);

// Whether a round writes each symbol's events as soon as they are in, a pass of writes per
// symbol, rather than once: while those passes (`write_us` each, for `symbols` symbols) cost
// no more than the polling (`poll_us`) or a twentieth of the poll period `period_us`. A few
// streams are then always written at once, however dear a wake-up of their readers is here.
bool writes_each_symbol(double write_us, double poll_us, double period_us, size_t symbols);

// The service's hub, once main has installed it (null before, and in tests without one).
EventHub* event_hub();
void install_event_hub(EventHub* hub);

}  // namespace vg
