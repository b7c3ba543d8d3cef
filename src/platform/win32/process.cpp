#include <windows.h>
// tlhelp32.h needs the types of windows.h.
#include <tlhelp32.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace vg::platform {

using win32::Handle;
using win32::narrow;
using win32::os_error;
using win32::wide_path;
using win32::widen;

static_assert(sizeof(PROCESSENTRY32W) == 568, "wide process entry layout");
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW layout");

struct Process::Impl {
    Handle handle;
    uint32_t pid = 0;
};

Process::Process() = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;
Process::Process(Process&& o) noexcept = default;
Process& Process::operator=(Process&& o) noexcept = default;

bool Process::valid() const { return impl_ && impl_->handle.valid(); }

uint32_t Process::pid() const { return impl_ ? impl_->pid : 0; }

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> timeout) {
    return wait_checked(timeout).value_or(std::nullopt);
}

std::expected<std::optional<int>, OsError> Process::wait_checked(
    std::optional<std::chrono::milliseconds> timeout) {
    if (!valid()) return std::unexpected(os_error(ERROR_INVALID_HANDLE));
    DWORD ms = INFINITE;
    if (timeout) {
        auto t = timeout->count();
        ms = t <= 0                                  ? 0
             : t >= static_cast<long long>(INFINITE) ? INFINITE - 1
                                                     : static_cast<DWORD>(t);
    }
    switch (WaitForSingleObject(impl_->handle.get(), ms)) {
        case WAIT_OBJECT_0:
            break;
        case WAIT_TIMEOUT:
            return std::nullopt;
        default:
            return std::unexpected(last_os_error());
    }
    DWORD code = 0;
    // The process has ended; say so even when its code cannot be read.
    if (!GetExitCodeProcess(impl_->handle.get(), &code)) return -1;
    return static_cast<int>(code);
}

namespace {

std::optional<ProcessTime> creation_time_of(HANDLE h) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<ProcessTime>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::optional<std::string> image_path_of(HANDLE h) {
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(h, 0, buf.data(), &size)) return std::nullopt;
    buf.resize(size);
    return narrow(buf);
}

}  // namespace

std::optional<ProcessTime> Process::creation_time() const {
    if (!valid()) return std::nullopt;
    return creation_time_of(impl_->handle.get());
}

std::optional<std::string> Process::image_path() const {
    if (!valid() || WaitForSingleObject(impl_->handle.get(), 0) != WAIT_TIMEOUT) {
        return std::nullopt;
    }
    return image_path_of(impl_->handle.get());
}

void Process::terminate(uint32_t code) {
    if (valid()) TerminateProcess(impl_->handle.get(), code);
}

void Process::close() { impl_.reset(); }

// ---------------------------------------------------------------------------------------------

std::expected<std::vector<ProcessEntry>, OsError> process_snapshot() {
    Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return std::unexpected(last_os_error());
    // Every listed process existed when the snapshot was taken. A creation time read later that
    // is later than this belongs to a process that took a listed id after the snapshot. The
    // precise clock never reads earlier than the coarse one creation times are taken from.
    FILETIME taken_ft;
    GetSystemTimePreciseAsFileTime(&taken_ft);
    const ProcessTime taken =
        (static_cast<ProcessTime>(taken_ft.dwHighDateTime) << 32) | taken_ft.dwLowDateTime;
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof(e);
    if (!Process32FirstW(snap.get(), &e)) {
        DWORD err = GetLastError();
        if (err == ERROR_NO_MORE_FILES) return out;
        return std::unexpected(os_error(err));
    }
    do {
        const size_t len = std::find(std::begin(e.szExeFile), std::end(e.szExeFile), L'\0') -
                           std::begin(e.szExeFile);
        ProcessEntry pe{e.th32ProcessID, e.th32ParentProcessID,
                        narrow(std::wstring_view(e.szExeFile, len)), std::nullopt};
        if (Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.pid)); h.valid()) {
            if (auto t = creation_time_of(h.get()); t && *t <= taken) pe.created = t;
        }
        out.push_back(std::move(pe));
        e.dwSize = sizeof(e);
    } while (Process32NextW(snap.get(), &e));
    return out;
}

std::optional<std::string> process_image_path(uint32_t pid) {
    Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) return std::nullopt;
    return image_path_of(h.get());
}

namespace {

// Spawns that pass inheritable handles are serialised: CreateProcessW with inheritance on hands
// the child every inheritable handle of this process, including those another thread is about
// to give to its own child.
std::mutex& inherit_mutex() {
    static std::mutex m;
    return m;
}

// The standard stream handle for the child: nullopt inherits ours, "" is the NUL device,
// otherwise the file (opened for reading for stdin, created/truncated for output).
std::expected<Handle, OsError> child_stream(const std::optional<std::string>& target, DWORD std_id,
                                            bool input) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    if (!target) {
        HANDLE ours = GetStdHandle(std_id);
        if (ours == nullptr || ours == INVALID_HANDLE_VALUE) return Handle();
        HANDLE dup = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &dup, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            return Handle();  // ours is unusable; the child gets none
        }
        return Handle(dup);
    }
    std::optional<std::wstring> path =
        target->empty() ? std::optional<std::wstring>(L"NUL") : wide_path(*target);
    if (!path) return std::unexpected(win32::invalid_name_error());
    HANDLE h = CreateFileW(path->c_str(), input ? GENERIC_READ : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           input || target->empty() ? OPEN_EXISTING : CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    return Handle(h);
}

bool name_less(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

bool name_equal(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name part of "name=value". Entries that begin with '=' ("=C:=C:\dir") keep the first '='.
std::wstring_view env_name(std::wstring_view entry) {
    size_t eq = entry.find(L'=', 1);
    return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// This process's environment with the overrides applied, as a UTF-16 block sorted by name
// ignoring case (the order Windows keeps).
std::wstring build_env_block(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
    std::vector<std::wstring> entries;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(env);
    }
    for (const auto& [name, value] : overrides) {
        if (name.empty() || name.find('\0') != std::string::npos) continue;
        const std::wstring wname = widen(name);
        std::erase_if(entries,
                      [&](const std::wstring& e) { return name_equal(env_name(e), wname); });
        if (value && value->find('\0') == std::string::npos) {
            entries.push_back(wname + L"=" + widen(*value));
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::wstring& a, const std::wstring& b) {
                         return name_less(env_name(a), env_name(b));
                     });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

}  // namespace

std::expected<Process, OsError> spawn_process(std::string_view exe, std::string_view command_line,
                                              const std::vector<std::string>& /*args*/,
                                              const SpawnOptions& opts) {
    auto wexe = wide_path(exe);
    if (!wexe || command_line.find('\0') != std::string_view::npos) {
        return std::unexpected(win32::invalid_name_error());
    }
    std::wstring cmd = widen(command_line);
    cmd.push_back(L'\0');  // CreateProcessW may write into the command line

    std::optional<std::wstring> cwd;
    if (opts.cwd) {
        cwd = wide_path(*opts.cwd);
        if (!cwd) return std::unexpected(win32::invalid_name_error());
    }

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    DWORD flags = 0;
    if (opts.detached) flags |= CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
    switch (opts.window) {
        case SpawnOptions::Window::Hidden:
            si.dwFlags |= STARTF_USESHOWWINDOW;
            si.wShowWindow = SW_HIDE;
            break;
        case SpawnOptions::Window::NoWindow:
            flags |= CREATE_NO_WINDOW;
            break;
        case SpawnOptions::Window::Inherit:
        case SpawnOptions::Window::Shown:
            break;
    }

    std::wstring env_block;
    if (!opts.env.empty()) {
        env_block = build_env_block(opts.env);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }

    const bool redirect = opts.stdin_path || opts.stdout_path || opts.stderr_path;
    std::unique_lock<std::mutex> inherit_lock;
    Handle in, out, err;
    if (redirect) {
        inherit_lock = std::unique_lock<std::mutex>(inherit_mutex());
        auto i = child_stream(opts.stdin_path, STD_INPUT_HANDLE, true);
        if (!i) return std::unexpected(i.error());
        auto o = child_stream(opts.stdout_path, STD_OUTPUT_HANDLE, false);
        if (!o) return std::unexpected(o.error());
        // One file for both output streams must be one open file: two handles would each write
        // from offset 0 over the other's output.
        const bool same_file = opts.stdout_path && opts.stderr_path && !opts.stderr_path->empty() &&
                               *opts.stdout_path == *opts.stderr_path;
        std::expected<Handle, OsError> e;
        if (same_file) {
            HANDLE dup = nullptr;
            if (!DuplicateHandle(GetCurrentProcess(), o->get(), GetCurrentProcess(), &dup, 0, TRUE,
                                 DUPLICATE_SAME_ACCESS)) {
                return std::unexpected(last_os_error());
            }
            e = Handle(dup);
        } else {
            e = child_stream(opts.stderr_path, STD_ERROR_HANDLE, false);
        }
        if (!e) return std::unexpected(e.error());
        in = std::move(*i);
        out = std::move(*o);
        err = std::move(*e);
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = in.get();
        si.hStdOutput = out.get();
        si.hStdError = err.get();
    }

    // A redirected child inherits its three streams and nothing else: not the service's
    // sockets (Winsock makes them inheritable), which a terminal would otherwise hold.
    STARTUPINFOEXW six{};
    six.StartupInfo = si;
    six.StartupInfo.cb = sizeof(six);
    std::vector<HANDLE> handles;
    std::vector<char> attribute_storage;
    if (redirect) {
        for (HANDLE h : {in.get(), out.get(), err.get()}) {
            if (h != nullptr && h != INVALID_HANDLE_VALUE &&
                std::find(handles.begin(), handles.end(), h) == handles.end()) {
                handles.push_back(h);
            }
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attribute_storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
        if (!handles.empty() && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                          handles.data(), handles.size() * sizeof(HANDLE), nullptr,
                                          nullptr)) {
                six.lpAttributeList = list;
            } else {
                DeleteProcThreadAttributeList(list);
            }
        }
    }
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(
        wexe->c_str(), cmd.data(), nullptr, nullptr, redirect ? TRUE : FALSE,
        flags | (six.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0),
        env_block.empty() ? nullptr : env_block.data(), cwd ? cwd->c_str() : nullptr,
        six.lpAttributeList ? &six.StartupInfo : &si, &pi);
    if (six.lpAttributeList) DeleteProcThreadAttributeList(six.lpAttributeList);
    if (!ok) return std::unexpected(last_os_error());
    CloseHandle(pi.hThread);
    auto impl = std::make_unique<Process::Impl>();
    impl->handle.reset(pi.hProcess);
    impl->pid = pi.dwProcessId;
    return Process(std::move(impl));
}

std::expected<Process, OsError> open_process(uint32_t pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                           FALSE, pid);
    if (h == nullptr) return std::unexpected(last_os_error());
    auto impl = std::make_unique<Process::Impl>();
    impl->handle.reset(h);
    impl->pid = pid;
    return Process(std::move(impl));
}

bool terminate_pid(uint32_t pid, uint32_t code) {
    if (pid == 0) return false;
    Handle h(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (!h.valid()) return false;
    return TerminateProcess(h.get(), code) != 0;
}

// Windows has no process groups that can be ended as one; trees are ended process by process.
bool terminate_process_group(const Process& /*leader*/) { return false; }

uint32_t current_pid() { return GetCurrentProcessId(); }

std::string current_exe_path() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

}  // namespace vg::platform
