// Terminal journals: decoding, boot phase and the text tail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace vg {

struct TermLine {
    uint8_t level = 0;
    std::string source;
    std::string message;
};

enum class BootPhase : uint8_t { Booting = 0, Warming = 1, Updating = 2, Authorized = 3, NoConnection = 4 };
std::string_view boot_phase_name(BootPhase p);

struct LogProgress {
    BootPhase phase = BootPhase::Booting;
    std::optional<uint64_t> compiled_files;
    std::vector<std::string> log_tail;
};

std::vector<TermLine> decode_lines(std::string_view bytes);
bool meaningful(std::string_view source);
std::vector<std::string> tail_details(const std::vector<TermLine>& lines);
LogProgress newest_log_progress(std::string_view data_dir);
// {"compiled_files": n|null, "log_tail": [...], "phase": name}
json::Value boot_json(std::string_view data_dir);

// True for "yyyymmdd.log" names (8 ASCII digits + ".log", 12 bytes).
bool is_journal_name(std::string_view name);
// The end (at most 262144 characters) of the newest journal in <dir>\logs; nullopt when none.
std::optional<std::string> journal_tail(std::string_view dir);
// At most 5 journal paths of the data directory's logs child (any case), newest first.
std::vector<std::string> recent_log_files(std::string_view data_dir);

}  // namespace vg
