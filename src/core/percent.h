// Percent-decoding of request targets (RFC 3986): "%XX" becomes the byte XX. A '%' without two
// hex digits after it stays as it is, and '+' is a plus sign (form encoding is not used here).
// The result may be any bytes: callers check it is UTF-8 before they use it as text.
#pragma once

#include <string>
#include <string_view>

namespace vg {

inline std::string percent_decoded(std::string_view s) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = static_cast<char>(c | 0x20);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const int hi = s[i] == '%' && i + 2 < s.size() ? nibble(s[i + 1]) : -1;
        const int lo = hi >= 0 ? nibble(s[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 3;
        } else {
            out += s[i++];
        }
    }
    return out;
}

}  // namespace vg
