// The start-up housekeeping main runs once, on its own thread, before the listener is bound:
// terminals still running from under term_root are killed (sessions never survive a restart of
// the service), and the address books of the session directories already there are brought in
// step with the servers named in their login files. Nothing here stops the start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeclient/protocol/naming.h"

namespace vg {

void startup_sweep(const std::string& template_dir, const std::string& term_root);

// The ids, in list order, of the processes whose executable path lies under term_root: its
// lower-cased path begins with term_root lower-cased, trailing separators removed, plus one
// separator.
std::vector<uint32_t> orphan_pids(const std::vector<TerminalProcess>& processes,
                                  std::string_view term_root);

// msg::orphan_sweep, the pids as "[a, b]".
std::string orphan_sweep_line(std::string_view term_root, const std::vector<uint32_t>& pids);

// The server named in a login file's text: the first line whose key (before the first "=",
// trimmed) is "server" in any ASCII case and whose trimmed value is not empty. Leading U+FEFF
// characters are dropped first.
std::optional<std::string> login_file_server(std::string_view text);

struct ReconcileCounters {
    uint64_t scanned = 0;
    uint64_t refreshed = 0;
    uint64_t log_hit = 0;
    uint64_t no_seed = 0;
    uint64_t kept_larger = 0;
    uint64_t already_current = 0;
    uint64_t failed = 0;
    uint64_t skipped = 0;
    friend bool operator==(const ReconcileCounters&, const ReconcileCounters&) = default;
};

// Refreshes the address book of every session directory under term_root (directories not
// beginning with "_", with a readable login file naming a server and a config child), printing
// a line for each failed refresh. An unlistable term_root gives all-zero counters.
ReconcileCounters reconcile_address_books(const std::string& template_dir,
                                          const std::string& term_root,
                                          const std::vector<std::string>& roots);

// The summary line printed after the reconcile when it scanned anything.
std::string reconcile_summary_line(const ReconcileCounters& c);

}  // namespace vg
