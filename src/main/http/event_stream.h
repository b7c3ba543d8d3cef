// What a GET can be answered with besides the identity: a server-sent event stream (text that
// becomes ready over time; main/events/ makes them) or an answer of its own type (pages,
// metrics, health). main/http/endpoint.cpp sends them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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

// An answer to a GET other than the identity: sent as it is, with this status and type.
struct HttpAnswer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
};

// A GET that is neither an event stream nor to be answered with the identity: the answer for
// the request target and its Accept header, or nothing (the identity is sent). Runs on a
// handler thread; may block and may throw.
using GetHandler =
    std::function<std::optional<HttpAnswer>(std::string_view target, std::string_view accept)>;

}  // namespace vg
