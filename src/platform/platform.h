// The one seam between the service and the operating system.
//
// Everything outside src/platform/ reaches the OS only through this header. There is one
// implementation per OS: win32/ (the production target, also run under Wine) and posix/ (the
// development stand-in: Unix-domain sockets for pipes, posix_spawn/signals for processes, no
// windows). Text crossing this seam is UTF-8; paths are UTF-8 text in the OS's own spelling
// (backslashes on Windows, slashes in the stand-in).
//
// Errors are values: every fallible call returns std::expected<T, OsError>.
//
// Thread safety: every free function may be called from any thread. Pipe and Process objects are
// used by one thread at a time and may be moved between threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vg::platform {

// ---------------------------------------------------------------------------------------------
// Errors

// An operating-system error: the OS's own code (GetLastError on Windows, errno in the stand-in)
// and, for errors the service makes itself (timeouts), a message of its own.
struct OsError {
    uint32_t code = 0;
    std::string message;  // empty: the system's message for `code` is used
};

// The calling thread's last OS error (GetLastError / errno).
OsError last_os_error();
// The system's message for an error code, without trailing line break or full stop changes.
std::string system_message(uint32_t code);
// "{message} (os error {code})"; the one place this text is made (portable, errors.cpp).
std::string os_error_text(const OsError& e);
// Error code reported when a pipe read or write exceeds its time limit (WAIT_TIMEOUT / ETIMEDOUT).
uint32_t timeout_error_code();

// ---------------------------------------------------------------------------------------------
// Text (portable implementation in text.cpp; to_lower in win32/ and posix/)

// Decoding never fails: invalid sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);
bool is_valid_utf8(std::string_view s);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string utf8_lossy(std::string_view s);
// Unicode lower-casing of UTF-8 text (LCMapStringEx on Windows, towlower in the stand-in).
std::string to_lower(std::string_view s);
// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Decodes UTF-8 into code points (invalid sequences become U+FFFD).
std::u32string utf8_to_utf32(std::string_view s);
std::string utf32_to_utf8(std::u32string_view s);
// Trims characters with the White_Space property from both ends.
std::string_view trim_unicode_space(std::string_view s);
// Appends the UTF-8 form of `c`; a value that is not a Unicode scalar value (a surrogate, or
// above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// ASCII letter case and blanks: only 'A'-'Z' and 'a'-'z' count as letters; every other byte,
// UTF-8 sequences included, is compared and kept as it is.
char ascii_lower(char c);
std::string to_lower_ascii(std::string_view s);
// Equal length and equal bytes after ascii_lower.
bool equals_ascii_ci(std::string_view a, std::string_view b);
// True when no byte is 0x80 or above.
bool is_ascii(std::string_view s);
// `s` without the bytes of `blanks` at either end.
std::string_view trim_ascii(std::string_view s, std::string_view blanks = " \t");

// ---------------------------------------------------------------------------------------------
// Environment and process-wide output

// The variable's value; nullopt when unset or not valid Unicode.
std::optional<std::string> get_env(std::string_view name);
// Sets (value) or removes (nullopt) a variable of this process. Used by tests and the simulator.
void set_env(std::string_view name, std::optional<std::string_view> value);

// Writes one line (a line break is appended) to standard error as one unit: lines from several
// threads never interleave. UTF-8 bytes on files and pipes; wide text on a Windows console.
void write_stderr_line(std::string_view utf8);

// Ends the process at once with `code`, without running destructors of other threads.
[[noreturn]] void exit_process(int code);

// Runs `handler` once, on a thread of its own, at the first request from outside to end the
// process; later requests are ignored while it runs, and it is expected to end the process.
// `handler` gets the request's name. Stand-in: SIGTERM, SIGINT and SIGHUP (a signal handler wakes
// the thread through a pipe). Windows: SetConsoleCtrlHandler (CTRL_C_EVENT, CTRL_BREAK_EVENT,
// CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT; the system runs the handler on a new
// thread), after SetConsoleCtrlHandler(NULL, FALSE) so that Ctrl-C counts also in a process
// started in a new process group. Call once.
void on_stop_request(std::function<void(std::string_view what)> handler);

// ---------------------------------------------------------------------------------------------
// Paths and files

// '\\' on Windows, '/' in the stand-in.
char path_separator();
// a + separator + b (one separator, a's trailing separators are kept as they are). Portable
// (fs.cpp).
std::string path_join(std::string_view a, std::string_view b);
// The absolute, canonical spelling of `path`, lexically (nothing is opened, links are not
// followed, the path need not exist). Windows: GetFullPathNameW (relative to the current
// directory and drive; forward slashes become backslashes; "." and ".." resolved; repeated
// separators collapse), then trailing separators removed except after a drive's colon ("C:\"
// stays). Stand-in: taken against the current directory when relative, "." and ".." and repeated
// slashes resolved as text, no trailing '/' except for "/" itself. An empty path, or one holding
// NUL, is ERROR_INVALID_NAME / EINVAL.
std::expected<std::string, OsError> full_path(std::string_view path);
std::filesystem::path to_fs_path(std::string_view utf8);
// Lossy: invalid sequences become U+FFFD.
std::string from_fs_path(const std::filesystem::path& p);

struct FileMeta {
    bool is_file = false;
    bool is_dir = false;
    uint64_t size = 0;
    // Last-write time in nanoseconds since 1970-01-01 UTC (may be negative).
    int64_t mtime_ns = 0;
    // The file's identity (device and inode, volume serial and file index): two paths whose
    // metas both have_id with equal volume and index name one file (hard links of it).
    bool has_id = false;
    uint64_t volume = 0;
    uint64_t index = 0;
};
// Follows symbolic links.
std::expected<FileMeta, OsError> file_meta(std::string_view path);

struct DirEntry {
    std::string name;        // lossy text of the entry's name
    bool name_valid = true;  // false when the OS name is not valid Unicode
    bool is_dir = false;     // from the listing itself (no link followed)
    // A reparse point with the name-surrogate bit (junction, symbolic link), or a symlink.
    bool is_link = false;
};
// Lists a directory (without "." and ".."). Entries that cannot be read are skipped.
std::expected<std::vector<DirEntry>, OsError> list_dir(std::string_view dir);

std::expected<std::string, OsError> read_file(std::string_view path);
// Reads the file from byte `offset` (its start by default) to its end, handing it to `sink` in
// pieces of at most `chunk` bytes (at least 1). Opened with read, write and delete sharing (CreateFileW with FILE_SHARE_READ |
// FILE_SHARE_WRITE | FILE_SHARE_DELETE), so that while it reads, others may still write, rename
// or delete the file; stand-in: open(O_RDONLY), which never blocks others.
std::expected<void, OsError> read_file_chunks(std::string_view path, size_t chunk,
                                              const std::function<void(std::string_view)>& sink,
                                              uint64_t offset = 0);
// Creates or truncates.
std::expected<void, OsError> write_file(std::string_view path, std::string_view bytes);
// Appends `bytes` at the end (the file is created when missing), in one write where the OS allows
// (O_APPEND / FILE_APPEND_DATA), so that lines appended by several threads do not interleave.
std::expected<void, OsError> append_file(std::string_view path, std::string_view bytes);

// Which step of replace_file failed.
enum class ReplaceStep : uint8_t { Write, Rename };
struct ReplaceError {
    ReplaceStep step = ReplaceStep::Write;
    OsError error;
};
// Gives `path` the content `bytes` so that `path` is at every moment the old file or the whole new
// one: the bytes go to `tmp_path` (created or truncated; in the same directory as `path`), are
// flushed to the disk (FlushFileBuffers / fsync) and `tmp_path` is renamed onto `path`
// (MoveFileExW with MOVEFILE_REPLACE_EXISTING / rename). On failure `tmp_path` is removed and
// `path` is as it was.
std::expected<void, ReplaceError> replace_file(std::string_view path, std::string_view tmp_path,
                                               std::string_view bytes);
// Copies, overwriting the target.
std::expected<void, OsError> copy_file(std::string_view from, std::string_view to);
// Renames `from` onto `to`, replacing `to` if it exists.
std::expected<void, OsError> rename_replace(std::string_view from, std::string_view to);
// Makes `new_path` a hard link to `existing` (CreateHardLinkW / link).
std::expected<void, OsError> create_hard_link(std::string_view existing, std::string_view new_path);
std::expected<void, OsError> remove_file(std::string_view path);
// Removes a directory tree (or a file). A missing path is success.
std::expected<void, OsError> remove_all(std::string_view path);
// Creates the directory and its missing parents. An existing directory is success.
std::expected<void, OsError> create_dirs(std::string_view path);
// Number of names the file has (hard links); 0 when unknown.
uint64_t hard_link_count(std::string_view path);
// Whether users other than the owner and group may read the file (the POSIX mode bit S_IROTH,
// links followed); nullopt when unknown: on Windows, whose access lists say more than one bit
// can, and when the file cannot be examined.
std::optional<bool> readable_by_others(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Exclusive file locks

// An exclusive lock on one file, held until the object is destroyed or the process ends (the OS
// drops it with the process, so a crash never leaves it held). Child processes never inherit it.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& o) noexcept;
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool valid() const { return h_ != -1; }
    // Replaces the file's content by `text`; the lock stays.
    std::expected<void, OsError> write(std::string_view text);

    // Implementation detail: the OS handle (HANDLE or fd) as an integer.
    explicit FileLock(intptr_t h) : h_(h) {}

private:
    intptr_t h_ = -1;
};

// Opens `path`, creating it when missing (an existing file's content is kept), and locks it
// without waiting; nullopt when another holder has it (another process, or another FileLock of
// this one). Windows: CreateFileW (OPEN_ALWAYS, read/write/delete sharing) and LockFileEx
// (LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY) on one byte far past the end, so that the
// content stays readable to others; stand-in: open(O_CLOEXEC) and flock(LOCK_EX | LOCK_NB).
std::expected<std::optional<FileLock>, OsError> try_lock_file(std::string_view path);

// ---------------------------------------------------------------------------------------------
// SHA-256 (CNG on Windows, libcrypto in the stand-in; sha256() is portable, sha256.cpp)

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t n);
    // Ends the digest; the object must not be used afterwards.
    std::array<uint8_t, 32> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
std::array<uint8_t, 32> sha256(const void* data, size_t n);

// ---------------------------------------------------------------------------------------------
// Named pipes
//
// A pipe path has the Windows form \\.\pipe\<name>. In the stand-in it maps to the Unix-domain
// socket <dir>/<name>, <dir> being VARDLEN_PIPE_DIR (default /tmp).

class Pipe {
public:
    Pipe() = default;
    ~Pipe();
    Pipe(Pipe&& o) noexcept;
    Pipe& operator=(Pipe&& o) noexcept;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool valid() const;
    void close();

    // Implementation detail: the OS handle (HANDLE or fd) as an integer.
    explicit Pipe(intptr_t h) : h_(h) {}
    intptr_t native() const { return h_; }
    // Windows: the event its overlapped reads and writes wait on, made at the first one and
    // kept until close() (under Wine every event made and closed is two server round trips).
    intptr_t io_event();

private:
    intptr_t h_ = -1;
    intptr_t ev_ = 0;
};

// Whether `path` can name a pipe here. Windows: always. Stand-in: the path is refused as every
// pipe call below refuses it (not of the \\.\pipe\<name> form, a name leaving <dir>), and the
// socket path must fit a Unix-domain socket address (107 bytes), else ENAMETOOLONG with a message
// that names VARDLEN_PIPE_DIR.
std::expected<void, OsError> check_pipe_path(std::string_view path);
// WaitNamedPipeW: true when an instance of the pipe is free within `timeout_ms`. Fails at once
// when no pipe of that name exists. Stand-in: true when the socket file exists.
bool wait_named_pipe(std::string_view path, uint32_t timeout_ms);
// CreateFileW(GENERIC_READ|GENERIC_WRITE, share 0, OPEN_EXISTING). Stand-in: connect().
std::expected<Pipe, OsError> open_pipe(std::string_view path);
// Writes the whole buffer, waiting at most `timeout_ms` in all (0 = no limit). One WriteFile call
// on Windows. On expiry: OsError{timeout_error_code(), "... timed out ..."}.
std::expected<void, OsError> pipe_write(Pipe& p, const void* data, size_t n, uint32_t timeout_ms);
// Reads up to `n` bytes (at least 1), waiting at most `timeout_ms` (0 = no limit). The peer
// closing the pipe is an error (ERROR_BROKEN_PIPE 109 / EPIPE).
std::expected<size_t, OsError> pipe_read(Pipe& p, void* data, size_t n, uint32_t timeout_ms);
// Whether a pipe_read would return at once: data waits, or the pipe is closed or broken (the
// read then says so). Never waits. PeekNamedPipe; stand-in: poll() with no wait.
bool pipe_readable(Pipe& p);

// ---------------------------------------------------------------------------------------------
// Sockets

// Waits at most `timeout` for a connected socket (its native handle) to become readable: data,
// the peer's end of stream or an error waits; a read then says which. False when the time
// passed first, or the wait itself failed. poll(); Windows: WSAPoll.
bool wait_socket_readable(uintptr_t socket, std::chrono::milliseconds timeout);

// The serving end of a named pipe (the simulator and in-test servers use it).
class PipeServer {
public:
    // Out of line: the destructor of the incomplete Impl must not be instantiated by callers.
    PipeServer();
    ~PipeServer();
    PipeServer(PipeServer&& o) noexcept;
    PipeServer& operator=(PipeServer&& o) noexcept;
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Starts serving `path`; clients can connect as soon as this returns.
    static std::expected<PipeServer, OsError> create(std::string_view path);
    // Blocks until a client connects; fails after shutdown().
    std::expected<Pipe, OsError> accept();
    // Unblocks accept() (from any thread) and removes the pipe name.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Processes

// When a process was created, as a count that only orders creations on this machine: FILETIME
// units from GetProcessTimes on Windows, clock ticks since boot (/proc/<pid>/stat field 22) in the
// stand-in. Two processes created within one tick have equal times.
using ProcessTime = uint64_t;

struct ProcessEntry {
    uint32_t pid = 0;
    // The id of the process that created this one, as recorded at its creation. It can be stale:
    // the parent may have ended and its id may now name a later process.
    uint32_t parent_pid = 0;
    std::string exe_name;  // the executable's file name as the snapshot lists it
    std::optional<ProcessTime> created;  // nullopt when it could not be read
};
// CreateToolhelp32Snapshot, then OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) + GetProcessTimes
// for each entry's creation time (left out when the process cannot be opened, or was created after
// the snapshot: its id was reused meanwhile). Stand-in: /proc (exe_name = file name of
// /proc/<pid>/exe; parent and start time from one read of /proc/<pid>/stat).
std::expected<std::vector<ProcessEntry>, OsError> process_snapshot();
// QueryFullProcessImageNameW (flags 0); stand-in: readlink /proc/<pid>/exe.
std::optional<std::string> process_image_path(uint32_t pid);

struct SpawnOptions {
    enum class Window {
        Inherit,   // ordinary child (console tools, tests)
        Hidden,    // STARTF_USESHOWWINDOW + SW_HIDE
        Shown,     // no show-state override
        NoWindow,  // CREATE_NO_WINDOW
    };
    Window window = Window::Inherit;
    // CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS; stand-in: own session/process group, not a
    // child that needs reaping by the caller.
    bool detached = false;
    // Variables to set (value) or remove (nullopt) on top of the inherited environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Standard streams: nullopt inherits; "" discards; otherwise a file path (truncated).
    std::optional<std::string> stdin_path, stdout_path, stderr_path;
    std::optional<std::string> cwd;
};

class Process {
public:
    Process();  // out of line, as PipeServer()
    ~Process();  // closes the handle; never stops the process
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool valid() const;
    uint32_t pid() const;
    // Waits for the end; nullopt when still running after `timeout` (nullopt timeout: no limit).
    // Returns the exit code (stand-in: 128+signal for a signalled process). A wait that fails
    // reads as still running on Windows and as ended (-1) in the stand-in; use wait_checked to
    // tell a failure apart.
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout);
    // As wait, but a failed wait is an error (WaitForSingleObject's WAIT_FAILED, an invalid
    // handle; stand-in: a pidfd that cannot be polled, an invalid Process): ended: the exit code;
    // still running after `timeout`: nullopt.
    std::expected<std::optional<int>, OsError> wait_checked(
        std::optional<std::chrono::milliseconds> timeout);
    // The process's creation time on the snapshot's scale (GetProcessTimes on the handle, also
    // after the end). Stand-in: read from /proc when the process was started or opened, while
    // the pidfd showed it still there; nullopt when it could not be read then.
    std::optional<ProcessTime> creation_time() const;
    // The full image path (QueryFullProcessImageNameW on the handle); nullopt once the process
    // has ended or when it cannot be read. Stand-in: /proc/<pid>/exe, trusted only when the
    // pidfd shows the process still running after the read (the id was still its own).
    std::optional<std::string> image_path() const;
    // TerminateProcess(handle, code); stand-in: SIGKILL to the process.
    void terminate(uint32_t code);
    void close();

    struct Impl;
    explicit Process(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Starts `exe`. `command_line` is the full Windows command line (used on Windows); `args` are
// the arguments after the program name (used in the stand-in).
std::expected<Process, OsError> spawn_process(std::string_view exe, std::string_view command_line,
                                              const std::vector<std::string>& args,
                                              const SpawnOptions& opts);
// OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION).
std::expected<Process, OsError> open_process(uint32_t pid);
// Ends a process by id (TerminateProcess / SIGKILL); false when it could not be done.
bool terminate_pid(uint32_t pid, uint32_t code);
// Ends every process of the process group that `leader` leads (SIGKILL to the group whose id is
// the leader's; the stand-in's detached children lead their own group). A group id is a bare
// id, so it is signalled only while it provably names the leader's group: the leader still runs
// or is an unreaped zombie, or no process holds its id any more (the kernel keeps a group's id
// from being reused while the group has members). False when nothing was signalled; always
// false on Windows, which has no such groups to kill.
bool terminate_process_group(const Process& leader);
// The id of this process.
uint32_t current_pid();
// Full path of this process's executable.
std::string current_exe_path();

// Hides every visible top-level window of process `pid` (EnumWindows + ShowWindow(SW_HIDE)) and
// returns how many were hidden. Stand-in: 0 (there are no windows).
size_t hide_visible_windows_of(uint32_t pid);
// Whether windows exist on this target (false in the stand-in).
bool has_windows();
// Creates a visible top-level window owned by this process (simulator misbehaviour). Returns
// false when impossible (the stand-in, or no display driver).
bool show_test_window(std::string_view title);
// Number of visible top-level windows owned by `pid` (tests).
size_t count_visible_windows_of(uint32_t pid);

// ---------------------------------------------------------------------------------------------
// Reload signal

// Has `handler` run on a thread of its own each time the process gets SIGHUP (the signal only
// wakes that thread; signals arriving while it runs are merged into one more run). Call once.
// False where there is no such signal (Windows) or the thread cannot be had.
bool on_hangup(std::function<void()> handler);

}  // namespace vg::platform
