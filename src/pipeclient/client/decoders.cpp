#include "pipeclient/client/decoders.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <type_traits>
#include <string>

#include "core/messages.h"
#include "pipeclient/client/layouts.h"
#include "platform/buffers.h"
#include "platform/run_together.h"

namespace vg {

namespace {

Mt5Error too_short() { return Mt5Error::invalid_response("Response too short"); }

// Reads one record with `layout`; false when it did not fit.
template <typename R, typename Layout>
bool read_record(Reader& r, R& rec, Layout layout) {
    layout::LayoutReader io(r);
    layout(io, rec);
    return !r.failed();
}

// u32 count, then up to that many records; a record that does not fit ends the list without an
// error. Room is reserved only for the records the payload can hold: the count comes from the
// terminal and may be anything.
template <typename R, typename Layout>
Mt5Result<std::vector<R>> decode_lenient_list(std::string_view payload, size_t size,
                                              Layout layout) {
    if (payload.size() < 4) return std::unexpected(too_short());
    Reader r(payload);
    const uint32_t n = r.read_u32();
    std::vector<R> out;
    out.reserve(std::min<size_t>(n, r.remaining() / size));
    for (uint32_t i = 0; i < n; ++i) {
        R rec;
        if (!read_record(r, rec, layout)) break;
        out.push_back(std::move(rec));
    }
    return out;
}

// Reads numbers straight from bytes known to hold the whole record: no fit check per field (the
// caller checked the record's size once). For the records made of numbers only.
class UncheckedIO {
  public:
    explicit UncheckedIO(const char* at) : p_(at) {}
    template <typename T>
    void i64(T& v) { v = static_cast<T>(static_cast<int64_t>(load<uint64_t>())); }
    template <typename T>
    void u64(T& v) { v = static_cast<T>(load<uint64_t>()); }
    template <typename T>
    void i32(T& v) { v = static_cast<T>(static_cast<int32_t>(load<uint32_t>())); }
    template <typename T>
    void u32(T& v) { v = static_cast<T>(load<uint32_t>()); }
    void f64(double& v) { v = std::bit_cast<double>(load<uint64_t>()); }

  private:
    template <typename U>
    U load() {
        U u;
        std::memcpy(&u, p_, sizeof u);
        p_ += sizeof u;
        if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
        return u;
    }
    const char* p_;
};

// About this many bytes of records are read before they are decoded and handed on.
constexpr size_t kPieceBytes = 256 * 1024;

// Fills `dst` with exactly `n` bytes of the payload.
Mt5Result<void> fill(const PayloadSource& source, char* dst, size_t n) {
    for (size_t have = 0; have < n;) {
        auto r = source(dst + have, n - have);
        if (!r) return std::unexpected(std::move(r.error()));
        if (*r == 0) return std::unexpected(Mt5Error::protocol("The answer ended early"));
        have += *r;
    }
    return {};
}

// Reads what is left of the payload and drops it.
Mt5Result<void> drain(const PayloadSource& source, std::string& buf) {
    if (buf.size() < 4096) buf.resize(4096);
    while (true) {
        auto r = source(buf.data(), buf.size());
        if (!r) return std::unexpected(std::move(r.error()));
        if (*r == 0) return {};
    }
}

// u32 count, then records of `size` bytes. Lenient lists end at the last whole record present;
// a strict one (symbols) is refused when its count promises more records than are present, as
// the first record that does not fit fails the whole list.
template <typename R, typename Layout>
Mt5Result<void> receive_list(size_t payload_size, const PayloadSource& source, size_t size,
                             Layout layout, bool strict, std::string_view refusal,
                             ListReceiver<R>& to) {
    std::string buf;
    if (payload_size < 4) {
        if (auto d = drain(source, buf); !d) return d;
        return std::unexpected(too_short());
    }
    char count_bytes[4];
    if (auto f = fill(source, count_bytes, 4); !f) return f;
    const uint32_t n = Reader(std::string_view(count_bytes, 4)).read_u32();
    const size_t fit = (payload_size - 4) / size;
    if (strict && n > fit) {
        if (auto d = drain(source, buf); !d) return d;
        return std::unexpected(Mt5Error::invalid_response(std::string(refusal)));
    }
    const size_t count = std::min<size_t>(n, fit);
    auto gave_up = [] { return std::unexpected(Mt5Error::protocol("The answer was given up")); };
    if (!to.start(count)) return gave_up();
    const size_t per_piece = std::max<size_t>(1, kPieceBytes / size);
    // Both pieces come from the kept piece buffers: fresh memory for every answer would cost a
    // page fault per page. (Not thread_local: the Windows build's thread-local destructors run
    // when a runner thread ends, which MinGW's runtime does not do reliably.)
    std::string next = platform::take_piece();
    buf = platform::take_piece();
    struct GiveBack {
        std::string& a;
        std::string& b;
        ~GiveBack() {
            platform::give_piece(std::move(a));
            platform::give_piece(std::move(b));
        }
    } give_back{buf, next};
    std::vector<R> batch;
    batch.reserve(std::min(count, per_piece));
    buf.resize(std::min(count, per_piece) * size);
    next.resize(buf.size());

    // The next piece is read while this one is decoded and handed on (on a kept helper), so
    // that the terminal goes on sending while the receiver works.
    size_t left = count;
    size_t take = std::min(left, per_piece);
    if (take > 0) {
        if (auto f = fill(source, buf.data(), take * size); !f) return f;
    }
    while (take > 0) {
        left -= take;
        const size_t next_take = std::min(left, per_piece);
        Mt5Result<void> filled;
        bool taken = true;
        std::atomic<int> role{0};
        run_together(next_take > 0 ? 2 : 1, [&] {
            if (role++ != 0) {
                filled = fill(source, next.data(), next_take * size);
                return;
            }
            batch.clear();
            if constexpr (kNumbersOnly<R>) {
                batch.resize(take);
                for (size_t i = 0; i < take; ++i) {
                    UncheckedIO io(buf.data() + i * size);
                    layout(io, batch[i]);
                }
            } else {
                Reader r(std::string_view(buf.data(), take * size));
                for (size_t i = 0; i < take; ++i) {
                    R rec;
                    read_record(r, rec, layout);
                    batch.push_back(std::move(rec));
                }
            }
            taken = to.records(batch);
        });
        if (!taken) return gave_up();
        if (!filled) return filled;
        buf.swap(next);
        take = next_take;
    }
    return drain(source, buf);
}

}  // namespace

Mt5Result<void> receive_rates(size_t payload_size, const PayloadSource& source,
                              ListReceiver<Rate>& to) {
    return receive_list(payload_size, source, kRateBytes, layout::kRate, false, {}, to);
}

Mt5Result<void> receive_ticks(size_t payload_size, const PayloadSource& source,
                              ListReceiver<Tick>& to) {
    return receive_list(payload_size, source, kTickBytes, layout::kTick, false, {}, to);
}

Mt5Result<void> receive_symbols(size_t payload_size, const PayloadSource& source,
                                ListReceiver<SymbolInfo>& to) {
    return receive_list(payload_size, source, kSymbolRecordBytes, layout::kSymbol, true,
                        "Failed to read symbol info", to);
}

std::optional<int32_t> decode_handshake_build(std::string_view payload) {
    if (payload.size() < 4) return std::nullopt;
    Reader r(payload);
    return r.read_i32();
}

Mt5Result<TerminalInfo> decode_terminal_info(std::string_view payload) {
    if (payload.size() < kTerminalInfoMinBytes) return std::unexpected(too_short());
    // The numbers all lie in the first 40 bytes; the texts are read at their absolute offsets,
    // so the Reader's flag is not consulted.
    TerminalInfo info;
    Reader r(payload);
    layout::LayoutReader io(r);
    layout::terminal_info(io, info);
    return info;
}

Mt5Result<AccountInfo> decode_account_info(std::string_view payload) {
    if (payload.size() < 8) return std::unexpected(too_short());
    AccountInfo info;
    Reader fixed(payload);
    layout::LayoutReader fixed_io(fixed);
    layout::account_fixed(fixed_io, info);
    // Reads that did not fit left their fields zero; the answer is refused below anyway unless
    // it is long enough for all of them.
    if (payload.size() <= kAccountInfoFixedBytes) {
        return std::unexpected(Mt5Error::invalid_response(
            "Response too short for strings: " + std::to_string(payload.size()) + " < " +
            std::to_string(kAccountInfoFixedBytes)));
    }
    Reader texts(payload.substr(kAccountInfoFixedBytes));
    layout::LayoutReader texts_io(texts);
    layout::account_texts(texts_io, info);
    if (texts.failed())
        return std::unexpected(Mt5Error::invalid_response("Failed to read strings"));
    return info;
}

Mt5Result<uint32_t> decode_count(std::string_view payload) {
    if (payload.size() < 4) return std::unexpected(too_short());
    Reader r(payload);
    return r.read_u32();
}

Mt5Result<bool> decode_symbol_select(std::string_view payload) {
    if (payload.empty()) return true;
    if (payload.size() < 4) return std::unexpected(too_short());
    Reader r(payload);
    return r.read_i32() != 0;
}

Mt5Result<std::optional<SymbolInfo>> decode_symbol_info(std::string_view payload) {
    if (payload.empty()) return std::optional<SymbolInfo>{};
    Reader r(payload);
    SymbolInfo s;
    if (!read_record(r, s, layout::kSymbol)) {
        return std::unexpected(Mt5Error::invalid_response("Failed to read symbol info"));
    }
    return std::optional<SymbolInfo>(std::move(s));
}

Mt5Result<std::vector<SymbolInfo>> decode_symbols(std::string_view payload) {
    if (payload.size() < 4) return std::unexpected(too_short());
    Reader r(payload);
    const uint32_t n = r.read_u32();
    std::vector<SymbolInfo> out;
    out.reserve(std::min<size_t>(n, r.remaining() / kSymbolRecordBytes));
    for (uint32_t i = 0; i < n; ++i) {
        SymbolInfo s;
        if (!read_record(r, s, layout::kSymbol)) {
            return std::unexpected(Mt5Error::invalid_response("Failed to read symbol info"));
        }
        out.push_back(std::move(s));
    }
    return out;
}

Mt5Result<std::optional<Tick>> decode_tick(std::string_view payload) {
    if (payload.empty()) return std::optional<Tick>{};
    Reader r(payload);
    Tick t;
    if (!read_record(r, t, layout::kTick)) {
        return std::unexpected(Mt5Error::invalid_response("Failed to read tick info"));
    }
    return std::optional<Tick>(t);
}

Mt5Result<std::vector<Rate>> decode_rates(std::string_view payload) {
    return decode_lenient_list<Rate>(payload, kRateBytes, layout::kRate);
}

Mt5Result<std::vector<Tick>> decode_ticks(std::string_view payload) {
    return decode_lenient_list<Tick>(payload, kTickBytes, layout::kTick);
}

Mt5Result<std::vector<TradeOrder>> decode_orders(std::string_view payload) {
    return decode_lenient_list<TradeOrder>(payload, kOrderBytes, layout::kOrder);
}

Mt5Result<std::vector<TradePosition>> decode_positions(std::string_view payload) {
    return decode_lenient_list<TradePosition>(payload, kPositionBytes, layout::kPosition);
}

Mt5Result<std::vector<TradeDeal>> decode_deals(std::string_view payload) {
    return decode_lenient_list<TradeDeal>(payload, kDealBytes, layout::kDeal);
}

Mt5Result<OrderSendResult> decode_order_send_result(std::string_view payload) {
    if (payload.size() < kOrderSendAnswerBytes) {
        return std::unexpected(Mt5Error::invalid_response(
            say_in<msg::order_send_answer_short>(Lang::zh, payload.size())));
    }
    OrderSendResult res;
    Reader r(payload);
    layout::LayoutReader io(r);
    layout::order_send_result(io, res);
    return res;
}

Mt5Result<OrderCheckResult> decode_order_check_result(std::string_view payload) {
    if (payload.size() < kOrderCheckAnswerBytes) {
        return std::unexpected(Mt5Error::invalid_response(
            say_in<msg::order_check_answer_short>(Lang::zh, payload.size())));
    }
    OrderCheckResult res;
    Reader r(payload);
    layout::LayoutReader io(r);
    layout::order_check_result(io, res);
    return res;
}

std::optional<TradeRequest> decode_trade_request(std::string_view payload) {
    Reader r(payload);
    TradeRequest q;
    if (!read_record(r, q, [](auto& io, auto& x) { layout::trade_request(io, x); })) {
        return std::nullopt;
    }
    return q;
}

}  // namespace vg
