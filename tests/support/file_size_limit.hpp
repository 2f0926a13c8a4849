#pragma once
// Lowers the largest file this process may write, so that a write fails
// part-way as on a full disk; restores the limit when it goes. POSIX only:
// Windows has no such limit, so the tests that need one run on POSIX.
#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>

namespace yolvara::testing {

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &_saved);
        _old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = _saved;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &_saved);
        std::signal(SIGXFSZ, _old_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit _saved{};
    void (*_old_handler)(int) = nullptr;
};

}  // namespace yolvara::testing

#endif
