// The portable part of paths and files; the rest is in win32/fs.cpp and posix/fs.cpp.
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vg::platform {

std::string path_join(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    out.push_back(path_separator());
    out.append(b);
    return out;
}

}  // namespace vg::platform
