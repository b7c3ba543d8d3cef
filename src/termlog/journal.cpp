// Journal files of a terminal data directory and the text tail served to callers.
#include <algorithm>
#include <utility>

#include "platform/platform.h"
#include "termlog/dirs.h"
#include "termlog/termlog.h"

namespace vg {

namespace {

constexpr size_t kRecentLogFiles = 5;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_journal_name(std::string_view name) {
    if (name.size() != 12 || !name.ends_with(".log")) return false;
    return std::all_of(name.begin(), name.begin() + 8, is_ascii_digit);
}

std::string journal_text(std::string_view bytes) {
    bool utf16 = false;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        utf16 = true;
    } else {
        size_t zeros = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
        utf16 = zeros > bytes.size() / 4;
    }
    std::string text = utf16 ? decode_utf16le(bytes) : platform::utf8_lossy(bytes);

    // The text is valid UTF-8 here, so every byte that is not a continuation byte starts one
    // character. Walk back from the end to the start of the last kJournalTailChars characters.
    size_t chars = 0;
    for (size_t i = text.size(); i > 0; --i) {
        if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) continue;
        if (++chars == kJournalTailChars) {
            text.erase(0, i - 1);
            break;
        }
    }
    return text;
}

std::optional<std::string> journal_tail(std::string_view dir) {
    const std::string logs = platform::path_join(dir, "logs");
    auto entries = platform::list_dir(logs);
    if (!entries) return std::nullopt;
    const std::string* newest = nullptr;
    for (const auto& e : *entries) {
        if (!e.name_valid || !is_journal_name(e.name)) continue;
        if (newest == nullptr || e.name > *newest) newest = &e.name;
    }
    if (newest == nullptr) return std::nullopt;
    auto bytes = platform::read_file(platform::path_join(logs, *newest));
    if (!bytes) return std::nullopt;
    return journal_text(*bytes);
}

std::vector<std::string> recent_log_files(std::string_view data_dir) {
    auto logs = child_dir_ci(data_dir, "logs");
    if (!logs) return {};
    auto entries = platform::list_dir(*logs);
    if (!entries) return {};
    std::vector<std::string> names;
    for (const auto& e : *entries) {
        if (e.name_valid && is_journal_name(e.name)) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    if (names.size() > kRecentLogFiles) names.resize(kRecentLogFiles);
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& n : names) paths.push_back(platform::path_join(*logs, n));
    return paths;
}

}  // namespace vg
