#include "methods/npy.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/buffers.h"

namespace vg {

namespace {

// The fields of each record, in the client's dtype order. One list drives both the header's
// description and the bytes, so the two cannot disagree.
template <typename S>
void visit(const Rate& r, S& s) {
    s.i8("time", r.time);
    s.f8("open", r.open);
    s.f8("high", r.high);
    s.f8("low", r.low);
    s.f8("close", r.close);
    s.u8("tick_volume", r.tick_volume);
    s.i4("spread", r.spread);
    s.u8("real_volume", r.real_volume);
}

template <typename S>
void visit(const Tick& t, S& s) {
    s.i8("time", t.time);
    s.f8("bid", t.bid);
    s.f8("ask", t.ask);
    s.f8("last", t.last);
    s.u8("volume", t.volume);
    s.i8("time_msc", t.time_msc);
    s.u4("flags", t.flags);
    s.f8("volume_real", t.volume_real);
}

// The dtype description ("[('time', '<i8'), ...]") and the size of one record.
class Describe {
  public:
    void i8(std::string_view k, int64_t) { add(k, "<i8", 8); }
    void u8(std::string_view k, uint64_t) { add(k, "<u8", 8); }
    void i4(std::string_view k, int32_t) { add(k, "<i4", 4); }
    void u4(std::string_view k, uint32_t) { add(k, "<u4", 4); }
    void f8(std::string_view k, double) { add(k, "<f8", 8); }

    std::string descr = "[";
    size_t size = 0;

  private:
    void add(std::string_view k, std::string_view type, size_t n) {
        if (size != 0) descr += ", ";
        descr += "('";
        descr += k;
        descr += "', '";
        descr += type;
        descr += "')";
        size += n;
    }
};

// Writes the fields little-endian at `at`, which has room for the record.
class Pack {
  public:
    explicit Pack(char* at) : at_(at) {}
    void i8(std::string_view, int64_t v) { put(v); }
    void u8(std::string_view, uint64_t v) { put(v); }
    void i4(std::string_view, int32_t v) { put(v); }
    void u4(std::string_view, uint32_t v) { put(v); }
    void f8(std::string_view, double v) {
        put(std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN());
    }
    char* end() const { return at_; }

  private:
    template <typename T>
    void put(T v) {
        using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
        U u = std::bit_cast<U>(v);
        if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
        std::memcpy(at_, &u, sizeof u);
        at_ += sizeof u;
    }
    char* at_;
};

template <typename Rec>
void append_header(std::string& out, size_t count) {
    Describe d;
    visit(Rec{}, d);
    d.descr += ']';
    std::string dict = "{'descr': " + d.descr + ", 'fortran_order': False, 'shape': (" +
                       std::to_string(count) + ",), }";
    // Magic, version, header length, then the dictionary padded with spaces and ended by a
    // newline so that the records start at a multiple of 64 bytes.
    constexpr size_t kPrefix = 10;
    const size_t header = (kPrefix + dict.size() + 1 + 63) / 64 * 64;
    dict.resize(header - kPrefix - 1, ' ');
    dict += '\n';
    out.append("\x93NUMPY\x01\x00", 8);
    const auto len = static_cast<uint16_t>(dict.size());
    out += static_cast<char>(len & 0xff);
    out += static_cast<char>(len >> 8);
    out += dict;
}

template <typename Rec>
void append_records(std::string& out, std::span<const Rec> list) {
    if (list.empty()) return;
    Describe d;
    visit(Rec{}, d);
    const size_t at0 = out.size();
    out.resize(at0 + list.size() * d.size);
    char* at = out.data() + at0;
    for (const Rec& r : list) {
        Pack p(at);
        visit(r, p);
        at = p.end();
    }
}

template <typename Rec>
std::string npy(std::span<const Rec> list) {
    std::string out = platform::take_buffer(256 + list.size() * sizeof(Rec));
    append_header<Rec>(out, list.size());
    append_records(out, list);
    return out;
}

}  // namespace

std::string rates_npy(std::span<const Rate> list) { return npy(list); }
std::string ticks_npy(std::span<const Tick> list) { return npy(list); }

void append_npy_header(std::string& out, const Rate*, size_t count) {
    append_header<Rate>(out, count);
}
void append_npy_header(std::string& out, const Tick*, size_t count) {
    append_header<Tick>(out, count);
}
void append_npy_records(std::string& out, std::span<const Rate> list) { append_records(out, list); }
void append_npy_records(std::string& out, std::span<const Tick> list) { append_records(out, list); }

}  // namespace vg
