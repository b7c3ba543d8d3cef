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

enum class BootPhase : uint8_t {
    Booting = 0,
    Warming = 1,
    Updating = 2,
    Authorized = 3,
    NoConnection = 4
};
std::string_view boot_phase_name(BootPhase p);

struct LogProgress {
    BootPhase phase = BootPhase::Booting;
    std::optional<uint64_t> compiled_files;
    std::vector<std::string> log_tail;
};

// Little-endian 16-bit units (an odd trailing byte is ignored) decoded as UTF-16 into UTF-8;
// unpaired surrogates become U+FFFD and a byte-order mark is kept as U+FEFF.
std::string decode_utf16le(std::string_view bytes);

// The journal's lines in file order: split at CR and LF (empty pieces dropped), then at TAB;
// lines with fewer than 5 columns or a level column that is not a decimal u8 are dropped.
std::vector<TermLine> decode_lines(std::string_view bytes);
// Terminal, Network, Compiler, Startup or LiveUpdate (case-sensitive).
bool meaningful(std::string_view source);
// The last 8 meaningful lines as "{source}: {message}", oldest first.
std::vector<std::string> tail_details(const std::vector<TermLine>& lines);
// The progress the given lines show, read in file order from booting.
LogProgress progress_of(const std::vector<TermLine>& lines);
// The phase after `line`, in `phase`.
BootPhase next_phase(BootPhase phase, const TermLine& line);
// The progress shown by the newest journal of <data_dir>/logs; the empty progress (booting, no
// count, no tail) when there is none or it cannot be read. Never fails.
LogProgress newest_log_progress(std::string_view data_dir);
// The boot phase of a data directory's newest journal, followed from call to call: each update
// decodes only the whole lines appended since the last one, and starts over when another
// journal is the newest or the file shrank. What progress_of gives for the whole file, once its
// last line is complete. Not thread-safe.
class BootPhaseFollower {
  public:
    BootPhase update(std::string_view data_dir);

  private:
    std::string journal_;  // the name followed
    uint64_t offset_ = 0;  // bytes read, up to the end of the last whole line
    BootPhase phase_ = BootPhase::Booting;
};

// {"compiled_files": n|null, "log_tail": [...], "phase": name}
json::Value boot_json(std::string_view data_dir);

// Where one start's lines begin in a data directory's journal: the newest journal of
// <data_dir>/logs (any case) and how many of its bytes were already there. An empty path: none
// existed.
struct JournalMark {
    std::string path;
    size_t size = 0;
};
JournalMark journal_mark(std::string_view data_dir);
// The complete lines written to the newest journal since `mark` (all of it when the newest is
// another file, or shorter than the mark), decoded as decode_lines does; `mark` moves past
// them, so a line still being written is returned by a later call. Never fails: a journal that
// cannot be read gives no lines.
std::vector<TermLine> journal_lines_since(std::string_view data_dir, JournalMark& mark);

// What one start's journal says of its login, fed with the lines as they appear. An
// authorization failure ("authorization on … failed (…)", source Network) is a refusal at once;
// "no connection to …" is one only when no authorization ("authorized on …") follows within
// kNoConnectionGraceMs of it being seen, since terminals retry a connection on their own.
class LoginRefusalWatch {
  public:
    static constexpr uint64_t kNoConnectionGraceMs = 15000;
    // Feeds `lines` (in file order), seen at `now_ms` (any steadily increasing clock). The
    // refusing line's message column once the journal shows a refusal, else nothing.
    std::optional<std::string> see(const std::vector<TermLine>& lines, uint64_t now_ms);

  private:
    std::optional<std::string> refused_;
    std::optional<std::string> no_connection_;
    uint64_t no_connection_since_ms_ = 0;
};

// Most characters (Unicode scalar values) journal_tail returns.
inline constexpr size_t kJournalTailChars = 262144;

// True for "yyyymmdd.log" names (8 ASCII digits + ".log", 12 bytes).
bool is_journal_name(std::string_view name);
// A journal's bytes as text: UTF-16LE when they start with FF FE or more than a quarter of them
// are 0, UTF-8 otherwise (invalid sequences become U+FFFD); only the last kJournalTailChars
// characters are kept.
std::string journal_text(std::string_view bytes);
// The end of the newest journal in <dir>/logs (the child is named exactly "logs"); nullopt when
// there is none or it cannot be read.
std::optional<std::string> journal_tail(std::string_view dir);
// At most 5 journal paths of the data directory's logs child (any case), newest first.
std::vector<std::string> recent_log_files(std::string_view data_dir);

}  // namespace vg
