// Pushed events: one poller per session for all its subscribers, each event encoded once and
// shared, streamed to clients as server-sent events (main/http/event_stream.h).
//
// Events: "event: <topic>", "id: <n>", "data: <one line of JSON>". Ids are decimal numbers below
// 2^53, increasing within a feed and never repeated across feeds or runs of the service: a
// feed's first id is the clock in microseconds.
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
//   reset    {"reason":…}: a resume (Last-Event-ID) could not be served without loss, or
//            the id is not one of this feed's
//   end      {"reason":…}: the session was shut down or the service quits; the stream closes
//
// No subscriber: no polling (after a linger that lets a reconnecting client resume). Many
// subscribers: once writing to every stream every round would cost more than the round's
// polling, streams take turns and a stream's events wait up to max_batch_rounds rounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

    // Ends the streams of session `id` (or of every session) with an "end" event. Never waits
    // for a poller: one in a pipe read finishes on its own (the hub's destructor waits for it).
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
    // The feed of a registered session, made if there is none; nullptr once it is not
    // registered (it was shut down meanwhile).
    std::shared_ptr<Feed> feed_for(const std::string& id);
    // Joins the ended feeds whose poller returned.
    void reap_ended_locked();

    SessionRegistry& registry_;
    const EventSettings settings_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Feed>> feeds_;  // guarded by mu_, as is
    std::vector<std::shared_ptr<Feed>> ended_;  // feeds of ended sessions, their poller unjoined
};

// A Last-Event-ID as the number it is; nullopt for anything but decimal digits that fit.
std::optional<uint64_t> parse_event_id(std::string_view text);

// The service's hub, once main has installed it (null before, and in tests without one).
EventHub* event_hub();
void install_event_hub(EventHub* hub);

}  // namespace vg
