// The wire codec of the terminal's pipe API: scalar and text encodings, the read cursor Reader
// and the append-only Writer.
//
// Encodings (all little-endian, unaligned: a field may start at any offset):
//
//   bool     := u8                      any non-zero byte is true; written as 0 or 1
//   u16      := 2 bytes
//   u32/i32  := 4 bytes                 i32 two's complement
//   u64/i64  := 8 bytes                 i64 two's complement
//   f64      := 8 bytes                 IEEE 754 binary64
//
// Text on the wire is UTF-16LE, in one of these forms:
//
//   counted text      := u32 units | units * u16        no terminator; "" is 00 00 00 00
//   fixed (written)   := 64 bytes                        at most 31 units, zero-filled, so the
//                                                        field always ends in a NUL unit
//   fixed (read, N)   := N bytes (N even)                the units before the first NUL unit,
//                                                        or all N/2 units when there is none
//   long fixed        := fixed (read, 200) at an absolute position, the cursor is not moved
//   open text at off  := units from `off` up to the first NUL unit or the last whole unit of
//                        the payload
//
// Decoding never fails: an unpaired surrogate becomes U+FFFD. Encoding takes the UTF-16 form of
// UTF-8 input (invalid UTF-8 becomes U+FFFD first); cuts are made by units, so a surrogate pair
// straddling the cut loses its second half.
//
// Thread safety: everything here is pure or works on a Reader/Writer owned by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/buffers.h"

namespace vg {

// Width of the written fixed text field of trade requests and its unit limit.
inline constexpr size_t kFixedStringBytes = 64;
inline constexpr size_t kFixedStringMaxUnits = 31;
// Width of the long fixed text field of order_send / order_check answers.
inline constexpr size_t kLongFixedStringBytes = 200;

// The counted form: 4 + 2 * units bytes.
std::string encode_string(std::string_view utf8);
// The written fixed field: exactly 64 bytes, at most the first 31 units.
std::string encode_fixed_string(std::string_view utf8);
// The long fixed field of 200 bytes at `pos`.
// REQUIRES: pos + 200 <= payload.size() (callers check the answer length first).
std::string decode_fixed_string(std::string_view payload, size_t pos);
// The open text from `offset` (need not be even); empty when fewer than 2 bytes remain there.
std::string read_string_at_offset(std::string_view payload, size_t offset);
// Decodes up to `max_units` UTF-16LE units of `bytes`, stopping at the first NUL unit or when
// fewer than two bytes remain.
std::string decode_utf16_until_nul(std::string_view bytes, size_t max_units);

// A cursor over one answer payload. The payload is borrowed: it must outlive the Reader.
//
// Every read either fits (it decodes, advances pos() by its width) or sets the sticky failed()
// flag and returns 0 / false / "" without moving. Once failed, every later read fails too, even
// one that would fit.
class Reader {
  public:
    explicit Reader(std::string_view data) : data_(data) {}
    // A temporary string would die before the Reader: refused at compile time.
    template <typename T>
    requires(std::is_same_v<T, std::string>) explicit Reader(T&&) = delete;

    uint8_t read_u8();
    bool read_bool() { return read_u8() != 0; }
    uint16_t read_u16();
    uint32_t read_u32();
    int32_t read_i32() { return static_cast<int32_t>(read_u32()); }
    uint64_t read_u64();
    int64_t read_i64() { return static_cast<int64_t>(read_u64()); }
    double read_f64();
    // A read fixed field of `n` bytes; pos() advances by n whatever the text length.
    std::string read_fixed_string(size_t n);
    // A counted text (request payloads).
    std::string read_counted_text();
    // Steps over `n` bytes that are not interpreted (same fit rule as a read).
    void skip(size_t n);

    size_t pos() const { return pos_; }
    bool failed() const { return failed_; }
    size_t length() const { return data_.size(); }
    size_t remaining() const { return data_.size() - pos_; }
    std::string_view data() const { return data_; }

  private:
    // True (and pos() unchanged) when `n` bytes can be taken; otherwise sets failed().
    bool fits(size_t n);

    std::string_view data_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// Builds payloads: appends little-endian fields to a byte string.
class Writer {
  public:
    Writer() = default;
    // A large output is made in a kept buffer (platform/buffers.h) when one is free: fresh
    // memory costs a page fault per page, more than writing the records.
    explicit Writer(size_t reserve) : out_(platform::take_buffer(reserve)) {
        out_.reserve(reserve);
    }

    void put_u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void put_bool(bool v) { put_u8(v ? 1 : 0); }
    void put_u16(uint16_t v);
    void put_u32(uint32_t v);
    void put_i32(int32_t v) { put_u32(static_cast<uint32_t>(v)); }
    void put_u64(uint64_t v);
    void put_i64(int64_t v) { put_u64(static_cast<uint64_t>(v)); }
    void put_f64(double v);
    // A fixed field of `n` bytes (n even): at most the first n/2 units of the text, zero-filled.
    // With n/2 units the field has no NUL, as terminals may send it.
    void put_fixed_text(std::string_view utf8, size_t n);
    // The counted form (encode_string).
    void put_counted_text(std::string_view utf8);
    void put_zeros(size_t n) { out_.append(n, '\0'); }
    void put_bytes(std::string_view bytes) { out_.append(bytes); }

    size_t size() const { return out_.size(); }
    const std::string& data() const { return out_; }
    std::string take() { return std::move(out_); }
    // Empties the output and keeps its memory.
    void clear() { out_.clear(); }

  private:
    std::string out_;
};

}  // namespace vg
