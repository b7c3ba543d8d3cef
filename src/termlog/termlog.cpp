// Journal lines and the boot phase derived from them.
//
// A terminal writes one journal per day, logs/yyyymmdd.log, as UTF-16LE text whose lines hold
// tab-separated columns: 0 a code, 1 the level, 2 the time of day, 3 the source (the terminal's
// subsystem), 4 the message.
#include "termlog/termlog.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"

namespace vg {

namespace {

constexpr size_t kTailLines = 8;

// One or more ASCII digits after an optional '+', within `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The first word (words are separated by Unicode white space) that is an unsigned 64-bit
// decimal number.
std::optional<uint64_t> first_number_word(std::string_view message) {
    std::u32string text = platform::utf8_to_utf32(message);
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && platform::is_unicode_space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !platform::is_unicode_space(text[i])) ++i;
        if (i == start) break;
        std::string word =
            platform::utf32_to_utf8(std::u32string_view(text).substr(start, i - start));
        if (auto n = parse_unsigned(word, UINT64_MAX)) return n;
    }
    return std::nullopt;
}

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

}  // namespace

std::string_view boot_phase_name(BootPhase p) {
    switch (p) {
        case BootPhase::Booting:
            return "booting";
        case BootPhase::Warming:
            return "warming";
        case BootPhase::Updating:
            return "updating";
        case BootPhase::Authorized:
            return "authorized";
        case BootPhase::NoConnection:
            return "no_connection";
    }
    return "booting";
}

std::string decode_utf16le(std::string_view bytes) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        auto lo = static_cast<unsigned char>(bytes[2 * i]);
        auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        units[i] = static_cast<char16_t>(lo | (hi << 8));
    }
    return platform::utf16_to_utf8(units);
}

std::vector<TermLine> decode_lines(std::string_view bytes) {
    const std::string text = decode_utf16le(bytes);
    std::vector<TermLine> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;

        // Columns 0..4; text after a fifth TAB is not part of the message.
        std::array<std::string_view, 5> cols;
        size_t n = 0;
        size_t start = 0;
        while (n < cols.size()) {
            size_t tab = line.find('\t', start);
            if (tab == std::string_view::npos) {
                cols[n++] = line.substr(start);
                break;
            }
            cols[n++] = line.substr(start, tab - start);
            start = tab + 1;
        }
        if (n < cols.size()) continue;

        auto level = parse_unsigned(platform::trim_unicode_space(cols[1]), 255);
        if (!level) continue;
        out.push_back(
            TermLine{static_cast<uint8_t>(*level), std::string(cols[3]), std::string(cols[4])});
    }
    return out;
}

bool meaningful(std::string_view source) {
    return source == "Terminal" || source == "Network" || source == "Compiler" ||
           source == "Startup" || source == "LiveUpdate";
}

std::vector<std::string> tail_details(const std::vector<TermLine>& lines) {
    std::vector<std::string> out;
    for (auto it = lines.rbegin(); it != lines.rend() && out.size() < kTailLines; ++it) {
        if (!meaningful(it->source)) continue;
        out.push_back(it->source + ": " + it->message);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

namespace {

// `p` after `l`, read in file order.
void advance(LogProgress& p, const TermLine& l) {
    if (l.source == "Network") {
        if (contains(l.message, "no connection to")) {
            p.phase = BootPhase::NoConnection;
        } else if (contains(l.message, "authorized on")) {
            p.phase = BootPhase::Authorized;
        }
    } else if (l.source == "LiveUpdate") {
        if (p.phase != BootPhase::Authorized) p.phase = BootPhase::Updating;
    } else if (l.source == "Terminal") {
        if (contains(l.message, "started for")) {
            p.phase = BootPhase::Booting;
            p.compiled_files.reset();
        }
    } else if (l.source == "Compiler") {
        if (contains(l.message, "full recompilation has been finished")) {
            p.phase = BootPhase::Warming;
            p.compiled_files = first_number_word(l.message);
        } else if (contains(l.message, "full recompilation has been started")) {
            p.phase = BootPhase::Warming;
            p.compiled_files.reset();
        }
    }
}

// The newest journal's name in `logs`, if any.
std::optional<std::string> newest_journal(const std::string& logs) {
    auto entries = platform::list_dir(logs);
    if (!entries) return std::nullopt;
    const std::string* newest = nullptr;
    for (const auto& e : *entries) {
        if (!e.name_valid || !is_journal_name(e.name)) continue;
        if (newest == nullptr || e.name > *newest) newest = &e.name;
    }
    if (newest == nullptr) return std::nullopt;
    return *newest;
}

}  // namespace

LogProgress progress_of(const std::vector<TermLine>& lines) {
    LogProgress p;
    for (const auto& l : lines) advance(p, l);
    p.log_tail = tail_details(lines);
    return p;
}

BootPhase next_phase(BootPhase phase, const TermLine& line) {
    LogProgress p;
    p.phase = phase;
    advance(p, line);
    return p.phase;
}

BootPhase BootPhaseFollower::update(std::string_view data_dir) {
    const std::string logs = platform::path_join(data_dir, "logs");
    const std::optional<std::string> name = newest_journal(logs);
    if (!name) {
        *this = BootPhaseFollower();
        return phase_;
    }
    const std::string path = platform::path_join(logs, *name);
    auto meta = platform::file_meta(path);
    if (!meta) return phase_;
    if (*name != journal_ || meta->size < offset_) {
        *this = BootPhaseFollower();
        journal_ = *name;
    }
    if (meta->size == offset_) return phase_;
    std::string bytes;
    if (!platform::read_file_chunks(path, size_t{1} << 16,
                                    [&](std::string_view piece) { bytes += piece; }, offset_)) {
        return phase_;
    }
    // Up to the end of the last whole line: a UTF-16LE line feed at an even offset.
    size_t whole = 0;
    for (size_t i = bytes.size() & ~size_t{1}; i >= 2; i -= 2) {
        if (bytes[i - 2] == '\n' && bytes[i - 1] == '\0') {
            whole = i;
            break;
        }
    }
    for (const TermLine& l : decode_lines(std::string_view(bytes).substr(0, whole))) {
        phase_ = next_phase(phase_, l);
    }
    offset_ += whole;
    return phase_;
}

LogProgress newest_log_progress(std::string_view data_dir) {
    const std::string logs = platform::path_join(data_dir, "logs");
    const std::optional<std::string> newest = newest_journal(logs);
    if (!newest) return {};
    auto bytes = platform::read_file(platform::path_join(logs, *newest));
    if (!bytes) return {};
    return progress_of(decode_lines(*bytes));
}
json::Value boot_json(std::string_view data_dir) {
    LogProgress p = newest_log_progress(data_dir);
    json::Array tail;
    tail.reserve(p.log_tail.size());
    for (auto& line : p.log_tail) tail.emplace_back(std::move(line));
    json::Object o;
    o["compiled_files"] = p.compiled_files ? json::Value(*p.compiled_files) : json::Value(nullptr);
    o["log_tail"] = json::Value(std::move(tail));
    o["phase"] = json::Value(boot_phase_name(p.phase));
    return json::Value(std::move(o));
}

}  // namespace vg
