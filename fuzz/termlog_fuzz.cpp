// Journal bytes of any kind: decoding into lines, the boot phase and the tail details, and the
// journal text served to callers. Everything produced must be valid UTF-8 (it goes into JSON
// answers), the text at most kJournalTailChars characters, the detail tail at most 8 lines. The
// same bytes are also read from a journal file, the way a launch and bridge.terminal_log do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/json.h"
#include "platform/platform.h"
#include "termlog/termlog.h"

namespace {

using namespace vg;

// One data directory with a logs child for the whole run, removed at exit.
const std::string& data_dir() {
    static const std::string* const dir = [] {
        auto* d = new std::string(
            platform::path_join(platform::from_fs_path(std::filesystem::temp_directory_path()),
                                "vg-fuzz-termlog-" + std::to_string(platform::current_pid())));
        (void)platform::create_dirs(platform::path_join(*d, "logs"));
        std::atexit([] { (void)platform::remove_all(data_dir()); });
        return d;
    }();
    return *dir;
}

size_t chars_of(std::string_view utf8) { return platform::utf8_to_utf32(utf8).size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string utf16 = decode_utf16le(bytes);
    fuzz::check(platform::is_valid_utf8(utf16), "decode_utf16le gives UTF-8");

    const auto lines = decode_lines(bytes);
    for (const TermLine& l : lines) {
        fuzz::check(platform::is_valid_utf8(l.source) && platform::is_valid_utf8(l.message),
                    "journal line texts are UTF-8");
    }
    const auto details = tail_details(lines);
    fuzz::check(details.size() <= 8, "at most 8 tail details");
    const LogProgress p = progress_of(lines);
    fuzz::check(p.log_tail.size() <= 8, "at most 8 lines in the boot tail");
    for (const auto& d : p.log_tail) fuzz::check(platform::is_valid_utf8(d), "tail is UTF-8");

    const std::string text = journal_text(bytes);
    fuzz::check(platform::is_valid_utf8(text), "journal text is UTF-8");
    fuzz::check(chars_of(text) <= kJournalTailChars, "journal text is bounded");

    // Through a file: the newest journal of the data directory.
    const std::string& dir = data_dir();
    const std::string logs = platform::path_join(dir, "logs");
    const std::string journal = platform::path_join(logs, "20240102.log");
    // Removed first: truncating a file that holds data makes ext4 flush it at close.
    (void)platform::remove_file(journal);
    if (platform::write_file(journal, bytes)) {
        const json::Value boot = boot_json(dir);
        auto back = json::parse(json::to_string(boot));
        fuzz::check(back.has_value(), "boot_json reads back");
        auto tail = journal_tail(dir);
        fuzz::check(tail.has_value() && *tail == text, "journal_tail is the journal text");
    }
    return 0;
}
