#include "pipeclient/client/codec.h"

#include <bit>
#include <cstring>

#include "platform/platform.h"

namespace vg {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

uint16_t load_u16(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint64_t load_le(const char* p, size_t n) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | b[i];
    return v;
}

// Appends the UTF-16LE units of `utf8`, at most `max_units` of them.
void append_utf16le(std::string& out, std::string_view utf8, size_t max_units) {
    const std::u16string units = platform::utf8_to_utf16(utf8);
    const size_t n = units.size() < max_units ? units.size() : max_units;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<char>(units[i] & 0xFF));
        out.push_back(static_cast<char>(units[i] >> 8));
    }
}

// Decodes exactly `n` UTF-16LE units at `p` (a NUL unit becomes U+0000).
std::string decode_units(const char* p, size_t n) {
    std::string out;
    out.reserve(n);  // exact for ASCII, the usual case
    for (size_t i = 0; i < n;) {
        const char16_t u = load_u16(p + 2 * i);
        ++i;
        if (u < 0x80) {  // the usual case, without a call
            out.push_back(static_cast<char>(u));
            continue;
        }
        if (u < 0xD800 || u > 0xDFFF) {
            platform::append_utf8(out, u);
            continue;
        }
        if (u <= 0xDBFF && i < n) {
            const char16_t lo = load_u16(p + 2 * i);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                ++i;
                platform::append_utf8(out,
                                      0x10000 + ((char32_t(u) - 0xD800) << 10) + (lo - 0xDC00));
                continue;
            }
        }
        platform::append_utf8(out, kReplacement);
    }
    return out;
}

}  // namespace

std::string decode_utf16_until_nul(std::string_view bytes, size_t max_units) {
    const size_t avail = bytes.size() / 2;
    const size_t n = avail < max_units ? avail : max_units;
    size_t end = 0;
    while (end < n && load_u16(bytes.data() + 2 * end) != 0) ++end;
    return decode_units(bytes.data(), end);
}

std::string encode_string(std::string_view utf8) {
    Writer w;
    w.put_counted_text(utf8);
    return w.take();
}

std::string encode_fixed_string(std::string_view utf8) {
    std::string out;
    out.reserve(kFixedStringBytes);
    append_utf16le(out, utf8, kFixedStringMaxUnits);
    out.resize(kFixedStringBytes, '\0');
    return out;
}

std::string decode_fixed_string(std::string_view payload, size_t pos) {
    return decode_utf16_until_nul(payload.substr(pos, kLongFixedStringBytes),
                                  kLongFixedStringBytes / 2);
}

std::string read_string_at_offset(std::string_view payload, size_t offset) {
    if (offset >= payload.size()) return {};
    return decode_utf16_until_nul(payload.substr(offset), SIZE_MAX);
}

// ---- Reader ----------------------------------------------------------------------------------

bool Reader::fits(size_t n) {
    if (failed_ || n > data_.size() - pos_) {
        failed_ = true;
        return false;
    }
    return true;
}

uint8_t Reader::read_u8() {
    if (!fits(1)) return 0;
    return static_cast<uint8_t>(data_[pos_++]);
}

uint16_t Reader::read_u16() {
    if (!fits(2)) return 0;
    const uint16_t v = load_u16(data_.data() + pos_);
    pos_ += 2;
    return v;
}

uint32_t Reader::read_u32() {
    if (!fits(4)) return 0;
    const auto v = static_cast<uint32_t>(load_le(data_.data() + pos_, 4));
    pos_ += 4;
    return v;
}

uint64_t Reader::read_u64() {
    if (!fits(8)) return 0;
    const uint64_t v = load_le(data_.data() + pos_, 8);
    pos_ += 8;
    return v;
}

double Reader::read_f64() { return std::bit_cast<double>(read_u64()); }

std::string Reader::read_fixed_string(size_t n) {
    if (!fits(n)) return {};
    std::string s = decode_utf16_until_nul(data_.substr(pos_, n), n / 2);
    pos_ += n;
    return s;
}

std::string Reader::read_counted_text() {
    if (failed_) return {};
    const size_t start = pos_;
    const uint64_t units = read_u32();
    if (failed_ || units * 2 > data_.size() - pos_) {
        pos_ = start;
        failed_ = true;
        return {};
    }
    std::string s = decode_units(data_.data() + pos_, static_cast<size_t>(units));
    pos_ += static_cast<size_t>(units) * 2;
    return s;
}

void Reader::skip(size_t n) {
    if (fits(n)) pos_ += n;
}

// ---- Writer ----------------------------------------------------------------------------------

void Writer::put_u16(uint16_t v) {
    out_.push_back(static_cast<char>(v & 0xFF));
    out_.push_back(static_cast<char>(v >> 8));
}

void Writer::put_u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Writer::put_u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Writer::put_f64(double v) { put_u64(std::bit_cast<uint64_t>(v)); }

void Writer::put_fixed_text(std::string_view utf8, size_t n) {
    const size_t start = out_.size();
    append_utf16le(out_, utf8, n / 2);
    out_.resize(start + n, '\0');
}

void Writer::put_counted_text(std::string_view utf8) {
    const std::u16string units = platform::utf8_to_utf16(utf8);
    put_u32(static_cast<uint32_t>(units.size()));
    for (char16_t u : units) put_u16(u);
}

}  // namespace vg
