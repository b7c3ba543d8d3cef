// Portable text functions: UTF-8, UTF-16 and UTF-32 conversions, White_Space, trimming, and
// the ASCII letter-case and blank helpers.
//
// Decoding never fails. An ill-formed UTF-8 sequence is replaced by one U+FFFD per maximal
// subpart (the longest prefix that could start a well-formed sequence, or one byte), the
// practice Unicode recommends; UTF-16 lone surrogates and out-of-range code points become U+FFFD.
// to_lower is OS-specific and lives in the win32/ and posix/ directories.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vg::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]. Sets `len` to the number of bytes consumed (at least 1) and
// returns the code point, or kReplacement with `valid` false for an ill-formed sequence.
char32_t decode_one(std::string_view s, size_t i, size_t& len, bool& valid) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    valid = true;
    len = 1;
    if (b0 < 0x80) return b0;

    size_t need;
    char32_t cp;
    // The allowed range of the second byte narrows for E0, ED, F0 and F4 (no overlongs, no
    // surrogates, nothing above U+10FFFF).
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        valid = false;
        return kReplacement;
    }

    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            valid = false;
            len = k;
            return kReplacement;
        }
        const auto b = static_cast<uint8_t>(s[i + k]);
        const uint8_t min = k == 1 ? lo : 0x80;
        const uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            valid = false;
            len = k;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    len = need + 1;
    return cp;
}

bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

void append_utf8(std::string& out, char32_t c) {
    if (!is_scalar(c)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        bool valid;
        decode_one(s, i, len, valid);
        if (!valid) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) {
        size_t len;
        bool valid;
        const char32_t c = decode_one(s, i, len, valid);
        if (valid) {
            out.append(s.substr(i, len));
        } else {
            append_utf8(out, c);
        }
        i += len;
    }
    return out;
}

std::u32string utf8_to_utf32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t len;
        bool valid;
        out.push_back(decode_one(s, i, len, valid));
        i += len;
    }
    return out;
}

std::string utf32_to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t len;
        bool valid;
        const char32_t c = decode_one(s, i, len, valid);
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            const char32_t v = c - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
        i += len;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            const char32_t c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            append_utf8(out, c);
            ++i;
        } else {
            // A lone surrogate is not a scalar value: append_utf8 writes U+FFFD for it.
            append_utf8(out, u);
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_space(std::string_view s) {
    // Walks the code points once, remembering where the first non-space one starts and where
    // the last one ends. Ill-formed bytes are not space and stop the trimming.
    size_t begin = s.size(), end = 0;
    size_t i = 0;
    while (i < s.size()) {
        size_t len;
        bool valid;
        const char32_t c = decode_one(s, i, len, valid);
        if (!valid || !is_unicode_space(c)) {
            if (begin == s.size()) begin = i;
            end = i + len;
        }
        i += len;
    }
    if (begin >= end) return s.substr(0, 0);
    return s.substr(begin, end - begin);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s, std::string_view blanks) {
    while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

}  // namespace vg::platform
