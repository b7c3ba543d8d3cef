// The method reference (docs/openrpc.json) as built into the executable.
#pragma once

#include <string_view>

namespace vg::mcp {

std::string_view method_reference();

}  // namespace vg::mcp
