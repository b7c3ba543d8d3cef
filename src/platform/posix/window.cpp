// Windows do not exist in the stand-in.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace vg::platform {

size_t hide_visible_windows_of(uint32_t) { return 0; }
bool has_windows() { return false; }
bool show_test_window(std::string_view) { return false; }
size_t count_visible_windows_of(uint32_t) { return 0; }

}  // namespace vg::platform
