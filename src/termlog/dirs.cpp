#include "termlog/dirs.h"

#include "platform/platform.h"

namespace vg {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string> child_dir_ci(std::string_view dir, std::string_view name) {
    auto entries = platform::list_dir(dir);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
        if (!e.is_dir || e.is_link) continue;
        if (equals_ascii_ci(e.name, name)) return platform::path_join(dir, e.name);
    }
    return std::nullopt;
}

}  // namespace vg
