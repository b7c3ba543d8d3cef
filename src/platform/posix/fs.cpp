// Paths and files in the stand-in. Error codes are errno values.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace vg::platform {

using posix::c_path;
using posix::errno_error;
using posix::fork_lock;

namespace {

OsError fs_error(const std::error_code& ec) {
    // std::filesystem reports OS errors in the generic (errno) category on this platform.
    return OsError{static_cast<uint32_t>(ec.value()), {}};
}

// Closes an fd on scope exit.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the close error (data written to an NFS file can fail here).
    int release_close() {
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

  private:
    int fd_;
};

std::expected<void, OsError> write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error());
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

}  // namespace

char path_separator() { return '/'; }

std::expected<std::string, OsError> full_path(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return std::unexpected(errno_error(EINVAL));
    }
    std::string joined;
    if (path.front() != '/') {
        std::error_code ec;
        const std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (ec) return std::unexpected(fs_error(ec));
        joined = cwd.native() + "/";
    }
    joined.append(path);
    // Resolved as text: ".." takes back the name before it even when that is a symbolic link.
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return std::string("/");
    std::string out;
    for (std::string_view part : parts) {
        out.push_back('/');
        out.append(part);
    }
    return out;
}

std::filesystem::path to_fs_path(std::string_view utf8) {
    // Native paths are bytes here: UTF-8 text is the path's own spelling.
    return std::filesystem::path(std::string(utf8));
}

std::string from_fs_path(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::expected<FileMeta, OsError> file_meta(std::string_view path) {
    std::string cp;
    if (!c_path(path, cp)) return std::unexpected(errno_error(EINVAL));
    struct stat st;
    if (::stat(cp.c_str(), &st) != 0) return std::unexpected(errno_error());
    FileMeta m;
    m.is_file = S_ISREG(st.st_mode);
    m.is_dir = S_ISDIR(st.st_mode);
    m.size = static_cast<uint64_t>(st.st_size);
    m.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    m.has_id = true;
    m.volume = static_cast<uint64_t>(st.st_dev);
    m.index = static_cast<uint64_t>(st.st_ino);
    return m;
}

std::expected<std::vector<DirEntry>, OsError> list_dir(std::string_view dir) {
    std::string cp;
    if (!c_path(dir, cp)) return std::unexpected(errno_error(EINVAL));
    const int dfd = ::open(cp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::unexpected(errno_error());
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
        const int err = errno;
        ::close(dfd);
        return std::unexpected(errno_error(err));
    }
    std::vector<DirEntry> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            const int err = errno;
            if (err != 0) {
                ::closedir(d);
                return std::unexpected(errno_error(err));
            }
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        DirEntry de;
        de.name = utf8_lossy(name);
        de.name_valid = is_valid_utf8(name);
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems leave the type out of the listing.
            struct stat st;
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        de.is_dir = type == DT_DIR;
        de.is_link = type == DT_LNK;
        out.push_back(std::move(de));
    }
    ::closedir(d);
    return out;
}

std::expected<std::string, OsError> read_file(std::string_view path) {
    std::string cp;
    if (!c_path(path, cp)) return std::unexpected(errno_error(EINVAL));
    Fd fd(::open(cp.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno_error());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error(EISDIR));
    std::string out;
    // The size is a hint only: the file may grow or shrink while it is read.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error());
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

namespace {

std::expected<void, OsError> write_whole_file(std::string_view path, std::string_view bytes,
                                              bool flush) {
    std::string cp;
    if (!c_path(path, cp)) return std::unexpected(errno_error(EINVAL));
    std::shared_lock no_fork(fork_lock());
    Fd fd(::open(cp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(errno_error());
    if (auto r = write_all(fd.get(), bytes.data(), bytes.size()); !r) return r;
    if (flush && ::fsync(fd.get()) != 0) return std::unexpected(errno_error());
    if (fd.release_close() != 0) return std::unexpected(errno_error());
    return {};
}

}  // namespace

std::expected<void, OsError> read_file_chunks(std::string_view path, size_t chunk,
                                              const std::function<void(std::string_view)>& sink,
                                              uint64_t offset) {
    std::string cp;
    if (!c_path(path, cp)) return std::unexpected(errno_error(EINVAL));
    Fd fd(::open(cp.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno_error());
    if (offset > 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return std::unexpected(errno_error());
    }
    std::string buf(chunk == 0 ? 1 : chunk, '\0');
    for (;;) {
        const ssize_t r = ::read(fd.get(), buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error());
        }
        if (r == 0) return {};
        sink(std::string_view(buf.data(), static_cast<size_t>(r)));
    }
}

std::expected<void, OsError> write_file(std::string_view path, std::string_view bytes) {
    return write_whole_file(path, bytes, false);
}

std::expected<void, OsError> append_file(std::string_view path, std::string_view bytes) {
    std::string cp;
    if (!c_path(path, cp)) return std::unexpected(errno_error(EINVAL));
    std::shared_lock no_fork(fork_lock());
    Fd fd(::open(cp.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(errno_error());
    if (auto r = write_all(fd.get(), bytes.data(), bytes.size()); !r) return r;
    if (fd.release_close() != 0) return std::unexpected(errno_error());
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
    std::string src, dst;
    if (!c_path(from, src) || !c_path(to, dst)) return std::unexpected(errno_error(EINVAL));
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(errno_error());
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return std::unexpected(errno_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error(EISDIR));
    // Copying a file onto itself (or onto another name of it) would truncate the source first.
    struct stat dst_st;
    if (::stat(dst.c_str(), &dst_st) == 0 && dst_st.st_dev == st.st_dev &&
        dst_st.st_ino == st.st_ino) {
        return std::unexpected(errno_error(EINVAL));
    }
    std::shared_lock no_fork(fork_lock());
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) return std::unexpected(errno_error());
    // In-kernel copy first (no trip through user memory); a file system or kernel that cannot
    // do it for this pair says so before the first byte, and the read/write loop takes over.
    // A first call that copies nothing (some pseudo-files) also hands over to the loop.
    uint64_t in_kernel = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
        if (n > 0) {
            in_kernel += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (in_kernel == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                               errno == EOPNOTSUPP || errno == EBADF || errno == EPERM)) {
            break;
        }
        return std::unexpected(errno_error());
    }
    char buf[65536];
    while (in_kernel == 0) {
        const ssize_t r = ::read(in.get(), buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error());
        }
        if (r == 0) break;
        if (auto w = write_all(out.get(), buf, static_cast<size_t>(r)); !w) return w;
    }
    if (out.release_close() != 0) return std::unexpected(errno_error());
    return {};
}

std::expected<void, OsError> rename_replace(std::string_view from, std::string_view to) {
    std::string src, dst;
    if (!c_path(from, src) || !c_path(to, dst)) return std::unexpected(errno_error(EINVAL));
    if (::rename(src.c_str(), dst.c_str()) != 0) return std::unexpected(errno_error());
    return {};
}

std::expected<void, OsError> create_hard_link(std::string_view existing,
                                              std::string_view new_path) {
    std::string src, dst;
    if (!c_path(existing, src) || !c_path(new_path, dst)) {
        return std::unexpected(errno_error(EINVAL));
    }
    if (::link(src.c_str(), dst.c_str()) != 0) return std::unexpected(errno_error());
    return {};
}

std::expected<void, OsError> remove_file(std::string_view path) {
    std::string cp;
    if (!c_path(path, cp)) return std::unexpected(errno_error(EINVAL));
    if (::unlink(cp.c_str()) != 0) return std::unexpected(errno_error());
    return {};
}

std::expected<void, OsError> remove_all(std::string_view path) {
    std::string cp;
    if (!c_path(path, cp)) return std::unexpected(errno_error(EINVAL));
    std::error_code ec;
    // Does not follow symbolic links: a link inside the tree is removed, not its target.
    std::filesystem::remove_all(std::filesystem::path(cp), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(fs_error(ec));
    return {};
}

std::expected<void, OsError> create_dirs(std::string_view path) {
    std::string cp;
    if (!c_path(path, cp)) return std::unexpected(errno_error(EINVAL));
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(cp), ec);
    if (ec) return std::unexpected(fs_error(ec));
    return {};
}

uint64_t hard_link_count(std::string_view path) {
    std::string cp;
    if (!c_path(path, cp)) return 0;
    struct stat st;
    if (::stat(cp.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_nlink);
}

std::optional<bool> readable_by_others(std::string_view path) {
    std::string cp;
    if (!c_path(path, cp)) return std::nullopt;
    struct stat st;
    if (::stat(cp.c_str(), &st) != 0) return std::nullopt;
    return (st.st_mode & S_IROTH) != 0;
}

}  // namespace vg::platform
