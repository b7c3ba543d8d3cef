#include "main/events/subscriber.h"

#include <utility>

namespace vg {

namespace {

constexpr size_t kMaxTakeBytes = size_t{1} << 20;  // text handed to the connection at once

}  // namespace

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

void Subscriber::push(const EventPtr& e) {
    std::lock_guard lock(mu_);
    if (closed_ || ended_) return;
    if (dropped_ > 0 || queue_.size() >= cap_) {
        ++dropped_;
        last_dropped_ = e->id;
    } else {
        queue_.push_back(e);
    }
}

void Subscriber::flush() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        if (queue_.empty() && dropped_ == 0) return;
        wake = std::move(ready_);
        ready_ = nullptr;
    }
    if (wake) wake();
}

void Subscriber::finish(std::string text) {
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

std::string Subscriber::take(std::function<void()> ready) {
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

bool Subscriber::ended() const {
    std::lock_guard lock(mu_);
    return done_ || (ended_ && queue_.empty() && dropped_ == 0 && final_.empty());
}

void Subscriber::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_ = nullptr;
    queue_.clear();
}

bool Subscriber::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

}  // namespace vg
