// The banner's lines, and when the start-up styles them.
#include "serve/banner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "serve/server.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::serve;
namespace fs = std::filesystem;

TEST(ViewerStartup, BannerLines) {
  EXPECT_EQ(format_banner("http://127.0.0.1:7878", "/data/out", 0),
            "\n"
            "  \x1b[1mlumra\x1b[0m \x1b[2mviewer\x1b[0m\n"
            "  \x1b[2m/data/out\x1b[0m  0 file(s)\n"
            "  \x1b[1m\x1b[36mhttp://127.0.0.1:7878\x1b[0m\n"
            "  \x1b[2mCtrl-C to stop\x1b[0m\n"
            "\n");
}

// What Viewer::start prints on standard output when that is `fd`, with
// NO_COLOR as given (null: unset). `read_fd` reads it back.
std::string banner_printed_to(int fd, int read_fd, const char* no_color, const fs::path& dir) {
  const char* saved = std::getenv("NO_COLOR");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  if (no_color)
    ::setenv("NO_COLOR", no_color, 1);
  else
    ::unsetenv("NO_COLOR");
  std::fflush(stdout);
  const int kept = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  { auto viewer = Viewer::start({.dir = dir, .port = 0}); }
  std::fflush(stdout);
  ::dup2(kept, STDOUT_FILENO);
  ::close(kept);
  if (old)
    ::setenv("NO_COLOR", old->c_str(), 1);
  else
    ::unsetenv("NO_COLOR");
  // A terminal hands the bytes over a little later: wait for the last line.
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{read_fd, POLLIN, 0};
    const bool complete = text.find("Ctrl-C to stop") != std::string::npos;
    if (::poll(&p, 1, complete ? 50 : 5000) <= 0) break;
    const ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The banner carries styles only on a terminal and without NO_COLOR, as the
// command line's reports do; a pipe or a file gets plain text.
TEST(ViewerStartup, BannerStyledOnlyOnATerminalWithoutNoColor) {
  TempDir dir;
  EXPECT_EQ(format_banner("http://127.0.0.1:7878", "/data/out", 3, false),
            "\n  lumra viewer\n  /data/out  3 file(s)\n  http://127.0.0.1:7878\n  Ctrl-C to stop\n\n");
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
  const struct {
    const char* name;
    bool terminal;
    const char* no_color;
    bool styled;
  } cases[] = {{"terminal", true, nullptr, true},
               {"terminal, empty NO_COLOR", true, "", true},
               {"terminal, NO_COLOR", true, "1", false},
               {"pipe", false, nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.terminal ? banner_printed_to(slave, master, c.no_color, dir.path())
                                        : banner_printed_to(pipe_fds[1], pipe_fds[0], c.no_color, dir.path());
    EXPECT_NE(text.find("Ctrl-C to stop"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.styled) << text;
  }
  for (const int fd : {master, slave, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

}  // namespace
}  // namespace lumra::test
