// A small JSON-schema checker for the method description: the keywords the description uses
// (type, properties, required, items, additionalProperties false, enum, minimum, $ref into
// #/components/...), nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace vg::test {

// The problems of `value` against `schema`, each as "<path>: <what>" ("$" is the value itself).
// $ref is resolved in `root` (the whole description). Empty when the value fits.
std::vector<std::string> schema_errors(const json::Value& value, const json::Value& schema,
                                       const json::Value& root);

// Keywords a schema in the description may use; a schema using any other keyword would be
// checked only in part, so the description test refuses it.
bool is_known_schema_keyword(std::string_view key);

// True when `message` fits `pattern`, a documented message whose "{...}" placeholders stand for
// any text: the literal pieces appear in order, the first at the start, the last at the end.
bool message_fits(std::string_view message, std::string_view pattern);

}  // namespace vg::test
