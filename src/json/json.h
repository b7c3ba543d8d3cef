// JSON value, reader and writer.
//
// Writer contract (what every answer of the service looks like): compact text; object members in
// ascending byte order of their names; integers keep their signedness; doubles in the shortest
// form that reads back to the same value, integral ones with ".0" (1.0), NaN and infinities as
// null; in texts only '"', '\\' and controls below U+0020 are escaped (\b \t \n \f \r or \u00XX),
// everything else is raw UTF-8.
//
// Reader contract: one value, optionally surrounded by white space; a byte-order mark or
// anything else after the value is an error. Integers without fraction or exponent stay
// integers (signed when they fit, unsigned above the signed range, double beyond that);
// nesting deeper than 128 arrays/objects fails. Errors carry the position where reading
// stopped (line from 1, column from 1 counted in bytes).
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
    // Any number converted to double (nearest value).
    double to_double() const;
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }
    const Fragment& as_fragment() const { return std::get<Fragment>(v_); }

    // Member look-up; nullptr when this is not an object or has no such member.
    const Value* find(std::string_view key) const;
    // Object member access; turns a null value into an empty object first.
    Value& operator[](std::string_view key);

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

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

// Appends the compact text of `v` to `out`.
void write(std::string& out, const Value& v);
std::string to_string(const Value& v);

// Pieces of the writer for code that writes JSON text directly (same forms as write()).
void write_string(std::string& out, std::string_view utf8);
void write_double(std::string& out, double d);
void write_int(std::string& out, int64_t i);
void write_uint(std::string& out, uint64_t u);

}  // namespace vg::json
