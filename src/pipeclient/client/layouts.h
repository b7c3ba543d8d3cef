// The wire layout of every terminal record, written down once.
//
// Each layout is a function template over an "IO" that either reads the fields from a Reader
// (LayoutReader, used by decoders.cpp) or appends them to a Writer (LayoutWriter, used by
// encoders.cpp). The calls are in wire order; the comment in front of each call is the field's
// byte offset in the record. skip(n) stands for fields the service does not interpret: read
// (and so length-checked) but dropped, or written as zeros.
//
// Internal to the pipe client; not for other modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pipeclient/client/codec.h"
#include "pipeclient/client/records.h"

namespace vg::layout {

class LayoutReader {
  public:
    explicit LayoutReader(Reader& r) : r_(r) {}
    void boolean(bool& v) { v = r_.read_bool(); }
    template <typename T>
    void u16(T& v) {
        v = static_cast<T>(r_.read_u16());
    }
    template <typename T>
    void u32(T& v) {
        v = static_cast<T>(r_.read_u32());
    }
    // Sign-extends into wider fields.
    template <typename T>
    void i32(T& v) {
        v = static_cast<T>(r_.read_i32());
    }
    template <typename T>
    void u64(T& v) {
        v = static_cast<T>(r_.read_u64());
    }
    template <typename T>
    void i64(T& v) {
        v = static_cast<T>(r_.read_i64());
    }
    void f64(double& v) { v = r_.read_f64(); }
    // A fixed text field of n bytes.
    void text(std::string& s, size_t n) { s = r_.read_fixed_string(n); }
    // The 64-byte text field of a trade request (written with at most 31 units).
    void request_text(std::string& s) { s = r_.read_fixed_string(kFixedStringBytes); }
    // The 200-byte long fixed field at the current position. The decoders check the answer
    // length first; the fit check here keeps a mistaken caller from reading past the end.
    void long_text(std::string& s) {
        if (r_.remaining() >= kLongFixedStringBytes && !r_.failed())
            s = decode_fixed_string(r_.data(), r_.pos());
        r_.skip(kLongFixedStringBytes);
    }
    // Open text at an absolute offset of the payload (terminal info); `width` is the room the
    // writer gives it.
    void open_text(std::string& s, size_t offset, size_t /*width*/) {
        s = read_string_at_offset(r_.data(), offset);
    }
    void skip(size_t n) { r_.skip(n); }

  private:
    Reader& r_;
};

class LayoutWriter {
  public:
    explicit LayoutWriter(Writer& w) : w_(w) {}
    void boolean(bool v) { w_.put_bool(v); }
    template <typename T>
    void u16(const T& v) {
        w_.put_u16(static_cast<uint16_t>(v));
    }
    template <typename T>
    void u32(const T& v) {
        w_.put_u32(static_cast<uint32_t>(v));
    }
    template <typename T>
    void i32(const T& v) {
        w_.put_i32(static_cast<int32_t>(v));
    }
    template <typename T>
    void u64(const T& v) {
        w_.put_u64(static_cast<uint64_t>(v));
    }
    template <typename T>
    void i64(const T& v) {
        w_.put_i64(static_cast<int64_t>(v));
    }
    void f64(double v) { w_.put_f64(v); }
    void text(const std::string& s, size_t n) { w_.put_fixed_text(s, n); }
    void request_text(const std::string& s) { w_.put_bytes(encode_fixed_string(s)); }
    void long_text(const std::string& s) { w_.put_fixed_text(s, kLongFixedStringBytes); }
    // REQUIRES: the writer is at `offset` (open texts are laid out back to back).
    void open_text(const std::string& s, size_t /*offset*/, size_t width) {
        w_.put_fixed_text(s, width);
    }
    void skip(size_t n) { w_.put_zeros(n); }

  private:
    Writer& w_;
};

// ---- Handshake, terminal and account ---------------------------------------------------------

// Terminal info answer. The numbers lie in the first 40 bytes (a shorter answer is refused);
// the six texts are open texts at 41 + 520 * i: each runs to its first NUL unit or the end of
// the payload, not limited to its 520 bytes.
inline constexpr size_t kTerminalTextBase = 41;
inline constexpr size_t kTerminalTextStride = 520;

template <typename IO, typename R>
void terminal_info(IO& io, R& t) {
    /*    0 */ io.u16(t.build);
    /*    2 */ io.skip(4);
    /*    6 */ io.boolean(t.connected);
    /*    7 */ io.boolean(t.dlls_allowed);
    /*    8 */ io.boolean(t.trade_allowed);
    /*    9 */ io.boolean(t.tradeapi_disabled);
    /*   10 */ io.skip(2);
    /*   12 */ io.u32(t.maxbars);
    /*   16 */ io.skip(5);
    /*   21 */ io.u16(t.ping_last);
    /*   23 */ io.skip(9);
    /*   32 */ io.f64(t.retransmission);
    /*   40 */ io.skip(1);
    constexpr size_t b = kTerminalTextBase, s = kTerminalTextStride;
    /*   41 */ io.open_text(t.company, b + 0 * s, s);
    /*  561 */ io.open_text(t.name, b + 1 * s, s);
    /* 1081 */ io.open_text(t.language, b + 2 * s, s);
    /* 1601 */ io.open_text(t.path, b + 3 * s, s);
    /* 2121 */ io.open_text(t.data_path, b + 4 * s, s);
    /* 2641 */ io.open_text(t.commondata_path, b + 5 * s, s);
    /* 3161 */
}

// Account info answer, the numbers: offsets 0 to 147.
template <typename IO, typename R>
void account_fixed(IO& io, R& a) {
    /*   0 */ io.i64(a.login);
    /*   8 */ io.i32(a.trade_mode);
    /*  12 */ io.i32(a.leverage);
    /*  16 */ io.i32(a.limit_orders);
    /*  20 */ io.skip(4);
    /*  24 */ io.boolean(a.trade_allowed);
    /*  25 */ io.boolean(a.trade_expert);
    /*  26 */ io.i32(a.margin_mode);
    /*  30 */ io.i32(a.currency_digits);
    /*  34 */ io.boolean(a.fifo_close);
    /*  35 */ io.f64(a.balance);
    /*  43 */ io.skip(8);
    /*  51 */ io.f64(a.profit);
    /*  59 */ io.f64(a.equity);
    /*  67 */ io.f64(a.margin);
    /*  75 */ io.f64(a.margin_free);
    /*  83 */ io.f64(a.margin_level);
    /*  91 */ io.skip(56);
    /* 147 */
}

// Account info answer, the texts from offset 147 (offsets here are absolute).
template <typename IO, typename R>
void account_texts(IO& io, R& a) {
    /* 147 */ io.text(a.name, 256);
    /* 403 */ io.text(a.server, 128);
    /* 531 */ io.text(a.currency, 64);
    /* 595 */ io.text(a.company, 256);
    /* 851 */
}

// ---- Symbols and market data -----------------------------------------------------------------

// The symbol record, 2993 bytes. The 52 float64 values from 145 to 561 are one run; the named
// ones are its 1st, 4th, 14th, 15th, 18th, 19th and 23rd to 25th.
template <typename IO, typename R>
void symbol(IO& io, R& s) {
    /*    0 */ io.skip(1);
    /*    1 */ io.skip(4);
    /*    5 */ io.skip(1);
    /*    6 */ io.boolean(s.visible);
    /*    7 */ io.skip(7 * 8);
    /*   63 */ io.u32(s.digits);
    /*   67 */ io.skip(4);
    /*   71 */ io.skip(1);
    /*   72 */ io.skip(3 * 4);
    /*   84 */ io.skip(2 * 8);
    /*  100 */ io.skip(5 * 4);
    /*  120 */ io.skip(1);
    /*  121 */ io.skip(4);
    /*  125 */ io.u32(s.trade_fill_flags);
    /*  129 */ io.skip(4 * 4);
    /*  145 */ io.f64(s.bid);
    /*  153 */ io.skip(2 * 8);
    /*  169 */ io.f64(s.ask);
    /*  177 */ io.skip(9 * 8);
    /*  249 */ io.f64(s.point);
    /*  257 */ io.f64(s.trade_tick_value);
    /*  265 */ io.skip(2 * 8);
    /*  281 */ io.f64(s.trade_tick_size);
    /*  289 */ io.f64(s.trade_contract_size);
    /*  297 */ io.skip(3 * 8);
    /*  321 */ io.f64(s.volume_min);
    /*  329 */ io.f64(s.volume_max);
    /*  337 */ io.f64(s.volume_step);
    /*  345 */ io.skip(27 * 8);
    /*  561 */ io.skip(64);
    /*  625 */ io.skip(128);
    /*  753 */ io.text(s.currency_base, 32);
    /*  785 */ io.text(s.currency_profit, 32);
    /*  817 */ io.text(s.currency_margin, 32);
    /*  849 */ io.skip(512);
    /* 1361 */ io.text(s.description, 64);
    /* 1425 */ io.skip(64);
    /* 1489 */ io.skip(1024);
    /* 2513 */ io.skip(32);
    /* 2545 */ io.skip(128);
    /* 2673 */ io.skip(256);
    /* 2929 */ io.text(s.symbol, 64);
    /* 2993 */
}

// One bar, 60 bytes.
template <typename IO, typename R>
void rate(IO& io, R& r) {
    /*  0 */ io.i64(r.time);
    /*  8 */ io.f64(r.open);
    /* 16 */ io.f64(r.high);
    /* 24 */ io.f64(r.low);
    /* 32 */ io.f64(r.close);
    /* 40 */ io.u64(r.tick_volume);
    /* 48 */ io.i32(r.spread);
    /* 52 */ io.u64(r.real_volume);
    /* 60 */
}

// One tick, 60 bytes.
template <typename IO, typename R>
void tick(IO& io, R& t) {
    /*  0 */ io.i64(t.time);
    /*  8 */ io.f64(t.bid);
    /* 16 */ io.f64(t.ask);
    /* 24 */ io.f64(t.last);
    /* 32 */ io.u64(t.volume);
    /* 40 */ io.i64(t.time_msc);
    /* 48 */ io.u32(t.flags);
    /* 52 */ io.f64(t.volume_real);
    /* 60 */
}

// ---- Orders, positions, deals and trade requests ---------------------------------------------

// One pending order, 340 bytes.
template <typename IO, typename R>
void order(IO& io, R& o) {
    /*   0 */ io.i64(o.ticket);
    /*   8 */ io.i64(o.time_setup);
    /*  16 */ io.skip(4 * 8);
    /*  48 */ io.u32(o.type);
    /*  52 */ io.skip(4);
    /*  56 */ io.u32(o.type_filling);
    /*  60 */ io.u32(o.state);
    /*  64 */ io.i64(o.magic);
    /*  72 */ io.skip(2 * 8);
    /*  88 */ io.skip(4);
    /*  92 */ io.f64(o.volume_initial);
    /* 100 */ io.f64(o.volume_current);
    /* 108 */ io.f64(o.price_open);
    /* 116 */ io.f64(o.sl);
    /* 124 */ io.f64(o.tp);
    /* 132 */ io.f64(o.price_current);
    /* 140 */ io.skip(8);
    /* 148 */ io.text(o.symbol, 64);
    /* 212 */ io.text(o.comment, 64);
    /* 276 */ io.skip(64);
    /* 340 */
}

// One open position, 320 bytes.
template <typename IO, typename R>
void position(IO& io, R& p) {
    /*   0 */ io.i64(p.ticket);
    /*   8 */ io.i64(p.time);
    /*  16 */ io.skip(3 * 8);
    /*  40 */ io.u32(p.type);
    /*  44 */ io.i64(p.magic);
    /*  52 */ io.skip(8);
    /*  60 */ io.skip(4);
    /*  64 */ io.f64(p.volume);
    /*  72 */ io.f64(p.price_open);
    /*  80 */ io.f64(p.sl);
    /*  88 */ io.f64(p.tp);
    /*  96 */ io.f64(p.price_current);
    /* 104 */ io.skip(8);
    /* 112 */ io.f64(p.swap);
    /* 120 */ io.f64(p.profit);
    /* 128 */ io.text(p.symbol, 64);
    /* 192 */ io.skip(2 * 64);
    /* 320 */
}

// One deal of the history, 300 bytes.
template <typename IO, typename R>
void deal(IO& io, R& d) {
    /*   0 */ io.i64(d.ticket);
    /*   8 */ io.i64(d.order);
    /*  16 */ io.i64(d.time);
    /*  24 */ io.i64(d.time_msc);
    /*  32 */ io.u32(d.type);
    /*  36 */ io.u32(d.entry);
    /*  40 */ io.i64(d.magic);
    /*  48 */ io.i64(d.position_id);
    /*  56 */ io.skip(4);
    /*  60 */ io.f64(d.volume);
    /*  68 */ io.f64(d.price);
    /*  76 */ io.f64(d.commission);
    /*  84 */ io.f64(d.swap);
    /*  92 */ io.f64(d.profit);
    /* 100 */ io.f64(d.fee);
    /* 108 */ io.text(d.symbol, 64);
    /* 172 */ io.text(d.comment, 64);
    /* 236 */ io.skip(64);
    /* 300 */
}

// The trade request of order_send / order_check, 232 bytes.
template <typename IO, typename R>
void trade_request(IO& io, R& q) {
    /*   0 */ io.u32(q.action);
    /*   4 */ io.i64(q.magic);
    /*  12 */ io.i64(q.order);
    /*  20 */ io.request_text(q.symbol);
    /*  84 */ io.f64(q.volume);
    /*  92 */ io.f64(q.price);
    /* 100 */ io.f64(q.stoplimit);
    /* 108 */ io.f64(q.sl);
    /* 116 */ io.f64(q.tp);
    /* 124 */ io.u64(q.deviation);
    /* 132 */ io.u32(q.type);
    /* 136 */ io.u32(q.type_filling);
    /* 140 */ io.u32(q.type_time);
    /* 144 */ io.i64(q.expiration);
    /* 152 */ io.request_text(q.comment);
    /* 216 */ io.i64(q.position);
    /* 224 */ io.i64(q.position_by);
    /* 232 */
}

// The order_send answer, 260 bytes.
template <typename IO, typename R>
void order_send_result(IO& io, R& r) {
    /*   0 */ io.u32(r.retcode);
    /*   4 */ io.i64(r.deal);
    /*  12 */ io.i64(r.order);
    /*  20 */ io.f64(r.volume);
    /*  28 */ io.f64(r.price);
    /*  36 */ io.f64(r.bid);
    /*  44 */ io.f64(r.ask);
    /*  52 */ io.long_text(r.comment);
    /* 252 */ io.u32(r.request_id);
    /* 256 */ io.i32(r.retcode_external);
    /* 260 */
}

// The order_check answer, 252 bytes.
template <typename IO, typename R>
void order_check_result(IO& io, R& r) {
    /*   0 */ io.u32(r.retcode);
    /*   4 */ io.f64(r.balance);
    /*  12 */ io.f64(r.equity);
    /*  20 */ io.f64(r.profit);
    /*  28 */ io.f64(r.margin);
    /*  36 */ io.f64(r.margin_free);
    /*  44 */ io.f64(r.margin_level);
    /*  52 */ io.long_text(r.comment);
    /* 252 */
}

// The list record layouts as objects (each layout is a template, a lambda gives it one type to
// pass around), for the decoders' and encoders' helpers that take a record kind.
inline constexpr auto kSymbol = [](auto& io, auto& r) { symbol(io, r); };
inline constexpr auto kRate = [](auto& io, auto& r) { rate(io, r); };
inline constexpr auto kTick = [](auto& io, auto& r) { tick(io, r); };
inline constexpr auto kOrder = [](auto& io, auto& r) { order(io, r); };
inline constexpr auto kPosition = [](auto& io, auto& r) { position(io, r); };
inline constexpr auto kDeal = [](auto& io, auto& r) { deal(io, r); };

}  // namespace vg::layout
