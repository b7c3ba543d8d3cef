#include "sim/journal.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace vg::sim {

namespace {

struct Civil {
    int year;
    unsigned month, day;
    int64_t ms_of_day;
};

Civil civil(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto ms = time_point_cast<milliseconds>(when);
    auto day = floor<days>(ms);
    year_month_day ymd{day};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day()), (ms - day).count()};
}

std::string utf16le(std::string_view utf8) {
    std::u16string u = platform::utf8_to_utf16(utf8);
    std::string out;
    out.reserve(u.size() * 2);
    for (char16_t c : u) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

}  // namespace

Journal::Journal(std::string data_dir) {
    if (!data_dir.empty()) dir_ = platform::path_join(data_dir, "logs");
}

std::string Journal::file_name(std::chrono::system_clock::time_point when) {
    Civil c = civil(when);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u.log", c.year, c.month, c.day);
    return buf;
}

std::string Journal::encode_line(std::chrono::system_clock::time_point when, int level,
                                 std::string_view source, std::string_view message) {
    Civil c = civil(when);
    int64_t ms = c.ms_of_day;
    char time[32];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3600000),
                  static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                  static_cast<int>(ms % 1000));
    // A stable two-letter code per line, like the terminal's own column 0.
    uint32_t h = 2166136261u;
    for (unsigned char ch : message) h = (h ^ ch) * 16777619u;
    std::string code = {static_cast<char>('A' + h % 26), static_cast<char>('A' + h / 26 % 26)};
    std::string line = code + "\t" + std::to_string(level) + "\t" + time + "\t" +
                       std::string(source) + "\t" + std::string(message) + "\r\n";
    return utf16le(line);
}

void Journal::write(int level, std::string_view source, std::string_view message) {
    if (dir_.empty()) return;
    auto now = std::chrono::system_clock::now();
    std::string line = encode_line(now, level, source, message);
    std::lock_guard lock(mu_);
    (void)platform::create_dirs(dir_);
    auto path = platform::to_fs_path(platform::path_join(dir_, file_name(now)));
    std::error_code ec;
    bool fresh = !std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0;
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) return;
    if (fresh) out.write("\xFF\xFE", 2);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace vg::sim
