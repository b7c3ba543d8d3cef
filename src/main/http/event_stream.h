// A server-sent event stream as the endpoint sees it: text that becomes ready over time.
// main/events/ makes them; main/http/endpoint.cpp writes them to their connections.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vg {

class EventStream {
  public:
    virtual ~EventStream() = default;

    // Whole events ready to send now, in order; empty when there are none. When it returns
    // empty and the stream has not ended, `ready` is called once, from any thread, as soon as
    // there is more text or the stream ends (a later take replaces an earlier `ready`).
    virtual std::string take(std::function<void()> ready) = 0;
    // True once the stream has ended and everything it had was taken.
    virtual bool ended() const = 0;
    // The connection is gone (closed by either side): the stream stops collecting.
    virtual void close() = 0;
};

// A GET that asks for a stream (Accept: text/event-stream): either a stream to send, or a JSON
// text to answer instead (a refusal, as a JSON-RPC error envelope).
struct StreamOpening {
    std::shared_ptr<EventStream> stream;
    std::string answer;
};

// Opens a stream for the request target (path and query) and the Last-Event-ID header (empty
// when absent). May block (it may ask the terminal); runs on a handler thread. May throw.
using StreamHandler =
    std::function<StreamOpening(std::string_view target, std::string_view last_event_id)>;

}  // namespace vg
