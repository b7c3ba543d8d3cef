#include "main/mcp/reference.h"

#include <cstddef>

namespace vg::embedded {
extern const char openrpc_json[];
extern const std::size_t openrpc_json_size;
}  // namespace vg::embedded

namespace vg::mcp {

std::string_view method_reference() {
    return std::string_view(embedded::openrpc_json, embedded::openrpc_json_size);
}

}  // namespace vg::mcp
