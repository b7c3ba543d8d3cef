// Reading a server-sent event stream of the service in end-to-end tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/supervisor_fixture.h"

namespace vg::test {

using std::chrono::milliseconds;

struct SseEvent {
    std::string event;
    uint64_t id = 0;
    json::Value data;
};

// One stream: a GET with Accept: text/event-stream, then its events as they come.
class EventReader {
  public:
    bool open(uint16_t port, std::string_view target, Headers extra = {}) {
        if (!c_.connect(port)) return false;
        extra.emplace_back("Accept", "text/event-stream");
        if (!c_.send(make_request("GET", target, "", extra))) return false;
        head = c_.read_response(std::chrono::seconds(30), true);
        return head && head->status == 200 &&
               head->header("Content-Type").starts_with("text/event-stream");
    }
    // The next event (comment blocks skipped); nullopt on close or timeout. Heartbeats do not
    // extend the timeout.
    std::optional<SseEvent> next(milliseconds timeout = milliseconds(20000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= milliseconds(0)) return std::nullopt;
            auto block = c_.read_until("\n\n", left);
            if (!block) return std::nullopt;
            SseEvent e;
            bool any = false;
            std::string_view rest = *block;
            while (!rest.empty()) {
                const size_t nl = rest.find('\n');
                const std::string_view line = rest.substr(0, nl);
                rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
                if (line.starts_with("event: ")) {
                    e.event = line.substr(7);
                    any = true;
                } else if (line.starts_with("id: ")) {
                    e.id = std::stoull(std::string(line.substr(4)));
                } else if (line.starts_with("data: ")) {
                    e.data = json::parse(line.substr(6)).value_or(json::Value());
                }
            }
            if (any) return e;
        }
    }
    // Events until one named `name` (which is returned), or nullopt; `timeout` bounds the
    // whole wait (generous: sanitizers and Wine are slow; an event is due within a second).
    std::optional<SseEvent> until(std::string_view name, std::vector<SseEvent>* seen = nullptr,
                                  milliseconds timeout = milliseconds(60000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto e = next(std::chrono::duration_cast<milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            if (e->event == name) return e;
            if (seen) seen->push_back(std::move(*e));
        }
        return std::nullopt;
    }
    bool closed(milliseconds timeout) { return c_.wait_closed(timeout); }
    void close() { c_.close(); }

    std::optional<HttpResponse> head;

  private:
    HttpConnection c_;
};

}  // namespace vg::test
