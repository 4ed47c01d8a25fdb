/*
 * Tests the process-wide progress log. set_progress_log installs a file, write_progress_line
 * appends one plain line to it, and close_progress_log removes it. Lines written while no file is
 * installed are dropped. A failed open keeps the earlier file, writes from many threads never
 * interleave, and write failures are logged once rather than thrown. Each test closes the log
 * before it ends, so the next test starts with none installed.
 */
#include "console/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::console;

TEST(ProgressLog, AppendsPlainLinesAndKeepsTheFileOnFailedOpen) {
  const TempDir dir;
  // Nothing is installed yet, so this line must not reach any file.
  write_progress_line("before any file: dropped");
  const auto path = dir / "progress.log";
  { std::ofstream(path) << "earlier run\n"; }
  set_progress_log(path);
  // Escape sequences are stripped before writing, so only "Trained in 1m05s" reaches the file.
  write_progress_line("\x1b[1m\x1b[32mTrained\x1b[39m\x1b[0m in \x1b[2m1m05s\x1b[0m");
  // Each line is in the file as soon as it is written (tail -f sees it).
  EXPECT_EQ(read_bytes(path), "earlier run\nTrained in 1m05s\n");

  // A path in a missing folder fails, names the path, and leaves the file installed.
  try {
    set_progress_log(dir / "missing" / "progress.log");
    FAIL() << "opened a file in a missing folder";
  } catch (const base::Error& e) {
    EXPECT_NE(e.message().find("missing/progress.log"), std::string::npos) << e.message();
    // Error 2 is ENOENT, the missing folder.
    EXPECT_NE(e.message().find("os error 2"), std::string::npos) << e.message();
  }
  write_progress_line("still here");
  EXPECT_EQ(read_bytes(path), "earlier run\nTrained in 1m05s\nstill here\n");

  // A new file replaces the old one.
  const auto second = dir / "second.log";
  set_progress_log(second);
  write_progress_line("second");
  EXPECT_EQ(read_bytes(second), "second\n");
  // Installing a second file leaves the first one untouched.
  EXPECT_EQ(read_bytes(path), "earlier run\nTrained in 1m05s\nstill here\n");
  struct stat st {};
  ASSERT_EQ(::stat(second.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0666u & ~[] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());
  close_progress_log();
  write_progress_line("after close: dropped");
  EXPECT_EQ(read_bytes(second), "second\n");
}

TEST(ProgressLog, LinesFromManyThreadsStayWhole) {
  const TempDir dir;
  set_progress_log(dir / "progress.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i)
        write_progress_line(fmt::format("thread {} line {} {}", t, i, std::string(200, 'x')));
    });
  for (auto& th : threads) th.join();
  close_progress_log();
  std::ifstream in(dir / "progress.log");
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // With 8 threads writing 300 lines of about 220 bytes each, interleaved writes would break
    // either the "thread " prefix or the run of x's.
    ASSERT_EQ(line.rfind("thread ", 0), 0u) << line;
    // find(" x") is the space before the x's, so the characters after it must number exactly 200.
    ASSERT_EQ(line.size() - line.find(" x") - 1, 200u) << line;
  }
  EXPECT_EQ(lines, 8u * 300u);
}

TEST(ProgressLog, WriteErrorsAreOneWarningAndNeverThrow) {
  // /dev/full opens for writing but fails every write with ENOSPC, error 28, so the test skips
  // where it is absent.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  base::log::CaptureLog log;
  set_progress_log("/dev/full");
  EXPECT_NO_THROW(write_progress_line("lost"));
  EXPECT_NO_THROW(write_progress_line("lost too"));
  const auto warnings = log.find("cannot write the progress log; later lines may be lost", base::log::Level::Warn);
  // Two failed writes must yield exactly one warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("path"), "/dev/full");
  EXPECT_NE(warnings[0].field("error")->find("os error 28"), std::string::npos);
  close_progress_log();
}

}  // namespace
}  // namespace lumra::test
