// Directory look-ups shared by the journal reader and the supervisor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vg {

// The full path of the first child of `dir` (in listing order) that is a directory, not a
// symbolic link or junction, and whose name equals `name` ignoring ASCII case. The entry's type
// is taken from the listing itself; no link is followed. nullopt when there is none or `dir`
// cannot be listed.
std::optional<std::string> child_dir_ci(std::string_view dir, std::string_view name);

}  // namespace vg
