#include "termlog/dirs.h"

#include "platform/platform.h"

namespace vg {

std::optional<std::string> child_dir_ci(std::string_view dir, std::string_view name) {
    auto entries = platform::list_dir(dir);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
        if (!e.is_dir || e.is_link) continue;
        if (platform::equals_ascii_ci(e.name, name)) return platform::path_join(dir, e.name);
    }
    return std::nullopt;
}

}  // namespace vg
