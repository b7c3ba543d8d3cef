// The slower topics: each poll compares what the terminal has now with what the last one saw,
// and publishes the differences. What exists when a key begins is its baseline, not an event.
#include <algorithm>
#include <set>
#include <tuple>

#include "core/clock.h"
#include "main/events/feed.h"
#include "main/session/session_probe.h"
#include "methods/params.h"
#include "methods/record_json.h"

namespace vg {

namespace {

constexpr int64_t kFarFuture = 4102444800;  // 2100-01-01: "up to now" for deal history
constexpr int64_t kDealSlack = 86400;       // deals are looked for from a day before the last
// How far a terminal's server time may lag UTC (its time zone's offset and then some).
constexpr int64_t kServerBehindUtc = 14 * 3600;

// The JSON text of a record without the members that move with every tick.
std::string steady_text(json::Value v, std::initializer_list<std::string_view> moving) {
    if (v.is_object()) {
        for (std::string_view m : moving) v.as_object().erase(std::string(m));
    }
    return json::to_string(v);
}

const std::initializer_list<std::string_view> kOrderMoving = {"price_current"};
const std::initializer_list<std::string_view> kPositionMoving = {"price_current", "profit",
                                                                     "swap"};

json::Value object_with(json::Value v, std::string_view key, json::Value member) {
    if (v.is_object()) v.as_object()[std::string(key)] = std::move(member);
    return v;
}

json::Value change(std::string_view what, std::string_view kind, json::Value record) {
    json::Object data;
    data["change"] = std::string(what);
    data[std::string(kind)] = std::move(record);
    return json::Value(std::move(data));
}

}  // namespace

bool EventHub::Feed::begin_bars(Mt5Client& c, const std::string& key) {
    const size_t colon = key.rfind(':');
    auto tf = tf_const(key.substr(colon + 1));
    if (!tf) return false;
    auto closed = c.copy_rates_from_pos(key.substr(5, colon - 5), *tf, 1, 1);
    if (!closed) return false;
    bars[key] = closed->empty() ? 0 : closed->back().time;
    return true;
}

// The deals are asked from a day before the server's time, not from 1970. Its estimate is the
// lower of two bounds: UTC less a zone's offset (for a terminal with a true clock) and the
// newest order or position (for one whose clock is far behind).
bool EventHub::Feed::begin_trades(Mt5Client& c) {
    auto o = c.orders_get(std::nullopt);
    auto p = c.positions_get(std::nullopt);
    if (!o || !p) return false;
    int64_t newest = 0;
    for (const TradeOrder& x : *o) newest = std::max(newest, x.time_setup);
    for (const TradePosition& x : *p) newest = std::max(newest, x.time);
    int64_t server_now = static_cast<int64_t>(utc_seconds()) - kServerBehindUtc;
    if (newest > 0) server_now = std::min(server_now, newest);
    const int64_t from = std::max<int64_t>(server_now - kDealSlack, 0);
    auto d = c.history_deals_get(from, kFarFuture);
    if (!d) return false;
    TradeBook book;
    for (const TradeOrder& x : *o) book.orders[x.ticket] = steady_text(order_json(x), kOrderMoving);
    for (const TradePosition& x : *p) {
        book.positions[x.ticket] = steady_text(position_json(x), kPositionMoving);
    }
    book.deals_from = from;
    for (const TradeDeal& x : *d) {
        book.deals[x.ticket] = x.time;
        book.deals_from = std::max(book.deals_from, x.time - kDealSlack);
    }
    book.ready = true;
    trades = std::move(book);
    return true;
}

void EventHub::Feed::poll_slow(Mt5Client& c, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        if (stopped()) return;
        if (key.starts_with("bars:")) poll_bars(c, key);
        else if (key == "trades") poll_trades(c);
        else if (key == "account") poll_account(c);
    }
}

void EventHub::Feed::poll_bars(Mt5Client& c, const std::string& key) {
    const size_t colon = key.rfind(':');
    const std::string symbol = key.substr(5, colon - 5);
    const std::string tf_name = key.substr(colon + 1);
    auto tf = tf_const(tf_name);
    if (!tf) return;
    auto closed = c.copy_rates_from_pos(symbol, *tf, 1, 10);
    if (!closed) return;
    int64_t& last = bars[key];  // only the poller touches `bars`
    std::lock_guard lock(mu);
    for (const Rate& r : *closed) {  // oldest first
        if (r.time <= last) continue;
        last = r.time;
        json::Value v = object_with(rate_json(r), "symbol", json::Value(symbol));
        publish_locked(key, "bars", object_with(std::move(v), "tf", json::Value(tf_name)));
    }
}

void EventHub::Feed::poll_trades(Mt5Client& c) {
    TradeBook& book = trades;
    if (!book.ready) return;
    auto o = c.orders_get(std::nullopt);
    auto p = c.positions_get(std::nullopt);
    if (!o || !p) return;
    // A new order or position from before the deals' window (a server clock far behind UTC
    // when the window began) widens it. Deals found below the old window are the new order's or
    // position's, or history that was never the baseline: only the former are events.
    std::set<int64_t> fresh_orders, fresh_positions;
    int64_t from = book.deals_from;
    for (const TradeOrder& x : *o) {
        if (book.orders.count(x.ticket)) continue;
        fresh_orders.insert(x.ticket);
        from = std::min(from, x.time_setup - kDealSlack);
    }
    for (const TradePosition& x : *p) {
        if (book.positions.count(x.ticket)) continue;
        fresh_positions.insert(x.ticket);
        from = std::min(from, x.time - kDealSlack);
    }
    const int64_t window = book.deals_from;
    from = std::max<int64_t>(from, 0);
    auto d = c.history_deals_get(from, kFarFuture);
    if (!d) return;
    book.deals_from = from;
    std::lock_guard lock(mu);
    // Deals first: an order that filled shows its deal before its removal and the position.
    std::vector<const TradeDeal*> fresh;
    for (const TradeDeal& x : *d) {
        if (book.deals.count(x.ticket)) continue;
        if (x.time < window && !fresh_orders.count(x.order) &&
            !fresh_positions.count(x.position_id)) {
            book.deals[x.ticket] = x.time;  // older history, seen only now
            continue;
        }
        fresh.push_back(&x);
    }
    std::sort(fresh.begin(), fresh.end(), [](const TradeDeal* a, const TradeDeal* b) {
        return std::tie(a->time_msc, a->ticket) < std::tie(b->time_msc, b->ticket);
    });
    for (const TradeDeal* x : fresh) {
        book.deals[x->ticket] = x->time;
        publish_locked("trades", "trades", change("added", "deal", deal_json(*x)));
    }
    // The window follows the newest deal; deals before it are never asked for again and need
    // not be remembered.
    for (const auto& [ticket, time] : book.deals) {
        book.deals_from = std::max(book.deals_from, time - kDealSlack);
    }
    std::erase_if(book.deals, [&](const auto& e) { return e.second < book.deals_from; });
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
    diff(book.orders, *o, "order", [](const TradeOrder& x) { return order_json(x); }, kOrderMoving);
    diff(book.positions, *p, "position", [](const TradePosition& x) { return position_json(x); },
         kPositionMoving);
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
    // The session's state as its watch has it, and the terminal's connection, asked when the
    // session can be asked (a terminal being restarted is not). The poller waits for the pipe
    // as its other calls do.
    bool connected = false, trade_allowed = false;
    std::string state = "unknown";
    if (auto found = registry.find(id)) {
        const SessionProbe p =
            probe_session(std::move(*found), ProbeDepth::Terminal, std::chrono::hours(1));
        connected = p.connected;
        trade_allowed = p.trade_allowed;
        if (p.watch) state = std::string(phase_name(p.watch->phase));
        else if (p.reach == Reach::Answered) state = "up";
        else if (p.reach != Reach::NotAsked) state = "down";
    }
    // The boot phase from the journal's new lines only.
    std::optional<BootPhase> phase;
    for (const SessionDir& d : registry.session_dirs()) {
        if (d.id == id) phase = boot.update(d.dir);
    }
    json::Object data;
    data["boot"] = phase ? json::Value(boot_phase_name(*phase)) : json::Value();
    data["connected"] = connected;
    data["id"] = id;
    data["state"] = state;
    data["trade_allowed"] = trade_allowed;
    json::Value v(std::move(data));
    std::string text = json::to_string(v);
    if (session_text == text) return;
    session_text = std::move(text);
    publish("session", "session", v);
}

}  // namespace vg
