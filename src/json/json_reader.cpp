// Recursive-descent reader over the input bytes. Recursion is bounded by kMaxDepth, so hostile
// nesting costs at most that many frames.
//
// Which description applies where:
// - end of input where a value must begin, inside a literal or inside a number:
//   "EOF while parsing a value"; inside an array, object or string: "EOF while parsing a
//   list" / "... an object" / "... a string" ("\u" with fewer than four bytes left included);
// - a byte that cannot begin a value: "expected value"; a wrong byte inside true/false/null:
//   "expected ident"; inside a number: "invalid number"; "," right before "]" or "}":
//   "trailing comma"; a member name that is not a string: "key must be a string";
// - a non-hex digit in "\uXXXX": "invalid escape"; a lone trailing surrogate, or a leading one
//   not followed by "\u": "lone leading surrogate in hex escape"; a leading surrogate followed
//   by "\u" of anything but a trailing one: "invalid unicode code point", as is malformed UTF-8
//   inside a string (judged at its closing quote, so other faults in the string come first).
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "json/json.h"
#include "platform/platform.h"

namespace vg::json {

namespace {

constexpr const char kEofValue[] = "EOF while parsing a value";
constexpr const char kEofList[] = "EOF while parsing a list";
constexpr const char kEofObject[] = "EOF while parsing an object";
constexpr const char kEofString[] = "EOF while parsing a string";
constexpr const char kExpectedValue[] = "expected value";
constexpr const char kExpectedListCommaOrEnd[] = "expected `,` or `]`";
constexpr const char kExpectedObjectCommaOrEnd[] = "expected `,` or `}`";
constexpr const char kExpectedColon[] = "expected `:`";
constexpr const char kExpectedIdent[] = "expected ident";
constexpr const char kKeyMustBeString[] = "key must be a string";
constexpr const char kTrailingCharacters[] = "trailing characters";
constexpr const char kTrailingComma[] = "trailing comma";
constexpr const char kControlCharacter[] =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char kInvalidEscape[] = "invalid escape";
constexpr const char kInvalidCodePoint[] = "invalid unicode code point";
constexpr const char kLoneLeadingSurrogate[] = "lone leading surrogate in hex escape";
constexpr const char kInvalidNumber[] = "invalid number";
constexpr const char kNumberOutOfRange[] = "number out of range";
constexpr const char kRecursionLimit[] = "recursion limit exceeded";

// Bytes a string may hold as they are, without a closer look: printable ASCII other than '"'
// and '\\'.
constexpr std::array<bool, 256> make_plain_table() {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = false;
    t['\\'] = false;
    return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at p (n > 0 bytes available, p[0] >= 0x80), or 0.
size_t utf8_sequence_length(const unsigned char* p, size_t n) {
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < n && p[i] >= lo && p[i] <= hi;
    };
    unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text.data()), n_(text.size()) {}

    std::expected<Value, ParseError> run() {
        Value v;
        if (parse_value(v, 0)) {
            skip_ws();
            if (i_ == n_) return v;
            fail_peek(kTrailingCharacters);
        }
        return std::unexpected(make_error());
    }

private:
    // Failure bookkeeping: `consumed` is how many bytes count as read when the fault was seen.
    bool fail_at(const char* description, size_t consumed) {
        error_ = description;
        error_offset_ = consumed;
        return false;
    }
    // The fault is the byte at i_ (not yet consumed), or the end of the input.
    bool fail_peek(const char* description) { return fail_at(description, std::min(i_ + 1, n_)); }

    ParseError make_error() const {
        ParseError e;
        e.description = error_;
        std::string_view read(s_, error_offset_);
        e.line = 1 + static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
        size_t nl = read.rfind('\n');
        e.column = nl == std::string_view::npos ? read.size() : read.size() - nl - 1;
        return e;
    }

    void skip_ws() {
        while (i_ < n_) {
            char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++i_;
        }
    }

    // `depth`: number of arrays and objects enclosing the value.
    bool parse_value(Value& out, int depth) {
        skip_ws();
        if (i_ == n_) return fail_peek(kEofValue);
        switch (s_[i_]) {
            case 'n':
                ++i_;
                if (!parse_ident("ull")) return false;
                out = Value();
                return true;
            case 't':
                ++i_;
                if (!parse_ident("rue")) return false;
                out = Value(true);
                return true;
            case 'f':
                ++i_;
                if (!parse_ident("alse")) return false;
                out = Value(false);
                return true;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return parse_number(out);
            case '"': {
                ++i_;
                std::string s;
                if (!parse_string(s)) return false;
                out = Value(std::move(s));
                return true;
            }
            case '[':
                if (depth >= kMaxDepth) return fail_peek(kRecursionLimit);
                ++i_;
                return parse_array(out, depth + 1);
            case '{':
                if (depth >= kMaxDepth) return fail_peek(kRecursionLimit);
                ++i_;
                return parse_object(out, depth + 1);
            default:
                return fail_peek(kExpectedValue);
        }
    }

    bool parse_ident(const char* rest) {
        for (; *rest != '\0'; ++rest) {
            if (i_ == n_) return fail_at(kEofValue, i_);
            if (s_[i_++] != *rest) return fail_at(kExpectedIdent, i_);
        }
        return true;
    }

    bool parse_array(Value& out, int depth) {
        Array items;
        skip_ws();
        if (i_ == n_) return fail_peek(kEofList);
        if (s_[i_] != ']') {
            while (true) {
                items.emplace_back();
                if (!parse_value(items.back(), depth)) return false;
                skip_ws();
                if (i_ == n_) return fail_peek(kEofList);
                if (s_[i_] == ']') break;
                if (s_[i_] != ',') return fail_peek(kExpectedListCommaOrEnd);
                ++i_;
                skip_ws();
                if (i_ == n_) return fail_peek(kEofValue);
                if (s_[i_] == ']') return fail_peek(kTrailingComma);
            }
        }
        ++i_;  // ']'
        out = Value(std::move(items));
        return true;
    }

    bool parse_object(Value& out, int depth) {
        Object members;
        skip_ws();
        if (i_ == n_) return fail_peek(kEofObject);
        if (s_[i_] != '}') {
            while (true) {
                if (s_[i_] != '"') return fail_peek(kKeyMustBeString);
                ++i_;
                std::string key;
                if (!parse_string(key)) return false;
                skip_ws();
                if (i_ == n_) return fail_peek(kEofObject);
                if (s_[i_] != ':') return fail_peek(kExpectedColon);
                ++i_;
                // The hint makes members that arrive in ascending order (the writer's own
                // output) cost constant time; a repeated name is overwritten by the new value.
                auto it = members.try_emplace(members.end(), std::move(key));
                if (!parse_value(it->second, depth)) return false;
                skip_ws();
                if (i_ == n_) return fail_peek(kEofObject);
                if (s_[i_] == '}') break;
                if (s_[i_] != ',') return fail_peek(kExpectedObjectCommaOrEnd);
                ++i_;
                skip_ws();
                if (i_ == n_) return fail_peek(kEofValue);
                if (s_[i_] == '}') return fail_peek(kTrailingComma);
            }
        }
        ++i_;  // '}'
        out = Value(std::move(members));
        return true;
    }

    // Called just after the opening quote; consumes the closing one.
    bool parse_string(std::string& out) {
        size_t run = i_;  // first byte not yet copied to `out`
        bool bad_utf8 = false;
        while (true) {
            while (i_ < n_ && kPlain[static_cast<unsigned char>(s_[i_])]) ++i_;
            if (i_ == n_) return fail_at(kEofString, n_);
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                out.append(s_ + run, i_ - run);
                ++i_;
                // Judged once the whole string is read, so faults inside it come first.
                if (bad_utf8) return fail_at(kInvalidCodePoint, i_);
                return true;
            }
            if (c == '\\') {
                out.append(s_ + run, i_ - run);
                ++i_;
                if (!parse_escape(out)) return false;
                run = i_;
            } else if (c < 0x20) {
                return fail_at(kControlCharacter, i_ + 1);
            } else {
                size_t len =
                    utf8_sequence_length(reinterpret_cast<const unsigned char*>(s_ + i_), n_ - i_);
                if (len == 0) {
                    bad_utf8 = true;
                    len = 1;
                }
                i_ += len;
            }
        }
    }

    // Called just after the backslash.
    bool parse_escape(std::string& out) {
        if (i_ == n_) return fail_at(kEofString, n_);
        switch (s_[i_++]) {
            case '"':
                out.push_back('"');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case '/':
                out.push_back('/');
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                return parse_unicode_escape(out);
            default:
                return fail_at(kInvalidEscape, i_);
        }
    }

    bool read_hex4(uint32_t& unit) {
        if (n_ - i_ < 4) return fail_at(kEofString, n_);
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(s_[i_++]);
            if (h < 0) return fail_at(kInvalidEscape, i_);
            unit = unit * 16 + static_cast<uint32_t>(h);
        }
        return true;
    }

    // Called just after "\u".
    bool parse_unicode_escape(std::string& out) {
        uint32_t unit;
        if (!read_hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(kLoneLeadingSurrogate, i_);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            for (char expected : {'\\', 'u'}) {
                if (i_ == n_) return fail_at(kEofString, n_);
                if (s_[i_++] != expected) return fail_at(kLoneLeadingSurrogate, i_);
            }
            uint32_t low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at(kInvalidCodePoint, i_);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        platform::append_utf8(out, unit);
        return true;
    }

    bool parse_number(Value& out) {
        const size_t start = i_;
        const bool negative = s_[i_] == '-';
        if (negative) {
            ++i_;
            if (i_ == n_) return fail_at(kEofValue, n_);
        }
        const size_t int_begin = i_;
        if (s_[i_] == '0') {
            ++i_;
            if (i_ < n_ && is_digit(s_[i_])) return fail_peek(kInvalidNumber);
        } else if (is_digit(s_[i_])) {
            while (i_ < n_ && is_digit(s_[i_])) ++i_;
        } else {
            ++i_;
            return fail_at(kInvalidNumber, i_);
        }
        const size_t int_end = i_;
        size_t frac_begin = i_, frac_end = i_;
        int64_t exponent = 0;
        bool integral = true;
        if (i_ < n_ && s_[i_] == '.') {
            integral = false;
            frac_begin = ++i_;
            while (i_ < n_ && is_digit(s_[i_])) ++i_;
            frac_end = i_;
            if (frac_begin == frac_end) return fail_peek(i_ == n_ ? kEofValue : kInvalidNumber);
        }
        if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integral = false;
            ++i_;
            bool exp_negative = false;
            if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) exp_negative = s_[i_++] == '-';
            if (i_ == n_) return fail_at(kEofValue, n_);
            if (!is_digit(s_[i_])) {
                ++i_;
                return fail_at(kInvalidNumber, i_);
            }
            // Saturates far beyond any exponent that matters, so it cannot overflow.
            for (; i_ < n_ && is_digit(s_[i_]); ++i_) {
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[i_] - '0');
            }
            if (exp_negative) exponent = -exponent;
        }

        if (integral) {
            uint64_t magnitude = 0;
            bool fits = true;
            for (size_t k = int_begin; k < int_end && fits; ++k) {
                auto digit = static_cast<uint64_t>(s_[k] - '0');
                if (magnitude > (UINT64_MAX - digit) / 10) fits = false;
                magnitude = magnitude * 10 + digit;
            }
            if (fits) {
                constexpr auto kMaxInt = static_cast<uint64_t>(INT64_MAX);
                if (!negative) {
                    out = magnitude <= kMaxInt ? Value(static_cast<int64_t>(magnitude))
                                               : Value(magnitude);
                    return true;
                }
                if (magnitude <= kMaxInt + 1) {
                    // Two's complement negation in unsigned arithmetic covers INT64_MIN.
                    out = Value(static_cast<int64_t>(0 - magnitude));
                    return true;
                }
            }
        }

        double d = 0;
        auto [ptr, ec] = std::from_chars(s_ + start, s_ + i_, d);
        if (ec == std::errc::result_out_of_range) {
            // Too large or too small for a double: decide by the decimal exponent of the first
            // significant digit (>= 0 means a magnitude of at least 1).
            int64_t lead = 0;
            const char* nz =
                std::find_if(s_ + int_begin, s_ + int_end, [](char c) { return c != '0'; });
            if (nz != s_ + int_end) {
                lead = (s_ + int_end) - nz - 1;
            } else {
                nz = std::find_if(s_ + frac_begin, s_ + frac_end, [](char c) { return c != '0'; });
                lead = -((nz - (s_ + frac_begin)) + 1);
            }
            if (lead + exponent >= 0) return fail_at(kNumberOutOfRange, i_);
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || ptr != s_ + i_) {
            return fail_at(kInvalidNumber, i_);  // the grammar above rules this out
        }
        out = Value(d);
        return true;
    }

    const char* s_;
    size_t n_;
    size_t i_ = 0;
    const char* error_ = "";
    size_t error_offset_ = 0;
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) { return Reader(text).run(); }

std::string ParseError::to_string() const {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace vg::json
