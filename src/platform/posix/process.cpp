// Processes in the stand-in.
//
// Every Process holds a pidfd: it cannot be confused with a later process that reuses the id,
// and it can be polled with a time limit.
//
// Ordinary children are started with posix_spawn and reaped by Process::wait; a Process dropped
// while its child still runs hands the child to a small detached thread that reaps it, so no
// zombie is left behind.
//
// Detached children are started by a double fork: an intermediate child forks the real one and
// exits, so the real one is re-parented to init (or a subreaper) and never needs reaping by the
// caller. The real child calls setsid(): it leads its own session and process group, so the
// group can be signalled as a whole. Its exit status goes to its new parent, so Process::wait
// on a detached (or opened) process reports the end but not the code: it returns -1 then.
//
// A child gets its standard streams and nothing else: every descriptor above the three is closed
// in it, also those a library opened without close-on-exec (Asio's sockets). A terminal holding
// the service's listening socket would keep the port answering after the service died.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

extern char** environ;

namespace vg::platform {

using posix::c_path;
using posix::errno_error;

struct Process::Impl {
    pid_t pid = -1;
    int pidfd = -1;
    // Read while the id was provably this process's (see creation_time).
    std::optional<ProcessTime> created;
    // Our own child (posix_spawn): waitpid gives the exit code and reaps it.
    bool own_child = false;
    bool reaped = false;
    std::optional<int> exit_code;

    ~Impl() {
        if (pidfd >= 0) ::close(pidfd);
        if (own_child && !reaped) {
            // The child may run for a long time yet; reap it whenever it ends.
            const pid_t p = pid;
            try {
                std::thread([p] {
                    int status;
                    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
                    }
                }).detach();
            } catch (...) {
                // No thread: the child stays a zombie until this process ends. Nothing else
                // can be done without blocking here.
            }
        }
    }
};

namespace {

int code_from_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool pid_in_range(uint32_t pid) { return pid > 0 && pid <= static_cast<uint32_t>(INT_MAX); }

std::string read_link(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// The fields of /proc/<pid>/stat the service uses.
struct StatFields {
    uint32_t parent_pid = 0;
    ProcessTime start_ticks = 0;
};

// "pid (comm) state ppid pgrp ... starttime ...": comm may hold spaces and parentheses, so the
// fields after it are counted from the last ')'. starttime is field 22, the 20th after comm.
std::optional<StatFields> read_stat(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    const char* close_paren = std::strrchr(buf, ')');
    if (close_paren == nullptr) return std::nullopt;
    char state = 0;
    unsigned long ppid = 0;
    unsigned long long start = 0;
    if (std::sscanf(close_paren + 1, " %c %lu %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                                     "%*s %*s %*s %*s %llu",
                    &state, &ppid, &start) != 3) {
        return std::nullopt;
    }
    return StatFields{static_cast<uint32_t>(ppid), static_cast<ProcessTime>(start)};
}

// True while the process behind `pidfd` has not ended (the pidfd is not readable yet).
bool pidfd_running(int pidfd) {
    pollfd pfd{pidfd, POLLIN, 0};
    int r;
    while ((r = ::poll(&pfd, 1, 0)) < 0 && errno == EINTR) {
    }
    return r == 0;
}

// The path a process was started from. Once that file has been replaced or removed (an upgrade
// relinks a running session's executable), the kernel adds " (deleted)" to the link; the path is
// still the one that names the process's session, so the mark is dropped.
std::string image_link(const std::string& proc_dir) {
    std::string path = read_link(proc_dir + "/exe");
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

// Owned fds for the child's standard streams, opened by the parent so that errors come back
// as values before anything is started.
struct StdioFds {
    int fd[3] = {-1, -1, -1};
    ~StdioFds() {
        for (int i = 0; i < 3; ++i) {
            if (fd[i] < 0) continue;
            // The same file given for stdout and stderr shares one fd.
            bool shared = false;
            for (int j = 0; j < i; ++j) shared = shared || fd[j] == fd[i];
            if (!shared) ::close(fd[i]);
        }
    }
};

std::expected<void, OsError> open_stdio(const SpawnOptions& opts, StdioFds& out) {
    const std::optional<std::string>* paths[3] = {&opts.stdin_path, &opts.stdout_path,
                                                  &opts.stderr_path};
    for (int i = 0; i < 3; ++i) {
        if (!*paths[i]) continue;
        const std::string& p = **paths[i];
        std::string cp;
        if (p.empty()) {
            cp = "/dev/null";
        } else if (!c_path(p, cp)) {
            return std::unexpected(errno_error(EINVAL));
        }
        if (i == 2 && opts.stdout_path && !p.empty() && *opts.stdout_path == p) {
            // Two separate opens with O_TRUNC would write over each other's output.
            out.fd[2] = out.fd[1];
            continue;
        }
        const int flags = i == 0 ? O_RDONLY : (p.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC);
        const int fd = ::open(cp.c_str(), flags | O_CLOEXEC, 0666);
        if (fd < 0) return std::unexpected(errno_error());
        out.fd[i] = fd;
    }
    return {};
}

bool usable_env_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The inherited environment with the overrides applied, as "NAME=value" strings.
std::vector<std::string> build_env(const SpawnOptions& opts) {
    std::vector<std::string> env;
    {
        std::lock_guard lock(posix::env_mutex());
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    }
    for (const auto& [name, value] : opts.env) {
        if (!usable_env_name(name)) continue;
        std::erase_if(env, [&](const std::string& kv) {
            return kv.size() > name.size() && kv[name.size()] == '=' && kv.starts_with(name);
        });
        if (value) env.push_back(name + "=" + value->substr(0, value->find('\0')));
    }
    return env;
}

std::vector<char*> c_array(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Raw system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_kill(int pidfd) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

std::expected<Process, OsError> spawn_child(const std::string& exe, std::vector<char*>& argv,
                                            std::vector<char*>& envp, const StdioFds& stdio,
                                            const std::optional<std::string>& cwd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals and default dispositions, whatever this
    // process has set up (an ignored SIGPIPE, for one).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    for (int i = 0; i < 3; ++i) {
        if (stdio.fd[i] >= 0) posix_spawn_file_actions_adddup2(&fa, stdio.fd[i], i);
    }
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return std::unexpected(errno_error(err));

    auto impl = std::make_unique<Process::Impl>();
    impl->pid = pid;
    impl->own_child = true;
    // The child is not reaped yet, so its id cannot have been reused.
    impl->pidfd = open_pidfd(pid);
    if (auto st = read_stat(pid)) impl->created = st->start_ticks;
    return Process(std::move(impl));
}

// Everything between fork and exec must be async-signal-safe: only system calls on data
// prepared beforehand.
[[noreturn]] void exec_grandchild(const char* exe, char* const* argv, char* const* envp,
                                  const StdioFds& stdio, const char* cwd, int err_fd,
                                  int max_fd) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    int err = 0;
    for (int i = 0; i < 3 && err == 0; ++i) {
        const int fd = stdio.fd[i];
        if (fd < 0) continue;
        if (fd == i) {
            // dup2 onto itself keeps FD_CLOEXEC; clear it so the stream survives exec.
            if (::fcntl(fd, F_SETFD, 0) != 0) err = errno;
        } else if (::dup2(fd, i) < 0) {
            err = errno;
        }
    }
    if (err == 0 && cwd != nullptr && ::chdir(cwd) != 0) err = errno;
    // Everything above the standard streams closes at exec (err_fd must stay open until then).
    if (err == 0 && ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (err == 0) {
        ::execve(exe, argv, envp);
        err = errno;
    }
    [[maybe_unused]] ssize_t w = ::write(err_fd, &err, sizeof err);
    ::_exit(127);
}

ssize_t read_full(int fd, void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd, static_cast<char*>(buf) + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

std::expected<Process, OsError> spawn_detached(const std::string& exe, std::vector<char*>& argv,
                                               std::vector<char*>& envp, const StdioFds& stdio,
                                               const std::optional<std::string>& cwd) {
    // report: intermediate -> parent, {grandchild pid, fork errno}.
    // err: grandchild -> parent, the errno of a failed exec; end of file when exec succeeded.
    // go: parent -> intermediate; closed once the parent holds a pidfd of the grandchild, so
    //     the grandchild's id stays reserved (unreaped) until then.
    int report[2], err[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_error());
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(errno_error(e));
    }
    if (::pipe2(go, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int fd : {report[0], report[1], err[0], err[1]}) ::close(fd);
        return std::unexpected(errno_error(e));
    }
    const char* cwd_c = cwd ? cwd->c_str() : nullptr;
    // For kernels without close_range: the descriptors to mark one by one.
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    const pid_t mid = ::fork();
    if (mid < 0) {
        const int e = errno;
        for (int fd : {report[0], report[1], err[0], err[1], go[0], go[1]}) ::close(fd);
        return std::unexpected(errno_error(e));
    }
    if (mid == 0) {
        // Intermediate child.
        ::close(report[0]);
        ::close(err[0]);
        ::close(go[1]);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(report[1]);
            ::close(go[0]);
            exec_grandchild(exe.c_str(), argv.data(), envp.data(), stdio, cwd_c, err[1], max_fd);
        }
        const int msg[2] = {static_cast<int>(pid), pid < 0 ? errno : 0};
        [[maybe_unused]] ssize_t w = ::write(report[1], msg, sizeof msg);
        ::close(err[1]);
        char c;
        while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }

    ::close(report[1]);
    ::close(err[1]);
    ::close(go[0]);
    int msg[2] = {-1, 0};
    const ssize_t got = read_full(report[0], msg, sizeof msg);
    ::close(report[0]);
    int exec_errno = 0;
    std::optional<OsError> failure;
    if (got != static_cast<ssize_t>(sizeof msg)) {
        failure = errno_error(ECHILD);
    } else if (msg[0] < 0) {
        failure = errno_error(msg[1]);
    } else if (read_full(err[0], &exec_errno, sizeof exec_errno) ==
               static_cast<ssize_t>(sizeof exec_errno)) {
        failure = errno_error(exec_errno);
    }
    ::close(err[0]);
    int pidfd = -1;
    std::optional<ProcessTime> created;
    if (!failure) {
        pidfd = open_pidfd(msg[0]);
        if (pidfd < 0) failure = errno_error();
        // Still unreaped (the intermediate waits for `go`): the id is the grandchild's.
        if (auto st = read_stat(msg[0])) created = st->start_ticks;
    }
    ::close(go[1]);
    int status;
    while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    if (failure) return std::unexpected(*failure);

    auto impl = std::make_unique<Process::Impl>();
    impl->pid = msg[0];
    impl->pidfd = pidfd;
    impl->created = created;
    return Process(std::move(impl));
}

// Waits until the process behind `pidfd` has ended. False when it still runs after `timeout`
// (none: no limit); an error when the pidfd cannot be polled.
std::expected<bool, OsError> wait_pidfd(int pidfd,
                                        std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
        int wait_ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            wait_ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd pfd{pidfd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, wait_ms);
        if (r > 0) {
            if (pfd.revents & POLLNVAL) return std::unexpected(errno_error(EBADF));
            return true;
        }
        if (r == 0) return false;
        if (errno != EINTR) return std::unexpected(errno_error());
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process

Process::Process() = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;
Process::Process(Process&& o) noexcept = default;
Process& Process::operator=(Process&& o) noexcept = default;

bool Process::valid() const { return impl_ != nullptr; }

uint32_t Process::pid() const { return impl_ ? static_cast<uint32_t>(impl_->pid) : 0; }

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (!impl_) return -1;
    // A broken pidfd cannot be waited on: reading it as the end keeps callers from hanging.
    return wait_checked(timeout).value_or(-1);
}

std::expected<std::optional<int>, OsError> Process::wait_checked(
    std::optional<std::chrono::milliseconds> timeout) {
    if (!impl_) return std::unexpected(errno_error(EBADF));
    Impl& p = *impl_;
    if (p.exit_code) return p.exit_code;

    if (p.pidfd >= 0) {
        auto ended = wait_pidfd(p.pidfd, timeout);
        if (!ended) return std::unexpected(ended.error());
        if (!*ended) return std::nullopt;
    } else if (!p.own_child) {
        return -1;
    }
    if (!p.own_child) {
        p.exit_code = -1;  // the code goes to the process's own parent
        return p.exit_code;
    }

    // Our child: reap it. Without a pidfd, waitpid itself does the waiting.
    const int flags = p.pidfd >= 0 || timeout ? WNOHANG : 0;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(p.pid, &status, flags)) < 0 && errno == EINTR) {
    }
    if (r == 0) return std::nullopt;  // still running
    p.reaped = true;
    // ECHILD: someone reaped it already (SIGCHLD ignored); the code is lost.
    p.exit_code = r == p.pid ? code_from_status(status) : -1;
    return p.exit_code;
}

std::optional<ProcessTime> Process::creation_time() const {
    return impl_ ? impl_->created : std::nullopt;
}

std::optional<std::string> Process::image_path() const {
    if (!impl_ || impl_->exit_code) return std::nullopt;
    const std::string path = image_link("/proc/" + std::to_string(impl_->pid));
    if (path.empty()) return std::nullopt;
    // Read by id: trusted only when the process was still there afterwards (an unreaped child
    // of ours keeps its id however long it has ended).
    const bool still_ours = impl_->pidfd >= 0 ? pidfd_running(impl_->pidfd)
                                              : impl_->own_child && !impl_->reaped;
    if (!still_ours) return std::nullopt;
    return utf8_lossy(path);
}

void Process::terminate(uint32_t) {
    if (!impl_ || impl_->exit_code) return;
    if (impl_->pidfd >= 0) {
        pidfd_kill(impl_->pidfd);
    } else if (impl_->own_child && !impl_->reaped) {
        // Unreaped, so the id is still this child's.
        ::kill(impl_->pid, SIGKILL);
    }
}

void Process::close() { impl_.reset(); }

// ---------------------------------------------------------------------------------------------
// Free functions

std::expected<Process, OsError> spawn_process(std::string_view exe, std::string_view,
                                              const std::vector<std::string>& args,
                                              const SpawnOptions& opts) {
    std::string exe_c;
    if (!c_path(exe, exe_c) || exe_c.empty()) return std::unexpected(errno_error(EINVAL));
    std::optional<std::string> cwd;
    if (opts.cwd) {
        std::string c;
        if (!c_path(*opts.cwd, c)) return std::unexpected(errno_error(EINVAL));
        cwd = std::move(c);
    }
    std::vector<std::string> argv_s;
    argv_s.reserve(args.size() + 1);
    argv_s.push_back(exe_c);
    for (const auto& a : args) {
        // An argument cannot hold a NUL; the C interface would cut it short silently.
        if (a.find('\0') != std::string::npos) return std::unexpected(errno_error(EINVAL));
        argv_s.push_back(a);
    }
    std::vector<std::string> env_s = build_env(opts);
    std::vector<char*> argv = c_array(argv_s);
    std::vector<char*> envp = c_array(env_s);

    StdioFds stdio;
    if (auto r = open_stdio(opts, stdio); !r) return std::unexpected(r.error());

    std::unique_lock no_writers(posix::fork_lock());
    if (opts.detached) return spawn_detached(exe_c, argv, envp, stdio, cwd);
    return spawn_child(exe_c, argv, envp, stdio, cwd);
}

std::expected<Process, OsError> open_process(uint32_t pid) {
    if (!pid_in_range(pid)) return std::unexpected(errno_error(EINVAL));
    const int fd = open_pidfd(static_cast<pid_t>(pid));
    if (fd < 0) return std::unexpected(errno_error());
    auto impl = std::make_unique<Process::Impl>();
    impl->pid = static_cast<pid_t>(pid);
    impl->pidfd = fd;
    // The start time is read by id: it is the opened process's only if that still runs after.
    if (auto st = read_stat(impl->pid); st && pidfd_running(fd)) impl->created = st->start_ticks;
    return Process(std::move(impl));
}

std::optional<ProcessTime> posix::start_time_of(uint32_t pid) {
    if (!pid_in_range(pid)) return std::nullopt;
    auto st = read_stat(static_cast<pid_t>(pid));
    if (!st) return std::nullopt;
    return st->start_ticks;
}

bool terminate_pid(uint32_t pid, uint32_t) {
    // 0 and values that turn negative as pid_t would signal a whole group, or every process.
    if (!pid_in_range(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

std::string current_exe_path() { return utf8_lossy(read_link("/proc/self/exe")); }

std::optional<std::string> process_image_path(uint32_t pid) {
    if (!pid_in_range(pid)) return std::nullopt;
    std::string path = image_link("/proc/" + std::to_string(pid));
    if (path.empty()) return std::nullopt;
    return utf8_lossy(path);
}

std::expected<std::vector<ProcessEntry>, OsError> process_snapshot() {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return std::unexpected(errno_error());
    std::vector<ProcessEntry> out;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) {
            continue;
        }
        const std::string base = "/proc/" + std::string(name);
        // Processes that end meanwhile, kernel threads (no executable) and processes of other
        // users (unreadable) are left out.
        const std::string exe = image_link(base);
        if (exe.empty()) continue;
        ProcessEntry pe;
        pe.pid = static_cast<uint32_t>(std::stoul(std::string(name)));
        if (!pid_in_range(pe.pid)) continue;
        // Parent and start time come from one read, so they describe the same process.
        const auto st = read_stat(static_cast<pid_t>(pe.pid));
        if (!st) continue;
        pe.parent_pid = st->parent_pid;
        pe.created = st->start_ticks;
        const size_t slash = exe.rfind('/');
        pe.exe_name = utf8_lossy(slash == std::string::npos ? exe : exe.substr(slash + 1));
        out.push_back(std::move(pe));
    }
    ::closedir(d);
    return out;
}

}  // namespace vg::platform
