// A full disk, staged: while a FileSizeLimit lives, no file this process writes can grow past a
// given size (RLIMIT_FSIZE); a write beyond fails with EFBIG after writing what fits, as a write
// onto a full disk does. Stand-in only: Windows has no such limit.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace vg::test {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(uint64_t bytes) {
        // Past the limit the kernel raises SIGXFSZ, which ends the process unless ignored.
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
    bool ok_ = false;
};

}  // namespace vg::test
#endif
