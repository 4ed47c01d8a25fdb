// The browser launch: which launcher decides, and that serving never waits for it.
#include "serve/browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "client.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::serve;
namespace fs = std::filesystem;

// Launchers are tried in order, and one that cannot be started is skipped. The first that starts
// decides: "false" fails with its exit status even though "true" follows it. When none starts, the
// error names the last one tried.
TEST(BrowserLaunch, FirstLauncherThatStartsDecides) {
  const std::string url = "http://127.0.0.1:1";
  EXPECT_NO_THROW(launch_browser(url, {{"/nonexistent/launcher"}, {"true"}}));
  try {
    launch_browser(url, {{"/nonexistent/launcher"}, {"false"}, {"true"}});
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "false exited with status 1");
  }
  try {
    launch_browser(url, {{"/nonexistent/a"}, {"/nonexistent/b"}});
    FAIL() << "expected an error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "cannot start /nonexistent/b: No such file or directory (os error 2)");
  }
}

TEST(BrowserLaunch, ServingDoesNotWaitForTheLauncher) {
  // PATH holds only a launcher that never returns on its own.
  TempDir dir;
  // The script stands in for the launcher that is looked up on PATH, and it sleeps for 3 s.
  write_text(dir / "bin/xdg-open", "#!/bin/sh\nsleep 3\n");
  // It must be executable, or it would only count as a launcher that cannot start.
  fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", (dir / "bin").c_str(), 1);
  {
    // With open set, the viewer starts the browser launch as it starts up.
    RunningViewer v({.dir = dir.path(), .open = true});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(v.port(), "/api/files").status, 200);
    // The file list must be answered in under 5 s while the launcher is still running.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // The PATH saved before the test is put back.
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace lumra::test
