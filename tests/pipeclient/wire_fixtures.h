// Byte-fixture helpers for the pipe client tests: answers are built by writing values at the
// byte offsets of the record tables, independently of the layouts the code uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vg::test {

// "10 00 0A ff" -> the four bytes.
inline std::string hex(std::string_view text) {
    std::string out;
    int nibbles = 0, cur = 0;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        cur = cur * 16 + v;
        if (++nibbles == 2) {
            out.push_back(static_cast<char>(cur));
            nibbles = cur = 0;
        }
    }
    return out;
}

// Little-endian store of any scalar at `off` (both targets are little-endian x86-64).
template <typename T>
void poke(std::string& buf, size_t off, T v) {
    std::memcpy(buf.data() + off, &v, sizeof v);
}

// UTF-16 units at `off`, then one NUL unit unless `nul` is false.
inline void poke_text(std::string& buf, size_t off, std::u16string_view units, bool nul = true) {
    for (char16_t u : units) {
        poke<uint16_t>(buf, off, u);
        off += 2;
    }
    if (nul) poke<uint16_t>(buf, off, 0);
}

// A buffer of `n` bytes filled with 0xEE, so that a field read at a wrong offset picks up
// garbage instead of a plausible zero.
inline std::string filled(size_t n) { return std::string(n, '\xEE'); }

}  // namespace vg::test
