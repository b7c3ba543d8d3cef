#include <windows.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace vg::platform {

using win32::Handle;
using win32::invalid_name_error;
using win32::narrow;
using win32::os_error;
using win32::wide_path;

namespace {

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

// FILETIME counts 100 ns ticks since 1601-01-01 UTC.
int64_t filetime_to_unix_ns(FILETIME ft) {
    constexpr int64_t kEpochDiffTicks = 116444736000000000LL;  // 1601 -> 1970
    const uint64_t raw = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const int64_t ticks = static_cast<int64_t>(raw & 0x7FFFFFFFFFFFFFFFULL) - kEpochDiffTicks;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 100;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 100;
    if (ticks > kMax) return std::numeric_limits<int64_t>::max();
    if (ticks < kMin) return std::numeric_limits<int64_t>::min();
    return ticks * 100;
}

// Opens a file or directory for reading its attributes only; links are followed.
Handle open_for_attributes(const std::wstring& path) {
    return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::wstring child_path(const std::wstring& dir, const wchar_t* name) {
    std::wstring p = dir;
    if (!p.empty() && !is_sep(p.back())) p += L'\\';
    p += name;
    return p;
}

bool is_dot_or_dotdot(const wchar_t* n) {
    return (n[0] == L'.' && n[1] == L'\0') || (n[0] == L'.' && n[1] == L'.' && n[2] == L'\0');
}

// Deletes `path` and, for a real directory, everything below it. Reparse points (junctions,
// directory links) are removed themselves, never followed. Keeps going after a failure so that
// as much as possible goes; returns the first error.
DWORD remove_tree(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        return (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? ERROR_SUCCESS : err;
    }
    if (attrs & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return DeleteFileW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
    }
    DWORD first_err = ERROR_SUCCESS;
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW(child_path(path, L"*").c_str(), &fd);
        if (find == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            if (err != ERROR_FILE_NOT_FOUND) first_err = err;
        } else {
            do {
                if (is_dot_or_dotdot(fd.cFileName)) continue;
                DWORD err = remove_tree(child_path(path, fd.cFileName));
                if (err != ERROR_SUCCESS && first_err == ERROR_SUCCESS) first_err = err;
            } while (FindNextFileW(find, &fd));
            FindClose(find);
        }
    }
    if (!RemoveDirectoryW(path.c_str()) && first_err == ERROR_SUCCESS) first_err = GetLastError();
    return first_err;
}

DWORD make_dirs(const std::wstring& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return ERROR_SUCCESS;
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
        DWORD attrs = GetFileAttributesW(path.c_str());
        return (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
                   ? ERROR_SUCCESS
                   : ERROR_ALREADY_EXISTS;
    }
    if (err != ERROR_PATH_NOT_FOUND) return err;
    // Create the parent first. The parent is what precedes the last run of separators; a root
    // ("C:\", "\\server\share") has none that CreateDirectoryW could make, so stop there.
    size_t end = path.size();
    while (end > 0 && is_sep(path[end - 1])) --end;
    while (end > 0 && !is_sep(path[end - 1])) --end;
    while (end > 0 && is_sep(path[end - 1])) --end;
    if (end == 0 || (end == 2 && path[1] == L':')) return err;
    std::wstring parent = path.substr(0, end);
    if (parent == path) return err;
    DWORD perr = make_dirs(parent);
    if (perr != ERROR_SUCCESS) return perr;
    if (CreateDirectoryW(path.c_str(), nullptr)) return ERROR_SUCCESS;
    err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
        DWORD attrs = GetFileAttributesW(path.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            return ERROR_SUCCESS;
        }
    }
    return err;
}

}  // namespace

char path_separator() { return '\\'; }

std::expected<std::string, OsError> full_path(std::string_view path) {
    auto w = wide_path(path);
    if (!w || w->empty()) return std::unexpected(invalid_name_error());
    std::wstring out(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetFullPathNameW(w->c_str(), static_cast<DWORD>(out.size()), out.data(),
                                         nullptr);
        if (n == 0) return std::unexpected(os_error(GetLastError()));
        if (n < out.size()) {  // n excludes the terminating NUL
            out.resize(n);
            break;
        }
        out.resize(n);  // too small: n is the size needed, NUL included
    }
    // A drive root keeps its separator, and so does a path of separators only.
    while (out.size() > 1 && is_sep(out.back()) && out[out.size() - 2] != L':' &&
           out.find_first_not_of(L"\\/") < out.size() - 1) {
        out.pop_back();
    }
    return narrow(out);
}

std::filesystem::path to_fs_path(std::string_view utf8) {
    return std::filesystem::path(win32::widen(utf8));
}

std::string from_fs_path(const std::filesystem::path& p) { return narrow(p.native()); }

std::expected<FileMeta, OsError> file_meta(std::string_view path) {
    auto w = wide_path(path);
    if (!w) return std::unexpected(invalid_name_error());
    Handle h = open_for_attributes(*w);
    if (!h.valid()) {
        const DWORD open_err = GetLastError();
        // Files that refuse even an attributes-only open (in use by the system) still have
        // metadata in their directory entry. A link that cannot be followed stays an error.
        WIN32_FILE_ATTRIBUTE_DATA ad;
        if (open_err != ERROR_FILE_NOT_FOUND && open_err != ERROR_PATH_NOT_FOUND &&
            GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &ad) &&
            !(ad.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            FileMeta m;
            m.is_dir = (ad.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            m.is_file = !m.is_dir;
            m.size =
                m.is_dir ? 0 : (static_cast<uint64_t>(ad.nFileSizeHigh) << 32) | ad.nFileSizeLow;
            m.mtime_ns = filetime_to_unix_ns(ad.ftLastWriteTime);
            return m;
        }
        return std::unexpected(os_error(open_err));
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return std::unexpected(last_os_error());
    FileMeta m;
    m.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    m.is_file = !m.is_dir;
    m.size = m.is_dir ? 0 : (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    m.mtime_ns = filetime_to_unix_ns(info.ftLastWriteTime);
    m.has_id = true;
    m.volume = info.dwVolumeSerialNumber;
    m.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return m;
}

std::expected<std::vector<DirEntry>, OsError> list_dir(std::string_view dir) {
    auto w = wide_path(dir);
    if (!w) return std::unexpected(invalid_name_error());
    std::vector<DirEntry> out;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(child_path(*w, L"*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return out;  // a root with no entries at all
        return std::unexpected(os_error(err));
    }
    do {
        if (is_dot_or_dotdot(fd.cFileName)) continue;
        std::wstring_view name(fd.cFileName);
        DirEntry e;
        e.name = narrow(name);
        e.name_valid = win32::is_valid_utf16(name);
        e.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        e.is_link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                    IsReparseTagNameSurrogate(fd.dwReserved0);
        out.push_back(std::move(e));
    } while (FindNextFileW(find, &fd));
    DWORD err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return std::unexpected(os_error(err));
    return out;
}

std::expected<std::string, OsError> read_file(std::string_view path) {
    auto w = wide_path(path);
    if (!w) return std::unexpected(invalid_name_error());
    Handle h(CreateFileW(w->c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::unexpected(last_os_error());
    std::string out;
    LARGE_INTEGER size;
    if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 31)) {
        out.reserve(static_cast<size_t>(size.QuadPart));
    }
    // Read until end of file rather than trusting the size: the file may grow or shrink meanwhile.
    char buf[65536];
    while (true) {
        DWORD got = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) {
            return std::unexpected(last_os_error());
        }
        if (got == 0) break;
        out.append(buf, got);
    }
    return out;
}

std::expected<void, OsError> read_file_chunks(std::string_view path, size_t chunk,
                                              const std::function<void(std::string_view)>& sink,
                                              uint64_t offset) {
    auto w = wide_path(path);
    if (!w) return std::unexpected(invalid_name_error());
    Handle h(CreateFileW(w->c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::unexpected(last_os_error());
    if (offset > 0) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        if (!SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN)) {
            return std::unexpected(last_os_error());
        }
    }
    const DWORD size = chunk == 0 ? 1 : chunk > (1u << 30) ? (1u << 30) : static_cast<DWORD>(chunk);
    std::string buf(size, '\0');
    while (true) {
        DWORD got = 0;
        if (!ReadFile(h.get(), buf.data(), size, &got, nullptr)) {
            return std::unexpected(last_os_error());
        }
        if (got == 0) return {};
        sink(std::string_view(buf.data(), got));
    }
}

namespace {

// WriteFile until every byte is written, in pieces a DWORD can count.
std::expected<void, OsError> write_all(HANDLE h, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
        DWORD done = 0;
        if (!WriteFile(h, p, chunk, &done, nullptr)) return std::unexpected(last_os_error());
        if (done == 0) return std::unexpected(os_error(ERROR_WRITE_FAULT));
        p += done;
        left -= done;
    }
    return {};
}

std::expected<void, OsError> write_whole_file(std::string_view path, std::string_view bytes,
                                              bool flush) {
    auto w = wide_path(path);
    if (!w) return std::unexpected(invalid_name_error());
    Handle h(CreateFileW(w->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::unexpected(last_os_error());
    if (auto written = write_all(h.get(), bytes); !written) return written;
    if (flush && !FlushFileBuffers(h.get())) return std::unexpected(last_os_error());
    // CloseHandle can report a delayed write error; do not call that success.
    if (!CloseHandle(h.release())) return std::unexpected(last_os_error());
    return {};
}

}  // namespace

std::expected<void, OsError> write_file(std::string_view path, std::string_view bytes) {
    return write_whole_file(path, bytes, false);
}

std::expected<void, OsError> append_file(std::string_view path, std::string_view bytes) {
    auto w = wide_path(path);
    if (!w) return std::unexpected(invalid_name_error());
    Handle h(CreateFileW(w->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::unexpected(last_os_error());
    if (auto written = write_all(h.get(), bytes); !written) return written;
    if (!CloseHandle(h.release())) return std::unexpected(last_os_error());
    return {};
}

std::expected<void, ReplaceError> replace_file(std::string_view path, std::string_view tmp_path,
                                               std::string_view bytes) {
    if (auto w = write_whole_file(tmp_path, bytes, true); !w) {
        (void)remove_file(tmp_path);
        return std::unexpected(ReplaceError{ReplaceStep::Write, w.error()});
    }
    if (auto r = rename_replace(tmp_path, path); !r) {
        (void)remove_file(tmp_path);
        return std::unexpected(ReplaceError{ReplaceStep::Rename, r.error()});
    }
    return {};
}

std::expected<void, OsError> copy_file(std::string_view from, std::string_view to) {
    auto wf = wide_path(from);
    auto wt = wide_path(to);
    if (!wf || !wt) return std::unexpected(invalid_name_error());
    if (!CopyFileW(wf->c_str(), wt->c_str(), FALSE)) return std::unexpected(last_os_error());
    return {};
}

std::expected<void, OsError> rename_replace(std::string_view from, std::string_view to) {
    auto wf = wide_path(from);
    auto wt = wide_path(to);
    if (!wf || !wt) return std::unexpected(invalid_name_error());
    if (!MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return std::unexpected(last_os_error());
    }
    return {};
}

std::expected<void, OsError> create_hard_link(std::string_view existing,
                                              std::string_view new_path) {
    auto we = wide_path(existing);
    auto wn = wide_path(new_path);
    if (!we || !wn) return std::unexpected(invalid_name_error());
    if (!CreateHardLinkW(wn->c_str(), we->c_str(), nullptr))
        return std::unexpected(last_os_error());
    return {};
}

std::expected<void, OsError> remove_file(std::string_view path) {
    auto w = wide_path(path);
    if (!w) return std::unexpected(invalid_name_error());
    if (!DeleteFileW(w->c_str())) return std::unexpected(last_os_error());
    return {};
}

std::expected<void, OsError> remove_all(std::string_view path) {
    auto w = wide_path(path);
    if (!w) return std::unexpected(invalid_name_error());
    if (w->empty()) return std::unexpected(os_error(ERROR_PATH_NOT_FOUND));
    DWORD err = remove_tree(*w);
    if (err != ERROR_SUCCESS) return std::unexpected(os_error(err));
    return {};
}

std::expected<void, OsError> create_dirs(std::string_view path) {
    auto w = wide_path(path);
    if (!w) return std::unexpected(invalid_name_error());
    if (w->empty()) return std::unexpected(os_error(ERROR_PATH_NOT_FOUND));
    DWORD err = make_dirs(*w);
    if (err != ERROR_SUCCESS) return std::unexpected(os_error(err));
    return {};
}

uint64_t hard_link_count(std::string_view path) {
    auto w = wide_path(path);
    if (!w) return 0;
    Handle h = open_for_attributes(*w);
    if (!h.valid()) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return 0;
    return info.nNumberOfLinks;
}

std::optional<bool> readable_by_others(std::string_view) { return std::nullopt; }

}  // namespace vg::platform
