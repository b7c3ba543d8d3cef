#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"

namespace vg::json {

namespace {

// For each byte: 0 when written as it is, otherwise the letter of its short escape, or 'u' for
// \u00XX.
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

}  // namespace

void write_string(std::string& out, std::string_view utf8) {
    out.push_back('"');
    const char* p = utf8.data();
    const size_t n = utf8.size();
    size_t run = 0;  // first byte not yet appended
    for (size_t i = 0; i < n; ++i) {
        char e = kEscape[static_cast<unsigned char>(p[i])];
        if (e == 0) continue;
        out.append(p + run, i - run);
        run = i + 1;
        if (e == 'u') {
            static constexpr char kHex[] = "0123456789abcdef";
            auto c = static_cast<unsigned char>(p[i]);
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(esc, sizeof esc);
        } else {
            const char esc[2] = {'\\', e};
            out.append(esc, sizeof esc);
        }
    }
    out.append(p + run, n - run);
    out.push_back('"');
}

char* write_double_at(char* at, double d) {
    if (!std::isfinite(d)) {
        std::memcpy(at, "null", 4);
        return at + 4;
    }
    char* w = at;
    if (std::signbit(d)) {
        *w++ = '-';
        d = -d;
    }
    if (d == 0) {
        std::memcpy(w, "0.0", 3);
        return w + 3;
    }
    // Common case: the shortest round-trip text in plain notation ("1.08543", "250") is already
    // the wanted form, given a ".0" on whole numbers. Exponent notation, and large whole numbers
    // (printed in plain notation with all their exact digits, not the shortest ones), take the
    // general path below.
    {
        const std::to_chars_result r = std::to_chars(w, at + kMaxNumberText, d);
        if (r.ec == std::errc()) {
            bool dot = false, exp = false;
            for (const char* c = w; c != r.ptr; ++c) {
                dot |= *c == '.';
                exp |= *c == 'e';
            }
            if (!exp && dot) return r.ptr;
            if (!exp && d < 1e15) {
                std::memcpy(r.ptr, ".0", 2);
                return r.ptr + 2;
            }
        }
    }
    // Shortest round-trip digits, taken from the scientific form "d[.ddd]e[+-]xx".
    char sci[32];
    char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    char digits[20];
    int ndigits = 0;
    const char* q = sci;
    for (; *q != 'e'; ++q) {
        if (*q != '.') digits[ndigits++] = *q;
    }
    ++q;  // 'e'
    const bool exp_negative = *q == '-';
    ++q;  // sign
    int exp10 = 0;
    std::from_chars(q, end, exp10);
    if (exp_negative) exp10 = -exp10;

    if (exp10 >= 21 || exp10 < -7) {
        *w++ = digits[0];
        if (ndigits > 1) {
            *w++ = '.';
            std::memcpy(w, digits + 1, ndigits - 1);
            w += ndigits - 1;
        }
        *w++ = 'e';
        *w++ = exp_negative ? '-' : '+';
        w = std::to_chars(w, at + kMaxNumberText, exp_negative ? -exp10 : exp10).ptr;
    } else if (exp10 >= 0) {
        // Integer part: the first exp10 + 1 digits, padded with zeros.
        const int int_digits = exp10 + 1;
        for (int k = 0; k < int_digits; ++k) *w++ = k < ndigits ? digits[k] : '0';
        *w++ = '.';
        if (ndigits > int_digits) {
            std::memcpy(w, digits + int_digits, ndigits - int_digits);
            w += ndigits - int_digits;
        } else {
            *w++ = '0';
        }
    } else {
        *w++ = '0';
        *w++ = '.';
        for (int k = 0; k < -exp10 - 1; ++k) *w++ = '0';
        std::memcpy(w, digits, ndigits);
        w += ndigits;
    }
    return w;
}

char* write_int_at(char* at, int64_t i) { return std::to_chars(at, at + kMaxNumberText, i).ptr; }

char* write_uint_at(char* at, uint64_t u) { return std::to_chars(at, at + kMaxNumberText, u).ptr; }

void write_double(std::string& out, double d) {
    char buf[kMaxNumberText];
    out.append(buf, write_double_at(buf, d));
}

void write_int(std::string& out, int64_t i) {
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, i).ptr;
    out.append(buf, end - buf);
}

void write_uint(std::string& out, uint64_t u) {
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, u).ptr;
    out.append(buf, end - buf);
}

void write(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            out.append("null", 4);
            return;
        case Value::Kind::Bool:
            if (v.as_bool()) {
                out.append("true", 4);
            } else {
                out.append("false", 5);
            }
            return;
        case Value::Kind::Int:
            write_int(out, v.as_int());
            return;
        case Value::Kind::UInt:
            write_uint(out, v.as_uint());
            return;
        case Value::Kind::Double:
            write_double(out, v.as_double());
            return;
        case Value::Kind::String:
            write_string(out, v.as_string());
            return;
        case Value::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const Value& item : v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write(out, item);
            }
            out.push_back(']');
            return;
        }
        case Value::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : v.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, name);
                out.push_back(':');
                write(out, member);
            }
            out.push_back('}');
            return;
        }
        case Value::Kind::Fragment:
            out.append(v.as_fragment().text);
            return;
    }
}

std::string to_string(const Value& v) {
    std::string out;
    write(out, v);
    return out;
}

}  // namespace vg::json
