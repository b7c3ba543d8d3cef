// Session directories under term_root: the slim clone of the template installation, the one
// master copy of terminal64.exe (the blob, term_root/_blob/terminal64.exe) that every session
// shares through hard links, and the session id check.
//
// Layout under term_root:
//   <id>/                   one session directory per session id
//   <id>/terminal64.exe     hard link to the blob (a copy when linking fails)
//   _blob/terminal64.exe    the blob
//   _blob/terminal64.tmp    transient, while the blob is upgraded
//   _blob/deferred/         what a session directory's removal could not delete at once
//   _vardlen-gate.lock      locked by the one service using this term_root; holds its pid
// Names beginning with "_" are reserved for the supervisor.
//
// Nothing here takes a lock. Two launches may prepare different sessions at the same time: the
// blob is only ever replaced by a rename, and a running terminal's executable cannot be deleted.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "platform/platform.h"
#include "termlog/dirs.h"  // child_dir_ci, shared with the journal reader

namespace vg {

// The names a clone leaves out, at every depth (byte-exact).
bool excluded_from_clone(std::string_view name);

// Copies the tree `src` into `dst` (created with its parents) without the excluded names.
// Listing errors and errors of a nested directory end the clone; a file that cannot be copied
// is left out and the clone goes on.
std::expected<void, platform::OsError> slim_clone(std::string_view src, std::string_view dst);

// Lower-case hex SHA-256 of the file's content, read in 64 KiB chunks; "" on any error.
std::string hash_file(std::string_view path);

// Both files' metadata readable, equal sizes and equal hash_file texts (two unreadable files of
// equal size therefore match).
bool exe_matches(std::string_view a, std::string_view b);

// Makes `dst` a hard link to `src`, or else a copy of it. True when either worked.
bool hardlink_or_copy(std::string_view src, std::string_view dst);

// term_root/_blob/terminal64.exe.
std::string blob_path(std::string_view term_root);
// term_root/_vardlen-gate.lock.
std::string service_lock_path(std::string_view term_root);
// term_root + separator + id.
std::string session_dir_path(std::string_view term_root, std::string_view id);
// dir + separator + "terminal64.exe".
std::string session_exe_path(std::string_view dir);

// Seeds the blob from the template when there is none, makes the newest differing session
// executable the blob (through terminal64.tmp and a rename), then relinks every session
// executable that differs from the blob. Reports nothing; whatever fails is left as it was.
void sync_exe_blob(std::string_view template_dir, std::string_view term_root);

// What remove_session_dir could not delete at once, as paths relative to the session directory.
struct DirRemoval {
    std::vector<std::string> deferred;  // moved into term_root/_blob/deferred (relative paths)
    std::vector<std::string> left;      // neither deleted nor moved: still in place (full paths)
};

// Removes the session directory `dir` (directly under term_root) with everything in it. A file
// that cannot be deleted now (on Windows no name of a running executable can be, so a session's
// terminal64.exe stays while another terminal runs from the shared blob) is moved into
// term_root/_blob/deferred under a new name, for clear_deferred to delete later; what cannot be
// moved either stays where it is. When anything was not deleted, prints one operator line
// (removal_line) naming it.
DirRemoval remove_session_dir(std::string_view dir);

// msg::dir_removal_line, then msg::dir_removal_deferred with the moved paths ("[a, b]")
// relative to the session directory, then for what stayed msg::dir_removal_separator and
// msg::dir_removal_left with full paths (or that part alone); nullopt when everything was
// deleted.
std::optional<std::string> removal_line(std::string_view dir, const DirRemoval& r);

// Deletes what it can of term_root/_blob/deferred; what is still in use stays for a later call.
// The blob sync and the start-up sweep call it.
void clear_deferred(std::string_view term_root);

// Makes sure the session directory `dir` exists and holds terminal64.exe. A directory that
// already has one is taken as prepared and left untouched. On failure returns the message of
// the launch error (code -32000); what was already written stays.
std::expected<void, std::string> prepare_session_dir(const Deploy& deploy, std::string_view dir);

// Refuses an id that cannot be used as one directory name directly under term_root on every
// target: empty, "." or "..", longer than 64 characters, containing \ / : < > " | ? *, control
// or white-space characters, beginning with "_" (the supervisor's names), ending in a dot, or a
// reserved device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, any case, with or without an
// extension). The message says what was wrong and what is allowed; the caller answers it with
// code -32602.
std::expected<void, std::string> check_session_id(std::string_view id);

}  // namespace vg
