#include "sim/trading.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <expected>
#include <limits>

#include "json/json.h"
#include "sim/calendar.h"

namespace vg::sim {

namespace {

// Request actions (TRADE_ACTION_*).
constexpr uint32_t kActionDeal = 1;
constexpr uint32_t kActionPending = 5;
constexpr uint32_t kActionSltp = 6;
constexpr uint32_t kActionModify = 7;
constexpr uint32_t kActionRemove = 8;
constexpr uint32_t kActionCloseBy = 10;

// Order types (ORDER_TYPE_*); positions and deals use 0 buy and 1 sell as well.
constexpr uint32_t kBuy = 0;
constexpr uint32_t kSell = 1;
constexpr uint32_t kBuyLimit = 2;
constexpr uint32_t kSellLimit = 3;
constexpr uint32_t kBuyStop = 4;
constexpr uint32_t kSellStop = 5;

constexpr uint32_t kDealBalance = 2;
constexpr uint32_t kEntryIn = 0, kEntryOut = 1, kEntryOutBy = 3;
constexpr uint32_t kOrderStatePlaced = 1;
constexpr uint32_t kFillFok = 0, kFillIoc = 1, kFillReturn = 2;
constexpr uint32_t kTimeGtc = 0, kTimeDay = 1, kTimeSpecified = 2, kTimeSpecifiedDay = 3;

constexpr double kVolumeEps = 1e-8;

bool is_buy_type(uint32_t type) { return type == kBuy || type == kBuyLimit || type == kBuyStop; }

double round_to(double v, int digits) {
    double s = std::pow(10.0, digits);
    return std::round(v * s) / s;
}
double money(double v) { return round_to(v, 2); }
double lots(double v) { return round_to(v, 8); }

std::string format_price(double v, uint32_t digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(digits), v);
    return buf;
}

std::string format_volume(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.8f", v);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::string_view type_name(uint32_t type) {
    switch (type) {
        case kBuy:
            return "buy";
        case kSell:
            return "sell";
        case kBuyLimit:
            return "buy limit";
        case kSellLimit:
            return "sell limit";
        case kBuyStop:
            return "buy stop";
        case kSellStop:
            return "sell stop";
        default:
            return "order";
    }
}

bool volume_ok(const SymbolSpec& s, double v) {
    if (!std::isfinite(v) || v < s.volume_min - kVolumeEps || v > s.volume_max + kVolumeEps)
        return false;
    double steps = v / s.volume_step;
    return std::fabs(steps - std::round(steps)) < 1e-6;
}

bool filling_ok(const SymbolSpec& s, uint32_t filling) {
    switch (filling) {
        case kFillFok:
            return (s.fill_flags & 1) != 0;
        case kFillIoc:
            return (s.fill_flags & 2) != 0;
        case kFillReturn:
            return true;
        default:
            return false;
    }
}

bool on_grid(const SymbolSpec& s, double price) {
    double ticks = price / s.point();
    return std::fabs(ticks - std::round(ticks)) < 1e-6;
}

// Stop loss and take profit around `ref` for a buy (or sell) at least `gap` away; 0 is unset.
bool stops_ok(bool buy, double sl, double tp, double ref, double gap) {
    if (!std::isfinite(sl) || !std::isfinite(tp) || sl < 0 || tp < 0) return false;
    if (buy) return (sl == 0 || sl < ref - gap) && (tp == 0 || tp > ref + gap);
    return (sl == 0 || sl > ref + gap) && (tp == 0 || tp < ref - gap);
}

// The server second at which an order of `type_time` set up at `setup` (or with `expiration`)
// expires; 0 for never.
int64_t expiry_of(uint32_t type_time, int64_t setup, int64_t expiration) {
    if (type_time == kTimeGtc) return 0;
    if (type_time == kTimeDay) return (floor_div(setup, 86400) + 1) * 86400;
    return expiration;
}

// How far from the market stops and pending prices must stay.
double stops_gap(const SymbolSpec& s) { return s.stops_level * s.point(); }

// Whether the price a deal asked for is further from the price it gets than `deviation` points
// (and half a point for rounding).
bool beyond_deviation(const SymbolSpec& s, double requested, double price, uint64_t deviation) {
    double allowed =
        static_cast<double>(std::min<uint64_t>(deviation, 1u << 30)) * s.point() + s.point() / 2;
    return !std::isfinite(requested) || std::fabs(requested - price) > allowed;
}

// Whether an order of `type_time` set up now (`now_s`) with `expiration` outlives the moment.
bool expiration_ok(uint32_t type_time, int64_t expiration, int64_t now_s) {
    if (type_time > kTimeSpecifiedDay) return false;
    return type_time < kTimeSpecified || expiry_of(type_time, now_s, expiration) > now_s;
}

// The levels of a pending order of `type` at `price`, whether placed or modified: the price on
// the symbol's grid and more than the stops gap beyond the quote on the side the order waits
// for (a limit better than the market, a stop worse), the request's stops around that price,
// and its expiration. The error is the retcode that rejects them.
std::expected<void, uint32_t> check_pending_levels(const SymbolSpec& s, uint32_t type,
                                                   double price, const TradeRequest& r,
                                                   double bid, double ask, int64_t now_s) {
    double gap = stops_gap(s);
    bool side_ok = false;
    switch (type) {
        case kBuyLimit:
            side_ok = price < ask - gap;
            break;
        case kSellLimit:
            side_ok = price > bid + gap;
            break;
        case kBuyStop:
            side_ok = price > ask + gap;
            break;
        case kSellStop:
            side_ok = price < bid - gap;
            break;
    }
    if (!std::isfinite(price) || price <= 0 || !on_grid(s, price) || !side_ok)
        return std::unexpected(retcode::kInvalidPrice);
    if (!stops_ok(is_buy_type(type), r.sl, r.tp, price, gap))
        return std::unexpected(retcode::kInvalidStops);
    if (!expiration_ok(r.type_time, r.expiration, now_s))
        return std::unexpected(retcode::kInvalidExpiration);
    return {};
}

}  // namespace

std::string_view retcode_comment(uint32_t code) {
    switch (code) {
        case retcode::kCheckOk:
            return "Done";
        case retcode::kRequote:
            return "Requote";
        case retcode::kPlaced:
            return "Order placed";
        case retcode::kDone:
            return "Request executed";
        case retcode::kInvalid:
            return "Invalid request";
        case retcode::kInvalidVolume:
            return "Invalid volume";
        case retcode::kInvalidPrice:
            return "Invalid price";
        case retcode::kInvalidStops:
            return "Invalid stops";
        case retcode::kMarketClosed:
            return "Market closed";
        case retcode::kNoMoney:
            return "No money";
        case retcode::kInvalidExpiration:
            return "Invalid expiration";
        case retcode::kNoChanges:
            return "No changes";
        case retcode::kClientDisablesAt:
            return "AutoTrading disabled by client";
        case retcode::kInvalidFill:
            return "Unsupported filling mode";
        case retcode::kConnection:
            return "No connection";
        case retcode::kLimitOrders:
            return "Too many pending orders";
        case retcode::kInvalidOrder:
            return "Invalid order type";
        case retcode::kPositionClosed:
            return "Position doesn't exist";
        case retcode::kInvalidCloseVolume:
            return "Invalid close volume";
        default:
            return "Request rejected";
    }
}

// What a validated request will do.
struct TradeEngine::Plan {
    uint32_t retcode = retcode::kInvalid;  // kDone or kPlaced when the request goes through
    std::optional<size_t> sym;
    double bid = 0, ask = 0;
    double price = 0;  // execution price of a deal, or the price of a pending order
    double volume = 0;
    double margin_change = 0;  // margin the request adds (negative: releases)
};

TradeEngine::TradeEngine(const Market& market, TradeConfig config)
    : market_(market), config_(std::move(config)) {}

void TradeEngine::open_account(int64_t login, int64_t deposit_time) {
    login_ = login;
    positions_.clear();
    orders_.clear();
    deals_.clear();
    balance_ = money(config_.balance);
    TradeDeal d;
    d.ticket = next_deal_++;
    d.time = deposit_time;
    d.time_msc = deposit_time * 1000;
    d.type = kDealBalance;
    d.entry = kEntryIn;
    d.profit = balance_;
    d.comment = "Deposit";
    deals_.push_back(d);
    ++revision_;
}

namespace {

json::Value num(double v) { return json::Value(v); }
json::Value num(int64_t v) { return json::Value(v); }

// Reads member `key` of `o` into `out`; false when it is missing or of another kind.
bool get(const json::Value& o, std::string_view key, double& out) {
    const json::Value* v = o.find(key);
    if (!v || !v->is_number()) return false;
    out = v->to_double();
    return true;
}
bool get(const json::Value& o, std::string_view key, int64_t& out) {
    const json::Value* v = o.find(key);
    if (v && v->is_uint() && v->as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(v->as_uint());
        return true;
    }
    if (!v || !v->is_int()) return false;
    out = v->as_int();
    return true;
}
bool get(const json::Value& o, std::string_view key, uint32_t& out) {
    int64_t i = 0;
    if (!get(o, key, i) || i < 0 || i > 0xFFFFFFFF) return false;
    out = static_cast<uint32_t>(i);
    return true;
}
bool get(const json::Value& o, std::string_view key, std::string& out) {
    const json::Value* v = o.find(key);
    if (!v || !v->is_string()) return false;
    out = v->as_string();
    return true;
}

}  // namespace

std::string TradeEngine::save_state(int64_t clock_msc) const {
    json::Object root;
    root["clock_msc"] = num(clock_msc);
    root["format"] = json::Value(std::string("vardlen-sim-account-1"));
    root["login"] = num(login_);
    root["balance"] = num(balance_);
    root["next_order"] = num(next_order_);
    root["next_deal"] = num(next_deal_);
    root["next_request_id"] = num(int64_t{next_request_id_});
    json::Array pos, ord, dls;
    for (const auto& [t, p] : positions_) {
        json::Object o;
        o["ticket"] = num(p.rec.ticket);
        o["time"] = num(p.rec.time);
        o["time_msc"] = num(p.time_msc);
        o["type"] = num(int64_t{p.rec.type});
        o["magic"] = num(p.rec.magic);
        o["volume"] = num(p.rec.volume);
        o["price_open"] = num(p.rec.price_open);
        o["sl"] = num(p.rec.sl);
        o["tp"] = num(p.rec.tp);
        o["symbol"] = json::Value(p.rec.symbol);
        o["comment"] = json::Value(p.comment);
        pos.emplace_back(std::move(o));
    }
    for (const auto& [t, od] : orders_) {
        json::Object o;
        o["ticket"] = num(od.rec.ticket);
        o["time_setup"] = num(od.rec.time_setup);
        o["time_msc"] = num(od.time_msc);
        o["type"] = num(int64_t{od.rec.type});
        o["type_filling"] = num(int64_t{od.rec.type_filling});
        o["state"] = num(int64_t{od.rec.state});
        o["type_time"] = num(int64_t{od.type_time});
        o["expiration"] = num(od.expiration);
        o["magic"] = num(od.rec.magic);
        o["volume_initial"] = num(od.rec.volume_initial);
        o["volume_current"] = num(od.rec.volume_current);
        o["price_open"] = num(od.rec.price_open);
        o["sl"] = num(od.rec.sl);
        o["tp"] = num(od.rec.tp);
        o["symbol"] = json::Value(od.rec.symbol);
        o["comment"] = json::Value(od.rec.comment);
        ord.emplace_back(std::move(o));
    }
    for (const TradeDeal& d : deals_) {
        json::Object o;
        o["ticket"] = num(d.ticket);
        o["order"] = num(d.order);
        o["time"] = num(d.time);
        o["time_msc"] = num(d.time_msc);
        o["type"] = num(int64_t{d.type});
        o["entry"] = num(int64_t{d.entry});
        o["magic"] = num(d.magic);
        o["position_id"] = num(d.position_id);
        o["volume"] = num(d.volume);
        o["price"] = num(d.price);
        o["commission"] = num(d.commission);
        o["swap"] = num(d.swap);
        o["profit"] = num(d.profit);
        o["fee"] = num(d.fee);
        o["symbol"] = json::Value(d.symbol);
        o["comment"] = json::Value(d.comment);
        dls.emplace_back(std::move(o));
    }
    root["positions"] = json::Value(std::move(pos));
    root["orders"] = json::Value(std::move(ord));
    root["deals"] = json::Value(std::move(dls));
    return json::to_string(json::Value(std::move(root)));
}

bool TradeEngine::load_state(std::string_view text, int64_t login, int64_t* clock_msc) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return false;
    const json::Value& root = *v;
    std::string format;
    int64_t saved_login = 0, next_order = 0, next_deal = 0, next_request = 0, clock = 0;
    double balance = 0;
    if (!get(root, "clock_msc", clock) || !get(root, "format", format) || format != "vardlen-sim-account-1" ||
        !get(root, "login", saved_login) || saved_login != login ||
        !get(root, "balance", balance) || !get(root, "next_order", next_order) ||
        !get(root, "next_deal", next_deal) || !get(root, "next_request_id", next_request) ||
        next_request < 0 || next_request > 0xFFFFFFFF)
        return false;
    auto list = [&](std::string_view key) -> const json::Array* {
        const json::Value* a = root.find(key);
        return a && a->is_array() ? &a->as_array() : nullptr;
    };
    const json::Array *pos = list("positions"), *ord = list("orders"), *dls = list("deals");
    if (!pos || !ord || !dls) return false;
    std::map<int64_t, Position> positions;
    std::map<int64_t, Order> orders;
    std::vector<TradeDeal> deals;
    for (const json::Value& o : *pos) {
        Position p;
        if (!get(o, "ticket", p.rec.ticket) || !get(o, "time", p.rec.time) ||
            !get(o, "time_msc", p.time_msc) || !get(o, "type", p.rec.type) ||
            !get(o, "magic", p.rec.magic) || !get(o, "volume", p.rec.volume) ||
            !get(o, "price_open", p.rec.price_open) || !get(o, "sl", p.rec.sl) ||
            !get(o, "tp", p.rec.tp) || !get(o, "symbol", p.rec.symbol) ||
            !get(o, "comment", p.comment) || !market_.find(p.rec.symbol))
            return false;
        p.rec.price_current = p.rec.price_open;
        positions[p.rec.ticket] = std::move(p);
    }
    for (const json::Value& o : *ord) {
        Order od;
        if (!get(o, "ticket", od.rec.ticket) || !get(o, "time_setup", od.rec.time_setup) ||
            !get(o, "time_msc", od.time_msc) || !get(o, "type", od.rec.type) ||
            !get(o, "type_filling", od.rec.type_filling) || !get(o, "state", od.rec.state) ||
            !get(o, "type_time", od.type_time) || !get(o, "expiration", od.expiration) ||
            !get(o, "magic", od.rec.magic) || !get(o, "volume_initial", od.rec.volume_initial) ||
            !get(o, "volume_current", od.rec.volume_current) ||
            !get(o, "price_open", od.rec.price_open) || !get(o, "sl", od.rec.sl) ||
            !get(o, "tp", od.rec.tp) || !get(o, "symbol", od.rec.symbol) ||
            !get(o, "comment", od.rec.comment) || !market_.find(od.rec.symbol))
            return false;
        orders[od.rec.ticket] = std::move(od);
    }
    for (const json::Value& o : *dls) {
        TradeDeal d;
        if (!get(o, "ticket", d.ticket) || !get(o, "order", d.order) || !get(o, "time", d.time) ||
            !get(o, "time_msc", d.time_msc) || !get(o, "type", d.type) ||
            !get(o, "entry", d.entry) || !get(o, "magic", d.magic) ||
            !get(o, "position_id", d.position_id) || !get(o, "volume", d.volume) ||
            !get(o, "price", d.price) || !get(o, "commission", d.commission) ||
            !get(o, "swap", d.swap) || !get(o, "profit", d.profit) || !get(o, "fee", d.fee) ||
            !get(o, "symbol", d.symbol) || !get(o, "comment", d.comment))
            return false;
        deals.push_back(std::move(d));
    }
    login_ = login;
    balance_ = balance;
    next_order_ = next_order;
    next_deal_ = next_deal;
    next_request_id_ = static_cast<uint32_t>(next_request);
    positions_ = std::move(positions);
    orders_ = std::move(orders);
    deals_ = std::move(deals);
    ++revision_;
    if (clock_msc) *clock_msc = clock;
    return true;
}

void TradeEngine::emit(const std::string& line) {
    ++revision_;
    if (!sink_) return;
    // Built by appending: g++ 12 warns falsely on a one-character literal + std::string.
    std::string text(1, '\'');
    text += std::to_string(login_);
    text += "': ";
    text += line;
    sink_(text);
}

bool TradeEngine::trading_open(size_t sym, int64_t now_msc) const {
    const std::string& name = market_.spec(sym).name;
    for (const auto& c : config_.closed_symbols)
        if (c == "*" || c == name) return false;
    return market_.session_open(sym, floor_div(now_msc, 1000));
}

double TradeEngine::usd_rate(std::string_view currency, int64_t now_msc) const {
    if (currency == "USD") return 1;
    if (auto s = market_.find(std::string(currency) + "USD")) {
        if (auto t = market_.last_tick(*s, now_msc)) return t->bid;
    }
    if (auto s = market_.find("USD" + std::string(currency))) {
        if (auto t = market_.last_tick(*s, now_msc); t && t->bid > 0) return 1 / t->bid;
    }
    return 1;
}

double TradeEngine::margin_for(size_t sym, double volume, double price, int64_t now_msc) const {
    const SymbolSpec& s = market_.spec(sym);
    double notional;
    if (s.calc == CalcMode::Forex) {
        notional = volume * s.contract_size;
        if (s.currency_base == "USD") {
        } else if (s.currency_profit == "USD") {
            notional *= price;
        } else {
            notional *= usd_rate(s.currency_base, now_msc);
        }
    } else {
        notional = volume * s.contract_size * price * usd_rate(s.currency_profit, now_msc);
    }
    return money(notional / std::max(1, config_.leverage));
}

double TradeEngine::position_profit(const TradePosition& p, int64_t now_msc) const {
    auto sym = market_.find(p.symbol);
    if (!sym) return 0;
    const SymbolSpec& s = market_.spec(*sym);
    double dir = (p.type == kBuy) ? 1 : -1;
    return money((p.price_current - p.price_open) * dir * p.volume * s.contract_size *
                 usd_rate(s.currency_profit, now_msc));
}

double TradeEngine::position_margin(const TradePosition& p, int64_t now_msc) const {
    auto sym = market_.find(p.symbol);
    return sym ? margin_for(*sym, p.volume, p.price_open, now_msc) : 0;
}

AccountFigures TradeEngine::figures(int64_t now_msc) const {
    AccountFigures f;
    f.balance = balance_;
    for (const auto& p : positions(std::nullopt, now_msc)) {
        f.profit += p.profit;
        f.margin += position_margin(p, now_msc);
    }
    f.profit = money(f.profit);
    f.margin = money(f.margin);
    f.equity = money(f.balance + f.profit);
    f.margin_free = money(f.equity - f.margin);
    f.margin_level = f.margin > 0 ? money(f.equity / f.margin * 100) : 0;
    return f;
}

std::vector<TradePosition> TradeEngine::positions(std::optional<std::string_view> symbol,
                                                  int64_t now_msc) const {
    std::vector<TradePosition> out;
    for (const auto& [ticket, p] : positions_) {
        if (symbol && p.rec.symbol != *symbol) continue;
        TradePosition r = p.rec;
        if (auto sym = market_.find(r.symbol)) {
            if (auto t = market_.last_tick(*sym, now_msc))
                r.price_current = (r.type == kBuy) ? t->bid : t->ask;
        }
        r.profit = position_profit(r, now_msc);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<TradeOrder> TradeEngine::orders(std::optional<std::string_view> symbol,
                                            int64_t now_msc) const {
    std::vector<TradeOrder> out;
    for (const auto& [ticket, o] : orders_) {
        if (symbol && o.rec.symbol != *symbol) continue;
        TradeOrder r = o.rec;
        if (auto sym = market_.find(r.symbol)) {
            if (auto t = market_.last_tick(*sym, now_msc))
                r.price_current = is_buy_type(r.type) ? t->ask : t->bid;
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<TradeDeal> TradeEngine::deals(int64_t from, int64_t to) const {
    std::vector<TradeDeal> out;
    for (const auto& d : deals_)
        if (d.time >= from && d.time <= to) out.push_back(d);
    return out;
}

bool TradeEngine::has_exposure(std::string_view symbol) const {
    for (const auto& [t, p] : positions_)
        if (p.rec.symbol == symbol) return true;
    for (const auto& [t, o] : orders_)
        if (o.rec.symbol == symbol) return true;
    return false;
}

TradeEngine::Plan TradeEngine::validate(const TradeRequest& r, const TradeGate& gate,
                                        int64_t now_msc) const {
    Plan p;
    // The terminal's gate first, then the checks of the request's action.
    auto verdict = [&]() -> uint32_t {
        if (!gate.trade_allowed) return retcode::kClientDisablesAt;
        if (!gate.connected) return retcode::kConnection;
        switch (r.action) {
            case kActionDeal:
                return validate_deal(r, p, now_msc);
            case kActionPending:
                return validate_pending(r, p, now_msc);
            case kActionSltp:
                return validate_position_stops(r, p, now_msc);
            case kActionModify:
                return validate_order_modify(r, p, now_msc);
            case kActionRemove:
                return validate_order_remove(r, p, now_msc);
            case kActionCloseBy:
                return validate_close_by(r, p, now_msc);
            default:
                return retcode::kInvalid;
        }
    };
    p.retcode = verdict();
    return p;
}

bool TradeEngine::quote(Plan& p, std::string_view symbol, int64_t now_msc) const {
    p.sym = market_.find(symbol);
    if (!p.sym) return false;
    if (auto t = market_.last_tick(*p.sym, now_msc)) {
        p.bid = t->bid;
        p.ask = t->ask;
    }
    return true;
}

bool TradeEngine::tradable(const Plan& p, int64_t now_msc) const {
    return p.bid > 0 && trading_open(*p.sym, now_msc);
}

uint32_t TradeEngine::validate_deal(const TradeRequest& r, Plan& p, int64_t now_msc) const {
    if (!quote(p, r.symbol, now_msc)) return retcode::kInvalid;
    const SymbolSpec& s = market_.spec(*p.sym);
    if (r.type != kBuy && r.type != kSell) return retcode::kInvalidOrder;
    if (!tradable(p, now_msc)) return retcode::kMarketClosed;
    // A deal that names a position closes (part of) it with the opposite type.
    const Position* closing = nullptr;
    if (r.position != 0) {
        auto it = positions_.find(r.position);
        if (it == positions_.end()) return retcode::kPositionClosed;
        closing = &it->second;
        if (closing->rec.symbol != s.name || closing->rec.type == r.type) return retcode::kInvalid;
    }
    if (!volume_ok(s, r.volume)) return retcode::kInvalidVolume;
    if (closing && r.volume > closing->rec.volume + kVolumeEps)
        return retcode::kInvalidCloseVolume;
    if (!filling_ok(s, r.type_filling)) return retcode::kInvalidFill;
    // A fixed slippage (in points) against the trader: buys dearer, sells cheaper.
    const double slip = config_.slippage_points * s.point();
    p.price = (r.type == kBuy) ? p.ask + slip : p.bid - slip;
    if (slip != 0) p.price = std::round(p.price / s.point()) * s.point();
    p.volume = lots(r.volume);
    if (r.price != 0 && beyond_deviation(s, r.price, p.price, r.deviation))
        return retcode::kRequote;
    if (closing) {
        p.margin_change = -position_margin(closing->rec, now_msc) * p.volume / closing->rec.volume;
        return retcode::kDone;
    }
    // A new position's stops sit around the price it would close at now.
    if (!stops_ok(r.type == kBuy, r.sl, r.tp, r.type == kBuy ? p.bid : p.ask, stops_gap(s)))
        return retcode::kInvalidStops;
    p.margin_change = margin_for(*p.sym, p.volume, p.price, now_msc);
    AccountFigures f = figures(now_msc);
    if (f.equity - f.margin - p.margin_change < 0) return retcode::kNoMoney;
    return retcode::kDone;
}

uint32_t TradeEngine::validate_pending(const TradeRequest& r, Plan& p, int64_t now_msc) const {
    if (!quote(p, r.symbol, now_msc)) return retcode::kInvalid;
    const SymbolSpec& s = market_.spec(*p.sym);
    if (r.type < kBuyLimit || r.type > kSellStop) return retcode::kInvalidOrder;
    if (!tradable(p, now_msc)) return retcode::kMarketClosed;
    if (!volume_ok(s, r.volume)) return retcode::kInvalidVolume;
    if (!filling_ok(s, r.type_filling)) return retcode::kInvalidFill;
    auto levels = check_pending_levels(s, r.type, r.price, r, p.bid, p.ask,
                                       floor_div(now_msc, 1000));
    if (!levels) return levels.error();
    if (orders_.size() >= config_.limit_orders) return retcode::kLimitOrders;
    p.price = r.price;
    p.volume = lots(r.volume);
    return retcode::kPlaced;
}

uint32_t TradeEngine::validate_position_stops(const TradeRequest& r, Plan& p,
                                              int64_t now_msc) const {
    auto it = positions_.find(r.position);
    if (it == positions_.end()) return retcode::kPositionClosed;
    const TradePosition& pos = it->second.rec;
    if (!r.symbol.empty() && r.symbol != pos.symbol) return retcode::kInvalid;
    if (!quote(p, pos.symbol, now_msc)) return retcode::kInvalid;
    const SymbolSpec& s = market_.spec(*p.sym);
    if (!tradable(p, now_msc)) return retcode::kMarketClosed;
    // The stops sit around the price the position would close at now.
    bool buy = pos.type == kBuy;
    if (!stops_ok(buy, r.sl, r.tp, buy ? p.bid : p.ask, stops_gap(s)))
        return retcode::kInvalidStops;
    if (r.sl == pos.sl && r.tp == pos.tp) return retcode::kNoChanges;
    return retcode::kDone;
}

uint32_t TradeEngine::validate_order_modify(const TradeRequest& r, Plan& p,
                                            int64_t now_msc) const {
    auto it = orders_.find(r.order);
    if (it == orders_.end()) return retcode::kInvalid;
    const Order& o = it->second;
    if (!quote(p, o.rec.symbol, now_msc)) return retcode::kInvalid;
    const SymbolSpec& s = market_.spec(*p.sym);
    if (!tradable(p, now_msc)) return retcode::kMarketClosed;
    double price = (r.price == 0) ? o.rec.price_open : r.price;  // 0 keeps the order's price
    auto levels =
        check_pending_levels(s, o.rec.type, price, r, p.bid, p.ask, floor_div(now_msc, 1000));
    if (!levels) return levels.error();
    if (price == o.rec.price_open && r.sl == o.rec.sl && r.tp == o.rec.tp &&
        r.type_time == o.type_time && r.expiration == o.expiration)
        return retcode::kNoChanges;
    p.price = price;
    p.volume = o.rec.volume_current;
    return retcode::kDone;
}

uint32_t TradeEngine::validate_order_remove(const TradeRequest& r, Plan& p,
                                            int64_t now_msc) const {
    auto it = orders_.find(r.order);
    if (it == orders_.end()) return retcode::kInvalid;
    const Order& o = it->second;
    if (!quote(p, o.rec.symbol, now_msc)) return retcode::kInvalid;
    if (!tradable(p, now_msc)) return retcode::kMarketClosed;
    p.price = o.rec.price_open;
    p.volume = o.rec.volume_current;
    return retcode::kDone;
}

uint32_t TradeEngine::validate_close_by(const TradeRequest& r, Plan& p, int64_t now_msc) const {
    auto a = positions_.find(r.position);
    auto b = positions_.find(r.position_by);
    if (a == positions_.end() || b == positions_.end()) return retcode::kPositionClosed;
    const TradePosition& pa = a->second.rec;
    const TradePosition& pb = b->second.rec;
    if (a == b || pa.symbol != pb.symbol || pa.type == pb.type ||
        (!r.symbol.empty() && r.symbol != pa.symbol))
        return retcode::kInvalid;
    if (!quote(p, pa.symbol, now_msc)) return retcode::kInvalid;
    if (!tradable(p, now_msc)) return retcode::kMarketClosed;
    // The smaller volume of the two closes on both sides, at the second one's open price.
    p.price = pb.price_open;
    p.volume = std::min(pa.volume, pb.volume);
    p.margin_change = -(position_margin(pa, now_msc) * p.volume / pa.volume +
                        position_margin(pb, now_msc) * p.volume / pb.volume);
    return retcode::kDone;
}

OrderCheckResult TradeEngine::check(const TradeRequest& r, const TradeGate& gate, int64_t now_msc) {
    update(now_msc);
    Plan p = validate(r, gate, now_msc);
    OrderCheckResult out;
    bool ok = p.retcode == retcode::kDone || p.retcode == retcode::kPlaced;
    out.retcode = ok ? retcode::kCheckOk : p.retcode;
    out.comment = std::string(retcode_comment(out.retcode));
    AccountFigures f = figures(now_msc);
    out.balance = f.balance;
    out.equity = f.equity;
    out.profit = f.profit;
    out.margin = f.margin;
    if (ok) out.margin = money(std::max(0.0, f.margin + p.margin_change));
    out.margin_free = money(out.equity - out.margin);
    out.margin_level = out.margin > 0 ? money(out.equity / out.margin * 100) : 0;
    return out;
}

OrderSendResult TradeEngine::send(const TradeRequest& r, const TradeGate& gate, int64_t now_msc) {
    update(now_msc);
    Plan p = validate(r, gate, now_msc);
    OrderSendResult out;
    bool ok = p.retcode == retcode::kDone || p.retcode == retcode::kPlaced;
    if (ok) {
        out = execute(p, r, now_msc);
    } else {
        out.retcode = p.retcode;
        out.comment = std::string(retcode_comment(p.retcode));
        out.bid = p.bid;
        out.ask = p.ask;
        std::string what =
            (r.action == kActionDeal || r.action == kActionPending)
                ? std::string(type_name(r.type)) + " " + format_volume(r.volume) + " " + r.symbol
                : "request (action " + std::to_string(r.action) + ")";
        emit("failed " + what + " [" + out.comment + "]");
    }
    out.request_id = next_request_id_++;
    return out;
}

int64_t TradeEngine::open_position(size_t sym, uint32_t type, double volume, double price,
                                   double sl, double tp, int64_t magic, const std::string& comment,
                                   int64_t order, int64_t now_msc) {
    const SymbolSpec& s = market_.spec(sym);
    int64_t now_s = floor_div(now_msc, 1000);
    TradeDeal d;
    d.ticket = next_deal_++;
    d.order = order;
    d.time = now_s;
    d.time_msc = now_msc;
    d.type = type;
    d.entry = kEntryIn;
    d.magic = magic;
    d.position_id = order;
    d.volume = volume;
    d.price = price;
    d.symbol = s.name;
    d.comment = comment;
    deals_.push_back(d);

    Position p;
    p.rec.ticket = order;
    p.rec.time = now_s;
    p.rec.type = type;
    p.rec.magic = magic;
    p.rec.volume = volume;
    p.rec.price_open = price;
    p.rec.sl = sl;
    p.rec.tp = tp;
    p.rec.price_current = price;
    p.rec.symbol = s.name;
    p.comment = comment;
    p.time_msc = now_msc;
    positions_[order] = std::move(p);
    emit("deal #" + std::to_string(d.ticket) + " " + std::string(type_name(type)) + " " +
         format_volume(volume) + " " + s.name + " at " + format_price(price, s.digits) +
         " done (based on order #" + std::to_string(order) + ")");
    return d.ticket;
}

int64_t TradeEngine::close_part(Position& pos, double volume, double price, uint32_t entry,
                                int64_t order, const std::string& comment, int64_t now_msc) {
    TradePosition& p = pos.rec;
    auto sym = market_.find(p.symbol);
    const SymbolSpec& s = market_.spec(*sym);
    double dir = (p.type == kBuy) ? 1 : -1;
    TradeDeal d;
    d.ticket = next_deal_++;
    d.order = order;
    d.time = floor_div(now_msc, 1000);
    d.time_msc = now_msc;
    d.type = (p.type == kBuy) ? kSell : kBuy;
    d.entry = entry;
    d.magic = p.magic;
    d.position_id = p.ticket;
    d.volume = volume;
    d.price = price;
    d.profit = money((price - p.price_open) * dir * volume * s.contract_size *
                     usd_rate(s.currency_profit, now_msc));
    d.symbol = p.symbol;
    d.comment = comment;
    deals_.push_back(d);
    balance_ = money(balance_ + d.profit);
    emit("deal #" + std::to_string(d.ticket) + " " + std::string(type_name(d.type)) + " " +
         format_volume(volume) + " " + s.name + " at " + format_price(price, s.digits) +
         " done (based on order #" + std::to_string(order) + ")");

    p.volume = lots(p.volume - volume);
    if (p.volume <= kVolumeEps) positions_.erase(p.ticket);
    return d.ticket;
}

OrderSendResult TradeEngine::execute(Plan& plan, const TradeRequest& r, int64_t now_msc) {
    OrderSendResult out;
    out.retcode = plan.retcode;
    out.comment = std::string(retcode_comment(plan.retcode));
    out.bid = plan.bid;
    out.ask = plan.ask;
    out.volume = plan.volume;
    out.price = plan.price;
    const SymbolSpec& s = market_.spec(*plan.sym);
    int64_t now_s = floor_div(now_msc, 1000);

    switch (r.action) {
        case kActionDeal: {
            out.order = next_order_++;
            emit(std::string(r.position ? "close " : "market ") + std::string(type_name(r.type)) +
                 " " + format_volume(plan.volume) + " " + s.name);
            if (r.position != 0) {
                out.deal = close_part(positions_.at(r.position), plan.volume, plan.price, kEntryOut,
                                      out.order, r.comment, now_msc);
            } else {
                out.deal = open_position(*plan.sym, r.type, plan.volume, plan.price, r.sl, r.tp,
                                         r.magic, r.comment, out.order, now_msc);
            }
            break;
        }
        case kActionPending: {
            Order o;
            o.rec.ticket = next_order_++;
            o.rec.time_setup = now_s;
            o.rec.type = r.type;
            o.rec.type_filling = r.type_filling;
            o.rec.state = kOrderStatePlaced;
            o.rec.magic = r.magic;
            o.rec.volume_initial = plan.volume;
            o.rec.volume_current = plan.volume;
            o.rec.price_open = plan.price;
            o.rec.sl = r.sl;
            o.rec.tp = r.tp;
            o.rec.price_current = is_buy_type(r.type) ? plan.ask : plan.bid;
            o.rec.symbol = s.name;
            o.rec.comment = r.comment;
            o.type_time = r.type_time;
            o.expiration = r.expiration;
            o.time_msc = now_msc;
            out.order = o.rec.ticket;
            orders_[o.rec.ticket] = std::move(o);
            emit("order #" + std::to_string(out.order) + " " + std::string(type_name(r.type)) +
                 " " + format_volume(plan.volume) + " " + s.name + " at " +
                 format_price(plan.price, s.digits) + " placed");
            break;
        }
        case kActionSltp: {
            Position& p = positions_.at(r.position);
            p.rec.sl = r.sl;
            p.rec.tp = r.tp;
            out.volume = p.rec.volume;
            out.price = 0;
            emit("modify position #" + std::to_string(r.position) + " " + s.name + " sl: " +
                 format_price(r.sl, s.digits) + ", tp: " + format_price(r.tp, s.digits) + " done");
            break;
        }
        case kActionModify: {
            Order& o = orders_.at(r.order);
            o.rec.price_open = plan.price;
            o.rec.sl = r.sl;
            o.rec.tp = r.tp;
            o.type_time = r.type_time;
            o.expiration = r.expiration;
            out.order = r.order;
            emit("modify order #" + std::to_string(r.order) + " " + s.name + " at " +
                 format_price(plan.price, s.digits) + " done");
            break;
        }
        case kActionRemove: {
            orders_.erase(r.order);
            out.order = r.order;
            emit("cancel order #" + std::to_string(r.order) + " " + s.name + " done");
            break;
        }
        case kActionCloseBy: {
            out.order = next_order_++;
            emit("close position #" + std::to_string(r.position) + " by position #" +
                 std::to_string(r.position_by) + " " + s.name);
            // Both deals take the opposite position's open price: the pair's profit lands on
            // the first deal, the second closes at its own open price for nothing.
            Position& a = positions_.at(r.position);
            out.deal =
                close_part(a, plan.volume, plan.price, kEntryOutBy, out.order, r.comment, now_msc);
            Position& b = positions_.at(r.position_by);
            close_part(b, plan.volume, plan.price, kEntryOutBy, out.order, r.comment, now_msc);
            out.price = plan.price;
            break;
        }
    }
    return out;
}

void TradeEngine::build_levels() {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    levels_.assign(market_.size(), Levels{-kInf, kInf, -kInf, kInf});
    next_expiry_s_ = 0;
    for (const auto& [t, o] : orders_) {
        auto sym = market_.find(o.rec.symbol);
        if (!sym) continue;
        Levels& l = levels_[*sym];
        const double p = o.rec.price_open;
        switch (o.rec.type) {
            case kBuyLimit: l.ask_lo = std::max(l.ask_lo, p); break;
            case kSellLimit: l.bid_hi = std::min(l.bid_hi, p); break;
            case kBuyStop: l.ask_hi = std::min(l.ask_hi, p); break;
            case kSellStop: l.bid_lo = std::max(l.bid_lo, p); break;
        }
        int64_t e = expiry_of(o.type_time, o.rec.time_setup, o.expiration);
        if (e > 0 && (next_expiry_s_ == 0 || e < next_expiry_s_)) next_expiry_s_ = e;
    }
    for (const auto& [t, p] : positions_) {
        auto sym = market_.find(p.rec.symbol);
        if (!sym) continue;
        Levels& l = levels_[*sym];
        if (p.rec.type == kBuy) {
            if (p.rec.sl > 0) l.bid_lo = std::max(l.bid_lo, p.rec.sl);
            if (p.rec.tp > 0) l.bid_hi = std::min(l.bid_hi, p.rec.tp);
        } else {
            if (p.rec.sl > 0) l.ask_hi = std::min(l.ask_hi, p.rec.sl);
            if (p.rec.tp > 0) l.ask_lo = std::max(l.ask_lo, p.rec.tp);
        }
    }
    levels_revision_ = revision_;
}

bool TradeEngine::reaches(size_t sym, const Tick& tick, int64_t now_msc) {
    if (levels_revision_ != revision_) build_levels();
    const Levels& l = levels_[sym];
    return tick.bid <= l.bid_lo || tick.bid >= l.bid_hi || tick.ask <= l.ask_lo ||
           tick.ask >= l.ask_hi ||
           (next_expiry_s_ != 0 && floor_div(now_msc, 1000) >= next_expiry_s_);
}

void TradeEngine::on_tick(size_t sym, const Tick& tick, int64_t now_msc) {
    if (reaches(sym, tick, now_msc)) update(now_msc);
}

void TradeEngine::update(int64_t now_msc) {
    int64_t now_s = floor_div(now_msc, 1000);
    for (auto it = orders_.begin(); it != orders_.end();) {
        const Order& o = it->second;
        int64_t expiry = expiry_of(o.type_time, o.rec.time_setup, o.expiration);
        if (expiry > 0 && now_s >= expiry) {
            emit("order #" + std::to_string(it->first) + " expired");
            it = orders_.erase(it);
        } else {
            ++it;
        }
    }

    std::vector<int64_t> tickets;
    for (const auto& [t, o] : orders_) tickets.push_back(t);
    for (int64_t ticket : tickets) {
        Order o = orders_.at(ticket);
        auto sym = market_.find(o.rec.symbol);
        if (!sym || !trading_open(*sym, now_msc)) continue;
        auto tick = market_.last_tick(*sym, now_msc);
        if (!tick) continue;
        double price = o.rec.price_open;
        bool hit = false;
        switch (o.rec.type) {
            case kBuyLimit:
                hit = tick->ask <= price;
                break;
            case kSellLimit:
                hit = tick->bid >= price;
                break;
            case kBuyStop:
                hit = tick->ask >= price;
                break;
            case kSellStop:
                hit = tick->bid <= price;
                break;
        }
        if (!hit) continue;
        orders_.erase(ticket);
        uint32_t side = is_buy_type(o.rec.type) ? kBuy : kSell;
        double fill = (side == kBuy) ? tick->ask : tick->bid;
        double margin = margin_for(*sym, o.rec.volume_current, fill, now_msc);
        AccountFigures f = figures(now_msc);
        if (f.equity - f.margin - margin < 0) {
            emit("order #" + std::to_string(ticket) + " canceled [No money]");
            continue;
        }
        open_position(*sym, side, o.rec.volume_current, fill, o.rec.sl, o.rec.tp, o.rec.magic,
                      o.rec.comment, ticket, now_msc);
    }

    tickets.clear();
    for (const auto& [t, p] : positions_) tickets.push_back(t);
    for (int64_t ticket : tickets) {
        auto pit = positions_.find(ticket);
        if (pit == positions_.end()) continue;
        TradePosition& p = pit->second.rec;
        auto sym = market_.find(p.symbol);
        if (!sym || !trading_open(*sym, now_msc)) continue;
        auto tick = market_.last_tick(*sym, now_msc);
        if (!tick) continue;
        bool buy = p.type == kBuy;
        double price = buy ? tick->bid : tick->ask;
        std::string reason;
        if (p.sl > 0 && (buy ? price <= p.sl : price >= p.sl)) {
            reason = "[sl " + format_price(p.sl, market_.spec(*sym).digits) + "]";
        } else if (p.tp > 0 && (buy ? price >= p.tp : price <= p.tp)) {
            reason = "[tp " + format_price(p.tp, market_.spec(*sym).digits) + "]";
        } else {
            continue;
        }
        close_part(pit->second, p.volume, price, kEntryOut, next_order_++, reason, now_msc);
    }
}

}  // namespace vg::sim
