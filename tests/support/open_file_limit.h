// Lets the test process open no further file for the scope (RLIMIT_NOFILE set
// to its lowest free descriptor), so that the next open fails with EMFILE;
// works for root too, unlike a folder without write permission.
#pragma once

#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace mossgrove::testing {

class OpenFileLimit {
 public:
  OpenFileLimit() {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) std::abort();
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free < 0) std::abort();
    ::close(lowest_free);
    rlimit limit = old_;
    limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::abort();
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
  rlimit old_{};
};

}  // namespace mossgrove::testing
