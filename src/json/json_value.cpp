#include "json/json.h"

namespace vg::json {

double Value::to_double() const {
    switch (kind()) {
        case Kind::Int:
            return static_cast<double>(as_int());
        case Kind::UInt:
            return static_cast<double>(as_uint());
        case Kind::Double:
            return as_double();
        default:
            return 0.0;
    }
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const Object& members = as_object();
    auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
    if (is_null()) v_ = Object();
    Object& members = as_object();
    auto it = members.find(key);
    if (it != members.end()) return it->second;
    return members.emplace(std::string(key), Value()).first->second;
}

bool operator==(const Value& a, const Value& b) {
    if (a.is_int() && b.is_uint()) return a.as_int() >= 0 && uint64_t(a.as_int()) == b.as_uint();
    if (a.is_uint() && b.is_int()) return b == a;
    return a.v_ == b.v_;
}

}  // namespace vg::json
