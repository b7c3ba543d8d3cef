// JSON value, reader and writer.
//
// Writer contract (what every answer of the service looks like): compact text; object members in
// ascending byte order of their names; integers keep their signedness; doubles in the shortest
// form that reads back to the same value, integral ones with ".0" (1.0), NaN and infinities as
// null; in texts only '"', '\\' and controls below U+0020 are escaped (\b \t \n \f \r or \u00XX
// with lower-case hex), everything else is raw UTF-8. Doubles whose magnitude lies in
// [1e-7, 1e21) are written in plain decimal notation (0.1, 100.0, 0.0000001), all others as
// mantissa and signed exponent (1e+21, 9.9e-8, 5e-324, 1.5e+300).
//
// Reader contract: one value, optionally surrounded by white space (space, \t, \n, \r); a
// byte-order mark or anything else after the value is an error. Integers without fraction or
// exponent stay integers: Int when they fit in int64_t, UInt above that range up to UINT64_MAX,
// Double beyond (or below INT64_MIN). "-0" is the integer 0, "-0.0" the double -0.0. Decimal
// numbers beyond the double range are an error ("number out of range"); ones too small to
// represent read as zero of their sign. Arrays and objects nest at most kMaxDepth deep. A
// member name given twice keeps the last value. Strings must be valid UTF-8 and their escapes
// must form Unicode scalar values (surrogates only in valid pairs), so every text the reader
// produces is valid UTF-8.
//
// Error position: the line counts from 1 ('\n' starts a new line); the column is the number of
// bytes of that line read up to and including the byte at which the fault was seen, so the
// offending byte's own column (1-based), or the length of the line read so far at the end of the
// input (0 for an empty input or right after a '\n').
//
// Thread safety: no shared state; distinct values may be used from distinct threads freely.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vg::json {

class Value;
using Array = std::vector<Value>;
// std::less<> on std::string compares bytes as unsigned char: ascending byte order.
using Object = std::map<std::string, Value, std::less<>>;

// Already-written JSON text embedded verbatim in a value (large lists written straight to text).
// The producer guarantees that `text` is one valid JSON value in the writer's form.
struct Fragment {
    std::string text;
};

class Value {
public:
    enum class Kind { Null, Bool, Int, UInt, Double, String, Array, Object, Fragment };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
    Value(T i) : v_(static_cast<int64_t>(i)) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
    Value(T u) : v_(static_cast<uint64_t>(u)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    Value(Fragment f) : v_(std::move(f)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_uint() const { return kind() == Kind::UInt; }
    bool is_double() const { return kind() == Kind::Double; }
    // Any number: Int, UInt or Double.
    bool is_number() const { return is_int() || is_uint() || is_double(); }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // REQUIRES: the matching kind.
    bool as_bool() const { return std::get<bool>(v_); }
    int64_t as_int() const { return std::get<int64_t>(v_); }
    uint64_t as_uint() const { return std::get<uint64_t>(v_); }
    double as_double() const { return std::get<double>(v_); }
    // Any number converted to double (nearest value). REQUIRES: is_number(); 0.0 otherwise.
    double to_double() const;
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }
    const Fragment& as_fragment() const { return std::get<Fragment>(v_); }
    Fragment& as_fragment() { return std::get<Fragment>(v_); }

    // Member look-up; nullptr when this is not an object or has no such member.
    const Value* find(std::string_view key) const;
    // Object member access, adding a null member when absent; turns a null value into an empty
    // object first. REQUIRES: is_null() or is_object().
    Value& operator[](std::string_view key);

    // Deep equality. Int and UInt holding the same number are equal (they write the same
    // text); numbers of different kinds otherwise are not (1 != 1.0).
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object,
                 Fragment>
        v_;
};

inline bool operator==(const Fragment& a, const Fragment& b) { return a.text == b.text; }

struct ParseError {
    std::string description;  // e.g. "expected value"
    size_t line = 1;          // from 1
    size_t column = 0;        // from 1; 0 at the start of a line before any byte
    // "{description} at line {line} column {column}"
    std::string to_string() const;
};

// Maximum nesting of arrays and objects accepted by parse().
inline constexpr int kMaxDepth = 128;

std::expected<Value, ParseError> parse(std::string_view text);

// Appends the compact text of `v` to `out`. REQUIRES: texts and member names are valid UTF-8.
void write(std::string& out, const Value& v);
std::string to_string(const Value& v);

// Pieces of the writer for code that writes JSON text directly (same forms as write()). They
// append to `out` without allocating anything beyond the growth of `out` itself, so a caller
// that reserves `out` writes long lists without further allocation. write_string writes the
// quotation marks too.
void write_string(std::string& out, std::string_view utf8);
void write_double(std::string& out, double d);
void write_int(std::string& out, int64_t i);
void write_uint(std::string& out, uint64_t u);

// The same numbers written at `at`, which has room for kMaxNumberText bytes; each returns the end
// of what it wrote.
inline constexpr size_t kMaxNumberText = 40;
char* write_double_at(char* at, double d);
char* write_int_at(char* at, int64_t i);
char* write_uint_at(char* at, uint64_t u);

}  // namespace vg::json
