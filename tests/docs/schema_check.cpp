#include "docs/schema_check.h"

#include <array>

namespace vg::test {

namespace {

// The JSON type names a value satisfies. An integer is a number written without fraction or
// exponent: the service writes every floating-point value with a fraction (1.0), so a
// floating-point value where an integer is documented is a fault, not a coincidence.
bool has_type(const json::Value& v, std::string_view type) {
    if (type == "null") return v.is_null();
    if (type == "boolean") return v.is_bool();
    if (type == "integer") return v.is_int() || v.is_uint();
    if (type == "number") return v.is_number();
    if (type == "string") return v.is_string();
    if (type == "array") return v.is_array();
    if (type == "object") return v.is_object();
    return false;
}

const json::Value* resolve(const json::Value& root, std::string_view ref) {
    if (!ref.starts_with("#/")) return nullptr;
    const json::Value* node = &root;
    ref.remove_prefix(2);
    while (node != nullptr && !ref.empty()) {
        size_t slash = ref.find('/');
        node = node->find(ref.substr(0, slash));
        ref = slash == std::string_view::npos ? std::string_view() : ref.substr(slash + 1);
    }
    return node;
}

void check(const json::Value& v, const json::Value& schema, const json::Value& root,
           const std::string& path, std::vector<std::string>& out, int depth) {
    if (depth > 32) {
        out.push_back(path + ": schema nests too deep (a $ref cycle?)");
        return;
    }
    if (!schema.is_object()) {
        out.push_back(path + ": schema is not an object");
        return;
    }
    if (const json::Value* ref = schema.find("$ref")) {
        const json::Value* target = ref->is_string() ? resolve(root, ref->as_string()) : nullptr;
        if (target == nullptr) {
            out.push_back(path + ": unresolved $ref " + json::to_string(*ref));
            return;
        }
        check(v, *target, root, path, out, depth + 1);
    }
    if (const json::Value* type = schema.find("type")) {
        bool ok = false;
        if (type->is_string()) {
            ok = has_type(v, type->as_string());
        } else if (type->is_array()) {
            for (const json::Value& t : type->as_array())
                ok = ok || (t.is_string() && has_type(v, t.as_string()));
        }
        if (!ok) {
            out.push_back(path + ": " + json::to_string(v) + " is not of type " +
                          json::to_string(*type));
            return;
        }
    }
    if (const json::Value* options = schema.find("enum"); options && options->is_array()) {
        bool found = false;
        for (const json::Value& o : options->as_array()) found = found || o == v;
        if (!found)
            out.push_back(path + ": " + json::to_string(v) + " is not one of " +
                          json::to_string(*options));
    }
    if (const json::Value* min = schema.find("minimum"); min && min->is_number() && v.is_number()) {
        bool below = v.is_uint() ? false : v.to_double() < min->to_double();
        if (below)
            out.push_back(path + ": " + json::to_string(v) + " is below " + json::to_string(*min));
    }
    if (v.is_object()) {
        const json::Value* props = schema.find("properties");
        if (const json::Value* req = schema.find("required"); req && req->is_array()) {
            for (const json::Value& k : req->as_array()) {
                if (k.is_string() && v.find(k.as_string()) == nullptr) {
                    out.push_back(path + ": required member \"" + k.as_string() + "\" is missing");
                }
            }
        }
        const json::Value* extra = schema.find("additionalProperties");
        const bool closed = extra != nullptr && extra->is_bool() && !extra->as_bool();
        for (const auto& [key, member] : v.as_object()) {
            const json::Value* sub = props ? props->find(key) : nullptr;
            if (sub != nullptr) {
                check(member, *sub, root, path + "." + key, out, depth + 1);
            } else if (closed) {
                out.push_back(path + ": member \"" + key + "\" is not documented");
            }
        }
    }
    if (v.is_array()) {
        if (const json::Value* items = schema.find("items")) {
            const json::Array& a = v.as_array();
            for (size_t i = 0; i < a.size(); ++i) {
                check(a[i], *items, root, path + "[" + std::to_string(i) + "]", out, depth + 1);
            }
        }
    }
}

}  // namespace

std::vector<std::string> schema_errors(const json::Value& value, const json::Value& schema,
                                       const json::Value& root) {
    std::vector<std::string> out;
    check(value, schema, root, "$", out, 0);
    return out;
}

bool is_known_schema_keyword(std::string_view key) {
    static constexpr std::array<std::string_view, 10> kKnown = {
        "$ref", "type",    "properties", "required",   "items", "additionalProperties",
        "enum", "minimum", "title",      "description"};
    for (std::string_view k : kKnown) {
        if (k == key) return true;
    }
    return false;
}

bool message_fits(std::string_view message, std::string_view pattern) {
    std::vector<std::string_view> pieces;
    while (true) {
        size_t open = pattern.find('{');
        if (open == std::string_view::npos) break;
        size_t close = pattern.find('}', open);
        if (close == std::string_view::npos) break;
        pieces.push_back(pattern.substr(0, open));
        pattern.remove_prefix(close + 1);
    }
    pieces.push_back(pattern);
    if (pieces.size() == 1) return message == pieces[0];
    if (!message.starts_with(pieces.front()) || !message.ends_with(pieces.back())) return false;
    if (message.size() < pieces.front().size() + pieces.back().size()) return false;
    std::string_view rest = message.substr(
        pieces.front().size(), message.size() - pieces.front().size() - pieces.back().size());
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        size_t at = rest.find(pieces[i]);
        if (at == std::string_view::npos) return false;
        rest.remove_prefix(at + pieces[i].size());
    }
    return true;
}

}  // namespace vg::test
