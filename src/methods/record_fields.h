// The members of every result object, one visit() per record type, each listing its members in
// ascending key order (the order in which the writer emits them).
//
// Both the json::Value builders and the direct list writers walk these lists, so each key and
// its source field are named exactly once. A sink offers:
//   num(key, double)          number, or null when NaN or infinite
//   sint(key, int64_t)        signed integer (32-bit fields widened)
//   uint(key, uint64_t)       unsigned integer
//   boolean(key, bool)
//   text(key, const std::string&)
// Keys are plain ASCII and need no escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeclient/client/records.h"

namespace vg::fields {

template <typename S>
constexpr void visit(const AccountInfo& a, S& s) {
    s.num("balance", a.balance);
    s.text("company", a.company);
    s.text("currency", a.currency);
    s.sint("currency_digits", a.currency_digits);
    s.num("equity", a.equity);
    s.boolean("fifo_close", a.fifo_close);
    s.sint("leverage", a.leverage);
    s.sint("limit_orders", a.limit_orders);
    s.sint("login", a.login);
    s.num("margin", a.margin);
    s.num("margin_free", a.margin_free);
    s.num("margin_level", a.margin_level);
    s.sint("margin_mode", a.margin_mode);
    s.text("name", a.name);
    s.num("profit", a.profit);
    s.text("server", a.server);
    s.boolean("trade_allowed", a.trade_allowed);
    s.boolean("trade_expert", a.trade_expert);
    s.sint("trade_mode", a.trade_mode);
}

template <typename S>
constexpr void visit(const TerminalInfo& t, S& s) {
    s.sint("build", t.build);
    s.text("commondata_path", t.commondata_path);
    s.text("company", t.company);
    s.boolean("connected", t.connected);
    s.text("data_path", t.data_path);
    s.boolean("dlls_allowed", t.dlls_allowed);
    s.text("language", t.language);
    s.sint("maxbars", t.maxbars);
    s.text("name", t.name);
    s.text("path", t.path);
    s.sint("ping_last", t.ping_last);
    s.num("retransmission", t.retransmission);
    s.boolean("trade_allowed", t.trade_allowed);
    s.boolean("tradeapi_disabled", t.tradeapi_disabled);
}

template <typename S>
constexpr void visit(const SymbolInfo& y, S& s) {
    s.num("ask", y.ask);
    s.num("bid", y.bid);
    s.text("currency_base", y.currency_base);
    s.text("currency_margin", y.currency_margin);
    s.text("currency_profit", y.currency_profit);
    s.text("description", y.description);
    s.sint("digits", y.digits);
    s.num("point", y.point);
    s.text("symbol", y.symbol);
    s.num("trade_contract_size", y.trade_contract_size);
    s.sint("trade_fill_flags", y.trade_fill_flags);
    s.num("trade_tick_size", y.trade_tick_size);
    s.num("trade_tick_value", y.trade_tick_value);
    s.boolean("visible", y.visible);
    s.num("volume_max", y.volume_max);
    s.num("volume_min", y.volume_min);
    s.num("volume_step", y.volume_step);
}

template <typename S>
constexpr void visit(const Tick& t, S& s) {
    s.num("ask", t.ask);
    s.num("bid", t.bid);
    s.uint("flags", t.flags);
    s.num("last", t.last);
    s.sint("time", t.time);
    s.sint("time_msc", t.time_msc);
    s.uint("volume", t.volume);
    s.num("volume_real", t.volume_real);
}

template <typename S>
constexpr void visit(const Rate& r, S& s) {
    s.num("close", r.close);
    s.num("high", r.high);
    s.num("low", r.low);
    s.num("open", r.open);
    s.uint("real_volume", r.real_volume);
    s.sint("spread", r.spread);
    s.uint("tick_volume", r.tick_volume);
    s.sint("time", r.time);
}

template <typename S>
constexpr void visit(const TradeOrder& o, S& s) {
    s.text("comment", o.comment);
    s.sint("magic", o.magic);
    s.num("price_current", o.price_current);
    s.num("price_open", o.price_open);
    s.num("sl", o.sl);
    s.sint("state", o.state);
    s.text("symbol", o.symbol);
    s.sint("ticket", o.ticket);
    s.sint("time_setup", o.time_setup);
    s.num("tp", o.tp);
    s.sint("type", o.type);
    s.sint("type_filling", o.type_filling);
    s.num("volume_current", o.volume_current);
    s.num("volume_initial", o.volume_initial);
}

template <typename S>
constexpr void visit(const TradePosition& p, S& s) {
    s.sint("magic", p.magic);
    s.num("price_current", p.price_current);
    s.num("price_open", p.price_open);
    s.num("profit", p.profit);
    s.num("sl", p.sl);
    s.num("swap", p.swap);
    s.text("symbol", p.symbol);
    s.sint("ticket", p.ticket);
    s.sint("time", p.time);
    s.num("tp", p.tp);
    s.sint("type", p.type);
    s.num("volume", p.volume);
}

template <typename S>
constexpr void visit(const TradeDeal& d, S& s) {
    s.text("comment", d.comment);
    s.num("commission", d.commission);
    s.sint("entry", d.entry);
    s.num("fee", d.fee);
    s.sint("magic", d.magic);
    s.sint("order", d.order);
    s.sint("position_id", d.position_id);
    s.num("price", d.price);
    s.num("profit", d.profit);
    s.num("swap", d.swap);
    s.text("symbol", d.symbol);
    s.sint("ticket", d.ticket);
    s.sint("time", d.time);
    s.sint("time_msc", d.time_msc);
    s.sint("type", d.type);
    s.num("volume", d.volume);
}

template <typename S>
constexpr void visit(const OrderSendResult& r, S& s) {
    s.num("ask", r.ask);
    s.num("bid", r.bid);
    s.text("comment", r.comment);
    s.sint("deal", r.deal);
    s.sint("order", r.order);
    s.num("price", r.price);
    s.uint("request_id", r.request_id);
    s.uint("retcode", r.retcode);
    s.sint("retcode_external", r.retcode_external);
    s.num("volume", r.volume);
}

template <typename S>
constexpr void visit(const OrderCheckResult& r, S& s) {
    s.num("balance", r.balance);
    s.text("comment", r.comment);
    s.num("equity", r.equity);
    s.num("margin", r.margin);
    s.num("margin_free", r.margin_free);
    s.num("margin_level", r.margin_level);
    s.num("profit", r.profit);
    s.uint("retcode", r.retcode);
}

// Counts the members of a visit() list and checks that their keys strictly ascend in byte
// order. Usable at compile time.
struct KeyOrder {
    std::string_view last;
    int count = 0;
    bool ascending = true;

    constexpr void key(std::string_view k) {
        if (count > 0 && !(last < k)) ascending = false;
        last = k;
        ++count;
    }
    constexpr void num(std::string_view k, double) { key(k); }
    constexpr void sint(std::string_view k, int64_t) { key(k); }
    constexpr void uint(std::string_view k, uint64_t) { key(k); }
    constexpr void boolean(std::string_view k, bool) { key(k); }
    constexpr void text(std::string_view k, const std::string&) { key(k); }
};

// The number of members of Rec's list, or -1 when its keys are not in ascending order.
template <typename Rec>
consteval int sorted_member_count() {
    Rec r{};
    KeyOrder o;
    visit(r, o);
    return o.ascending ? o.count : -1;
}

// clang (up to 16) cannot make libstdc++'s std::string in a constant expression; the g++ builds
// of both targets make the check.
#ifndef __clang__
static_assert(sorted_member_count<AccountInfo>() == 19);
static_assert(sorted_member_count<TerminalInfo>() == 14);
static_assert(sorted_member_count<SymbolInfo>() == 17);
static_assert(sorted_member_count<Tick>() == 8);
static_assert(sorted_member_count<Rate>() == 8);
static_assert(sorted_member_count<TradeOrder>() == 14);
static_assert(sorted_member_count<TradePosition>() == 12);
static_assert(sorted_member_count<TradeDeal>() == 16);
static_assert(sorted_member_count<OrderSendResult>() == 10);
static_assert(sorted_member_count<OrderCheckResult>() == 8);
#endif

}  // namespace vg::fields
