// The independent pipe floor: the least a request and its answer can cost on this target's
// pipes, measured with a minimal synchronous pair that shares no code with the project. The
// program starts a copy of itself as the serving process (the terminal is a process of its own,
// and large transfers between two processes cost more than between two threads), which answers
// every 4-byte request (a size) with a prepared frame of that many bytes after a 4-byte length,
// in 64 KiB writes. The client writes the request and reads the frame with a plain read loop, each
// read asking for all that is still missing.
//
// Windows: a byte-mode named pipe opened without FILE_FLAG_OVERLAPPED (blocking ReadFile and
// WriteFile, 64 KiB buffers as a terminal's pipe has). Stand-in: a Unix-domain socket pair
// shared with a forked child, which is what the stand-in's pipes are.
//
// Usage: vg_bench_floor_pipe <rounds> <small calls per round> <small bytes> [large bytes...]
// Prints one JSON object: small_us (median round trip of the small frame), and for each large
// size N, large_N_us (median over the rounds of one round trip).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "vg_bench_floor_pipe: %s failed\n", what);
    std::exit(1);
}

#ifdef _WIN32
using Handle = HANDLE;

// At most 1 GiB per call.
DWORD chunk(size_t n) { return static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30)); }

bool read_some(Handle h, char* p, size_t n, size_t& got) {
    DWORD done = 0;
    if (!ReadFile(h, p, chunk(n), &done, nullptr)) return false;
    got = done;
    return true;
}

bool write_all(Handle h, const char* p, size_t n) {
    while (n > 0) {
        DWORD done = 0;
        if (!WriteFile(h, p, chunk(n), &done, nullptr)) return false;
        p += done;
        n -= done;
    }
    return true;
}

void close_handle(Handle h) { CloseHandle(h); }
#else
using Handle = int;

bool read_some(Handle h, char* p, size_t n, size_t& got) {
    ssize_t r = ::read(h, p, n);
    if (r <= 0) return false;
    got = static_cast<size_t>(r);
    return true;
}

bool write_all(Handle h, const char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::write(h, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void close_handle(Handle h) { ::close(h); }
#endif

bool read_exact(Handle h, char* p, size_t n) {
    while (n > 0) {
        size_t got = 0;
        if (!read_some(h, p, n, got)) return false;
        p += got;
        n -= got;
    }
    return true;
}

// The serving side: every request names the size of the frame it wants; frames are made once
// and written in pieces of the pipe's buffer size, the fastest way found (under Wine one write of
// a whole 6 or 30 MB frame reaches the reader two to three times slower).
constexpr size_t kWritePiece = 64 * 1024;

void serve(Handle h) {
    std::map<uint32_t, std::string> frames;
    uint32_t size;
    while (read_exact(h, reinterpret_cast<char*>(&size), 4)) {
        std::string& f = frames[size];
        if (f.empty()) {
            f.assign(4 + size_t{size}, 'x');
            std::memcpy(f.data(), &size, 4);
        }
        for (size_t at = 0; at < f.size(); at += kWritePiece) {
            if (!write_all(h, f.data() + at, std::min(kWritePiece, f.size() - at))) return;
        }
    }
}

// One round trip for a frame of `size` bytes.
void round_trip(Handle h, uint32_t size, std::vector<char>& buf) {
    if (!write_all(h, reinterpret_cast<const char*>(&size), 4)) die("request write");
    uint32_t n;
    if (!read_exact(h, reinterpret_cast<char*>(&n), 4)) die("length read");
    if (buf.size() < n) buf.resize(n);
    if (!read_exact(h, buf.data(), n)) die("answer read");
}

#ifdef _WIN32
// The client end, connected to a serving copy of this program started for the purpose.
Handle start_server() {
    wchar_t name[96];
    swprintf(name, 96, L"\\\\.\\pipe\\vg-floor-%lu", GetCurrentProcessId());
    wchar_t self[MAX_PATH];
    if (!GetModuleFileNameW(nullptr, self, MAX_PATH)) die("GetModuleFileNameW");
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" serve " + name;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        die("CreateProcessW");
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int tries = 0; tries < 600; ++tries) {
        Handle c = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (c != INVALID_HANDLE_VALUE) return c;
        Sleep(10);  // the child is still creating its pipe
    }
    die("CreateFileW");
}

int serve_main(const wchar_t* name) {
    Handle s = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 64 * 1024,
                                64 * 1024, 0, nullptr);
    if (s == INVALID_HANDLE_VALUE) die("CreateNamedPipeW");
    if (!ConnectNamedPipe(s, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        die("ConnectNamedPipe");
    }
    serve(s);
    CloseHandle(s);
    return 0;
}
#else
Handle start_server() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) die("socketpair");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::close(fds[1]);
        serve(fds[0]);
        _exit(0);
    }
    ::close(fds[0]);
    return fds[1];
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) {
        const std::string name = argv[2];  // ASCII: made by start_server()
        return serve_main(std::wstring(name.begin(), name.end()).c_str());
    }
#endif
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: vg_bench_floor_pipe <rounds> <small calls> <small bytes> "
                     "[large bytes...]\n");
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    const int small_calls = std::max(1, std::atoi(argv[2]));
    std::vector<uint32_t> sizes;
    for (int i = 3; i < argc; ++i) {
        sizes.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    }

    Handle client = start_server();
    std::vector<char> buf;
    for (uint32_t size : sizes) round_trip(client, size, buf);  // frames made, buffers touched

    std::vector<std::vector<double>> times(sizes.size());
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> calls;
        for (int i = 0; i < small_calls; ++i) {
            const auto t0 = Clock::now();
            round_trip(client, sizes[0], buf);
            calls.push_back(us_since(t0));
        }
        times[0].push_back(median(calls));
        for (size_t k = 1; k < sizes.size(); ++k) {
            const auto t0 = Clock::now();
            round_trip(client, sizes[k], buf);
            times[k].push_back(us_since(t0));
        }
    }
    close_handle(client);  // the serving process ends when its read fails
#ifndef _WIN32
    wait(nullptr);
#endif

    std::string out = "{\"small_us\":" + std::to_string(median(times[0]));
    for (size_t k = 1; k < sizes.size(); ++k) {
        out += ",\"large_" + std::to_string(sizes[k]) + "_us\":" + std::to_string(median(times[k]));
    }
    std::printf("%s}\n", out.c_str());
    return 0;
}
