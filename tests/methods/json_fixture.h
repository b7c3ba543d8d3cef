// Small helpers of the method tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace vg::test {

// The value of a JSON text; a parse error fails the test and gives null.
inline json::Value parse_or_fail(std::string_view text) {
    auto v = json::parse(text);
    if (!v) {
        ADD_FAILURE() << "bad JSON fixture " << text << ": " << v.error().to_string();
        return json::Value();
    }
    return std::move(*v);
}

// The member names of an object, in iteration (= written) order.
inline std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> keys;
    if (!v.is_object()) return keys;
    for (const auto& [k, _] : v.as_object()) keys.push_back(k);
    return keys;
}

}  // namespace vg::test
