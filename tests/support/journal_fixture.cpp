#include "support/journal_fixture.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "platform/platform.h"

namespace vg::test {

std::string utf16le(std::string_view utf8, bool bom) {
    std::string out;
    if (bom) out = "\xFF\xFE";
    for (char16_t u : platform::utf8_to_utf16(utf8)) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

std::string journal_line(std::string_view source, std::string_view message, int level) {
    return "LK\t" + std::to_string(level) + "\t10:00:00.000\t" + std::string(source) + "\t" +
           std::string(message) + "\r\n";
}

void write_file_at(std::string_view path, std::string_view bytes) {
    auto parent = platform::to_fs_path(path).parent_path();
    if (!platform::create_dirs(platform::from_fs_path(parent))) {
        throw std::runtime_error("cannot create the parent of " + std::string(path));
    }
    if (!platform::write_file(path, bytes)) {
        throw std::runtime_error("cannot write " + std::string(path));
    }
}

std::string write_journal(std::string_view data_dir, std::string_view file_name,
                          const std::vector<std::string>& lines, std::string_view logs_name) {
    std::string text;
    for (const auto& l : lines) text += l;
    std::string path = platform::path_join(platform::path_join(data_dir, logs_name), file_name);
    write_file_at(path, utf16le(text));
    return path;
}

void set_mtime(std::string_view path, int64_t seconds) {
    using namespace std::chrono;
    // 2024-01-01 00:00:00 UTC.
    const auto base = sys_days{year{2024} / January / 1};
    const auto when = file_clock::from_sys(sys_seconds(base) + std::chrono::seconds(seconds));
    std::filesystem::last_write_time(platform::to_fs_path(path), when);
}

std::string read_or_missing(std::string_view path) {
    auto r = platform::read_file(path);
    return r ? *r : std::string("<missing>");
}

bool exists(std::string_view path) { return platform::file_meta(path).has_value(); }

}  // namespace vg::test
