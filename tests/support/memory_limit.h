// Runs test cases in a child process whose address space may grow by at most a
// given number of bytes, so that an allocation out of proportion to the input
// fails there (std::bad_alloc) instead of passing unnoticed. Under the
// sanitizers, which reserve huge shadow mappings, the cases run in-process
// without a limit.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>

namespace lumra::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kLimitAddressSpace = false;
#elif defined(__clang__)
inline constexpr bool kLimitAddressSpace = !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#else
inline constexpr bool kLimitAddressSpace = true;
#endif

// `cases` returns false on a failure it has printed to stderr. Returns the
// child's verdict: true when it exited normally with success.
inline bool run_with_memory_limit(std::size_t limit, const std::function<bool()>& cases) {
  if (!kLimitAddressSpace) return cases();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return cases();
  if (pid == 0) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit lim{now + limit, now + limit};
    bool ok = ::setrlimit(RLIMIT_AS, &lim) == 0;
    try {
      ok = cases() && ok;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "in the memory-limited process: %s\n", e.what());
      ok = false;
    }
    std::fflush(nullptr);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace lumra::test
