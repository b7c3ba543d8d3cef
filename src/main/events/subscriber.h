// One stream's side of a feed: a bounded queue of events that are encoded once and shared by
// every subscriber of their key. The feed's poller pushes and wakes; the connection's thread
// takes, and writes what it took on the thread that woke it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "json/json.h"
#include "main/http/event_stream.h"

namespace vg {

struct Event {
    uint64_t id = 0;
    std::string key;   // the polled thing it belongs to (Topics::keys); empty for reset
    std::string text;  // the whole event, blank line included
    std::chrono::steady_clock::time_point at;
};
using EventPtr = std::shared_ptr<const Event>;

// "event: <topic>\nid: <id>\ndata: <data as one line>\n\n".
std::string event_text(std::string_view topic, uint64_t id, const json::Value& data);

class Subscriber : public EventStream {
  public:
    Subscriber(std::set<std::string> keys, size_t cap, uint64_t slot)
        : keys_(std::move(keys)), cap_(cap), slot_(slot) {}

    const std::set<std::string>& keys() const { return keys_; }
    // Which rounds write this stream when streams take turns (write pacing).
    uint64_t slot() const { return slot_; }

    // Queues `e`; the reader is woken by flush(), once per poll round rather than per event,
    // so that a round's events leave in one write. Over the cap, everything is dropped until
    // the reader has caught up: the "lagged" event then sits where the gap is.
    void push(const EventPtr& e);
    // Wakes a waiting reader when there is something to take (the reader then writes on this
    // thread).
    void flush();
    // A final event of this subscriber only; nothing is queued after it.
    void finish(std::string text);

    std::string take(std::function<void()> ready) override;
    bool ended() const override;
    void close() override;
    bool closed() const;
    // Neither closed nor ended: a stream that still counts as open.
    bool live() const { return !closed() && !ended(); }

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

}  // namespace vg
