#include "supervisor/config_files.h"

#include "platform/platform.h"
#include "termlog/dirs.h"

namespace vg {

std::string login_file_path(std::string_view dir) {
    return platform::path_join(dir, "vardlen_login.ini");
}

std::string common_ini_path(std::string_view dir) {
    return platform::path_join(platform::path_join(dir, "Config"), "common.ini");
}

std::string login_file_text(int64_t login, std::string_view password, std::string_view server) {
    std::string out = "[Common]\r\nLogin=" + std::to_string(login) + "\r\nPassword=";
    out += password;
    out += "\r\nServer=";
    out += server;
    out += "\r\n";
    return out;
}

std::expected<void, std::string> write_login_file(std::string_view dir, int64_t login,
                                                  std::string_view password,
                                                  std::string_view server) {
    auto r = platform::write_file(login_file_path(dir), login_file_text(login, password, server));
    if (!r) return std::unexpected(platform::os_error_text(r.error()));
    return {};
}

std::string apply_experts_recipe(std::string_view text) {
    std::string out;
    bool seen = false;
    bool inside = false;
    size_t pos = 0;
    while (pos < text.size()) {
        // A line ends at "\n" (one "\r" before it goes too); a last line without "\n" is taken
        // as it is, a lone trailing "\r" included.
        size_t nl = text.find('\n', pos);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, nl - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            pos = nl + 1;
        }
        std::string_view t = platform::trim_unicode_space(line);
        if (t.size() == 9 && t.front() == '[' && platform::equals_ascii_ci(t, "[Experts]")) {
            out += kExpertsBlock;
            seen = true;
            inside = true;
        } else if ((t.empty() || t.front() != '[') && inside) {
            // A line of the old [Experts] section (blank and comment lines too).
        } else {
            out += line;
            out += "\r\n";
            inside = false;
        }
    }
    if (!seen) out += kExpertsBlock;
    return out;
}

std::expected<void, std::string> force_experts_recipe(std::string_view path) {
    std::string text = "[Experts]\r\n";
    if (auto r = platform::read_file(path); r && platform::is_valid_utf8(*r)) text = std::move(*r);
    // Replaced whole (never rewritten in place): a failed write leaves the old file.
    auto w = platform::replace_file(path, std::string(path) + ".vardlen-tmp",
                                    apply_experts_recipe(text));
    if (!w) return std::unexpected(platform::os_error_text(w.error().error));
    return {};
}

}  // namespace vg
