// A start's journal read as it grows, and the login refusals it reports.

#include "platform/platform.h"
#include "termlog/termlog.h"

namespace vg {

namespace {

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// The length of the complete lines at the start of UTF-16LE `bytes`: up to and including the
// last LF unit (0A 00 at an even offset); 0 when there is none.
size_t complete_lines_length(std::string_view bytes) {
    for (size_t i = bytes.size() & ~size_t{1}; i >= 2; i -= 2) {
        if (bytes[i - 2] == '\n' && bytes[i - 1] == '\0') return i;
    }
    return 0;
}

bool is_authorization_failure(const TermLine& l) {
    if (l.source != "Network") return false;
    const size_t at = l.message.find("authorization on ");
    return at != std::string::npos && l.message.find(" failed (", at) != std::string::npos;
}

}  // namespace

JournalMark journal_mark(std::string_view data_dir) {
    JournalMark mark;
    auto files = recent_log_files(data_dir);
    if (files.empty()) return mark;
    mark.path = files.front();
    auto bytes = platform::read_file(mark.path);
    mark.size = bytes ? bytes->size() : 0;
    return mark;
}

std::vector<TermLine> journal_lines_since(std::string_view data_dir, JournalMark& mark) {
    auto files = recent_log_files(data_dir);
    if (files.empty()) return {};
    auto bytes = platform::read_file(files.front());
    if (!bytes) return {};
    if (files.front() != mark.path || bytes->size() < mark.size) {
        mark.path = files.front();
        mark.size = 0;
    }
    // Units stay aligned from the mark: a journal grows by whole lines of 16-bit units.
    std::string_view fresh = std::string_view(*bytes).substr(mark.size);
    const size_t complete = complete_lines_length(fresh);
    mark.size += complete;
    return decode_lines(fresh.substr(0, complete));
}

std::optional<std::string> LoginRefusalWatch::see(const std::vector<TermLine>& lines,
                                                  uint64_t now_ms) {
    for (const TermLine& l : lines) {
        if (refused_) break;
        if (is_authorization_failure(l)) {
            refused_ = l.message;
        } else if (l.source == "Network" && contains(l.message, "authorized on")) {
            no_connection_.reset();
        } else if (l.source == "Network" && contains(l.message, "no connection to")) {
            if (!no_connection_) no_connection_since_ms_ = now_ms;
            no_connection_ = l.message;
        }
    }
    if (!refused_ && no_connection_ && now_ms - no_connection_since_ms_ >= kNoConnectionGraceMs) {
        refused_ = no_connection_;
    }
    return refused_;
}

}  // namespace vg
