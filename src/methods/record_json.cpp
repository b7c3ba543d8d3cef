// Result objects of the mt5.* methods: json::Value builders for single records and direct text
// writers for long lists. Both walk the member lists of record_fields.h.

#include "methods/record_json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <string>
#include <utility>

#include "methods/record_fields.h"
#include "platform/buffers.h"

namespace vg {

namespace {

// Collects the members into a json::Object.
class ObjectSink {
  public:
    void num(std::string_view k, double d) {
        if (std::isfinite(d)) {
            put(k, json::Value(d));
        } else {
            put(k, json::Value(nullptr));
        }
    }
    void sint(std::string_view k, int64_t i) { put(k, json::Value(i)); }
    void uint(std::string_view k, uint64_t u) { put(k, json::Value(u)); }
    void boolean(std::string_view k, bool b) { put(k, json::Value(b)); }
    void text(std::string_view k, const std::string& t) { put(k, json::Value(t)); }

    json::Value take() { return json::Value(std::move(obj_)); }

  private:
    void put(std::string_view k, json::Value v) { obj_.emplace(std::string(k), std::move(v)); }
    json::Object obj_;
};

// Appends the members as "key":value pairs, comma separated, in visit order (which is the
// writer's ascending key order).
class TextSink {
  public:
    explicit TextSink(std::string& out) : out_(out) {}

    void num(std::string_view k, double d) {
        key(k);
        if (std::isfinite(d)) {
            json::write_double(out_, d);
        } else {
            out_ += "null";
        }
    }
    void sint(std::string_view k, int64_t i) {
        key(k);
        json::write_int(out_, i);
    }
    void uint(std::string_view k, uint64_t u) {
        key(k);
        json::write_uint(out_, u);
    }
    void boolean(std::string_view k, bool b) {
        key(k);
        out_ += b ? "true" : "false";
    }
    void text(std::string_view k, const std::string& t) {
        key(k);
        json::write_string(out_, t);
    }

  private:
    void key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += k;
        out_ += "\":";
    }
    std::string& out_;
    bool first_ = true;
};

// Writes the members at a pointer, for records of numbers only (bars, ticks), whose text has a
// known bound: no capacity check per character. The same text as TextSink.
class PtrSink {
  public:
    explicit PtrSink(char* at) : p_(at) {}

    void num(std::string_view k, double d) {
        key(k);
        p_ = json::write_double_at(p_, d);  // "null" when NaN or infinite
    }
    void sint(std::string_view k, int64_t i) {
        key(k);
        p_ = json::write_int_at(p_, i);
    }
    void uint(std::string_view k, uint64_t u) {
        key(k);
        p_ = json::write_uint_at(p_, u);
    }
    void boolean(std::string_view k, bool b) {
        key(k);
        const std::string_view t = b ? "true" : "false";
        std::memcpy(p_, t.data(), t.size());
        p_ += t.size();
    }
    char* end() const { return p_; }

  private:
    void key(std::string_view k) {
        if (!first_) *p_++ = ',';
        first_ = false;
        *p_++ = '"';
        std::memcpy(p_, k.data(), k.size());
        p_ += k.size();
        *p_++ = '"';
        *p_++ = ':';
    }
    char* p_;
    bool first_ = true;
};

// The most text one record can take with PtrSink, braces and a leading comma included.
class BoundSink {
  public:
    void num(std::string_view k, double) { add(k); }
    void sint(std::string_view k, int64_t) { add(k); }
    void uint(std::string_view k, uint64_t) { add(k); }
    void boolean(std::string_view k, bool) { add(k); }
    size_t bound = 3;

  private:
    void add(std::string_view k) { bound += k.size() + 4 + json::kMaxNumberText; }
};

template <typename Rec>
json::Value build(const Rec& r) {
    ObjectSink s;
    fields::visit(r, s);
    return s.take();
}

template <typename Rec>
void append_object(std::string& out, const Rec& r) {
    out += '{';
    TextSink s(out);
    fields::visit(r, s);
    out += '}';
}

template <typename Rec>
void append_items(std::string& out, std::span<const Rec> list, bool& first) {
    if constexpr (kNumbersOnly<Rec>) {
        static const size_t bound = [] {
            BoundSink b;
            fields::visit(Rec{}, b);
            return b.bound;
        }();
        // A few hundred records at a time, so that the room asked for stays small.
        constexpr size_t kStep = 128;
        for (size_t i = 0; i < list.size(); i += kStep) {
            const auto part = list.subspan(i, std::min(kStep, list.size() - i));
            const size_t old = out.size();
            if (out.capacity() < old + part.size() * bound) {
                out.reserve(std::max(out.capacity() * 2, old + part.size() * bound));
            }
            out.resize_and_overwrite(old + part.size() * bound, [&](char* p, size_t) {
                char* w = p + old;
                for (const Rec& r : part) {
                    if (!first) *w++ = ',';
                    first = false;
                    *w++ = '{';
                    PtrSink s(w);
                    fields::visit(r, s);
                    w = s.end();
                    *w++ = '}';
                }
                return static_cast<size_t>(w - p);
            });
        }
    } else {
        for (const Rec& r : list) {
            if (!first) out += ',';
            first = false;
            append_object(out, r);
        }
    }
}

template <typename Rec>
json::Fragment list_text(std::span<const Rec> list) {
    // Records of one type write to similar lengths: the buffer is sized from the first one,
    // with some room for longer texts and numbers.
    std::string first;
    if (!list.empty()) append_object(first, list[0]);
    const size_t per = first.size() + 1;
    std::string out = platform::take_buffer(list.size() * (per + per / 8) + 2);
    out += '[';
    out += first;
    bool none_yet = false;
    append_items(out, list.subspan(list.empty() ? 0 : 1), none_yet);
    out += ']';
    return json::Fragment{std::move(out)};
}

}  // namespace

json::Value terminal_json(const TerminalInfo& t) { return build(t); }
json::Value account_json(const AccountInfo& a) { return build(a); }
json::Value symbol_json(const SymbolInfo& s) { return build(s); }
json::Value tick_json(const Tick& t) { return build(t); }
json::Value rate_json(const Rate& r) { return build(r); }
json::Value order_json(const TradeOrder& o) { return build(o); }
json::Value position_json(const TradePosition& p) { return build(p); }
json::Value deal_json(const TradeDeal& d) { return build(d); }
json::Value send_result_json(const OrderSendResult& r) { return build(r); }
json::Value check_result_json(const OrderCheckResult& r) { return build(r); }

json::Fragment symbols_text(std::span<const SymbolInfo> list) { return list_text(list); }
json::Fragment ticks_text(std::span<const Tick> list) { return list_text(list); }
json::Fragment rates_text(std::span<const Rate> list) { return list_text(list); }
json::Fragment orders_text(std::span<const TradeOrder> list) { return list_text(list); }
json::Fragment positions_text(std::span<const TradePosition> list) { return list_text(list); }
json::Fragment deals_text(std::span<const TradeDeal> list) { return list_text(list); }

void append_list_items(std::string& out, std::span<const SymbolInfo> list, bool& first) {
    append_items(out, list, first);
}
void append_list_items(std::string& out, std::span<const Tick> list, bool& first) {
    append_items(out, list, first);
}
void append_list_items(std::string& out, std::span<const Rate> list, bool& first) {
    append_items(out, list, first);
}

}  // namespace vg
