// Dispatch, failures and Ctrl-C of a command.
#include "cli/entry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/error.h"
#include "base/interrupt.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::cli;

using namespace std::chrono_literals;

Runners all(std::function<void()> body) {
  return Runners{
      .train = [=](TrainArgs) { body(); },
      .align = [=](AlignArgs) { body(); },
      .import = [=](ImportArgs) { body(); },
      .serve = [=](ServeArgs) { body(); },
  };
}

TEST(Entry, DispatchAndFailures) {
  std::string called;
  const Runners runners{
      .train = [&](TrainArgs a) { called = "train " + a.corpus.string(); },
      .align = [&](AlignArgs a) { called = "align " + a.input.string() + " " + a.model.string(); },
      .import = [&](ImportArgs a) { called = "import " + a.input.string(); },
      .serve = [&](ServeArgs a) { called = "serve " + a.dir.string(); },
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"lumra", "train", "c"}, "train c"},
      {{"lumra", "align", "a", "m"}, "align a m"},
      {{"lumra", "import", "z.zip"}, "import z.zip"},
      {{"lumra", "serve"}, "serve ."},
  };
  for (const auto& [argv, expected] : cases) {
    CaptureOutput capture;
    EXPECT_EQ(run_command_line(argv, runners), 0);
    EXPECT_EQ(called, expected);
    EXPECT_EQ(capture.out() + capture.err(), "");
  }

  const std::vector<std::pair<std::function<void()>, std::string>> failures = {
      {[] {
         base::Error e("No such file or directory (os error 2)");
         e.add_context("cannot import missing.zip");
         throw e;
       },
       "error: cannot import missing.zip: No such file or directory (os error 2)\n"},
      {[] { base::fatal("DiagGmm::compute_gconsts: NaN at component {}", 3); },
       "error: DiagGmm::compute_gconsts: NaN at component 3\n"},
      {[] { throw std::bad_alloc(); }, "error: out of memory\n"},
  };
  for (const auto& [body, text] : failures) {
    CaptureOutput capture;
    EXPECT_EQ(run_command_line({"lumra", "import", "missing.zip"}, all(body)), 1);
    EXPECT_EQ(capture.err(), text);
    EXPECT_EQ(capture.out(), "");
  }
}

// Installs a marker handler for SIGINT for the life of the test and checks that
// a command puts it back.
std::atomic<int> g_marker_calls{0};
extern "C" void marker_handler(int) { g_marker_calls.fetch_add(1); }

class SigintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction a {};
    a.sa_handler = &marker_handler;
    sigemptyset(&a.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &a, &saved_), 0);
    g_marker_calls = 0;
  }
  void TearDown() override { sigaction(SIGINT, &saved_, nullptr); }
  struct sigaction saved_ {};
};

// A fake long command that checks the flag between "batches" stops when
// another thread raises SIGINT, and the command exits with 130.
TEST_F(SigintTest, InterruptStopsALongCommandWith130) {
  std::atomic<int> batches{0};
  std::atomic<bool> started{false};
  const Runners runners = all([&] {
    started = true;
    for (int i = 0; i < 100'000; ++i) {  // about 100 s unless interrupted
      base::check_interrupt();
      std::this_thread::sleep_for(1ms);
      ++batches;
    }
  });
  std::thread raiser([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    ::kill(::getpid(), SIGINT);
  });
  CaptureOutput capture;
  const auto t0 = std::chrono::steady_clock::now();
  const int code = run_command_line({"lumra", "train", "c"}, runners);
  raiser.join();
  EXPECT_EQ(code, kInterruptedExitCode);
  EXPECT_EQ(capture.err(), "error: interrupted\n");
  EXPECT_GT(batches.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // Our handler was in place during the command, the previous one is back now.
  EXPECT_EQ(g_marker_calls.load(), 0);
  ::raise(SIGINT);
  EXPECT_EQ(g_marker_calls.load(), 1);
  // The next command starts with the flag cleared.
  EXPECT_EQ(run_command_line({"lumra", "train", "c"}, all([] { base::check_interrupt(); })), 0);
}

TEST_F(SigintTest, CommandThatFinishesIgnoresALateFlagAndScopesNest) {
  {
    SigintScope outer;
    {
      SigintScope inner;
      ::raise(SIGINT);
      EXPECT_TRUE(base::interrupt_requested());
    }
    // Still ours after the inner scope: the marker is not called.
    EXPECT_EQ(g_marker_calls.load(), 0);
  }
  ::raise(SIGINT);
  EXPECT_EQ(g_marker_calls.load(), 1);
  base::clear_interrupt();
  EXPECT_FALSE(base::interrupt_requested());
  EXPECT_NO_THROW(base::check_interrupt());
  base::request_interrupt();
  EXPECT_THROW(base::check_interrupt(), base::Interrupted);
  base::clear_interrupt();
  // A runner that completes its work succeeds even if Ctrl-C came at the very end.
  CaptureOutput capture;
  EXPECT_EQ(run_command_line({"lumra", "serve"}, all([] { ::raise(SIGINT); })), 0);
}

// `lumra serve` serves until Ctrl-C and then exits with 130.
TEST_F(SigintTest, ServeRunsUntilCtrlC) {
  TempDir dir;
  std::atomic<int> code{-1};
  std::thread command([&] {
    code = run_command_line({"lumra", "serve", dir.path().string(), "-p", "0"}, default_runners());
  });
  // Until the command has its handler in place, the marker handler takes the
  // signals; one Ctrl-C at a time, so none counts as the second.
  for (int i = 0; i < 100 && code.load() == -1; ++i) {
    if (!base::interrupt_requested()) ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(200ms);
  }
  command.join();
  EXPECT_EQ(code.load(), kInterruptedExitCode);

  // A start-up failure is the command's error.
  CaptureOutput capture;
  EXPECT_EQ(run_command_line({"lumra", "serve", (dir / "missing").string()}, default_runners()), 1);
  EXPECT_TRUE(capture.err().starts_with("error: cannot open directory " + (dir / "missing").string() + ": "))
      << capture.err();
}

TEST_F(SigintTest, AnIgnoredInterruptStaysIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, nullptr), 0);
  {
    SigintScope scope;
    ::raise(SIGINT);
    EXPECT_FALSE(base::interrupt_requested());
  }
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

// A second Ctrl-C ends the process at once (in a child, so the test survives).
TEST(SigintDeath, SecondInterruptEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SigintScope scope;
        ::raise(SIGINT);
        ::raise(SIGINT);
        std::this_thread::sleep_for(5s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace lumra::test
