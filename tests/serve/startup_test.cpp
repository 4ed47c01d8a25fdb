// Start-up errors, addresses shown, and the Host check on every address.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "client.h"
#include "fixtures.h"
#include "serve/router.h"
#include "serve/server.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::serve;
namespace fs = std::filesystem;

// Starts a viewer with the banner off and returns the message of the base::Error it throws, or an
// empty string when start-up succeeds; the started viewer is not kept.
std::string startup_error(const ServeArgs& args) {
  try {
    Viewer::start(args, {.print_banner = false});
  } catch (const base::Error& e) {
    return e.message();
  }
  // An empty result means start-up did not fail, so an expected message then fails to match.
  return "";
}

TEST(ViewerStartup, ErrorsNameWhatFailed) {
  TempDir dir;
  // The file gives a path that exists but is not a directory.
  write_text(dir / "file.txt", "x");
  EXPECT_EQ(startup_error({.dir = "missing-dir", .port = 0}),
            "cannot open directory missing-dir: No such file or directory (os error 2)");
  // The expected text names the canonical form of the path, not the path as given.
  EXPECT_EQ(startup_error({.dir = dir / "file.txt", .port = 0}),
            fs::canonical(dir / "file.txt").string() + " is not a directory");

  ServeArgs args{.dir = dir.path(), .port = 0};
  // Port 0 lets the system pick a free port; `first` stays alive to the end of the test, so its
  // port is still taken when the next start tries it.
  auto first = Viewer::start(args, {.print_banner = false});
  args.port = first->port();
  EXPECT_EQ(startup_error(args), "cannot bind 127.0.0.1:" + std::to_string(args.port) +
                                     " (is another lumra serve running?): Address already in use (os error 98)");
}

TEST(ViewerStartup, UrlShowsTheRealPortAndALoopbackForUnspecifiedHosts) {
  TempDir dir;
  const struct {
    const char* host;
    const char* prefix;
  } cases[] = {{"127.0.0.1", "http://127.0.0.1:"},
               {"0.0.0.0", "http://127.0.0.1:"},
               {"::1", "http://[::1]:"},
               {"::", "http://127.0.0.1:"}};
  for (const auto& c : cases) {
    std::unique_ptr<Viewer> v;
    try {
      v = Viewer::start({.dir = dir.path(), .port = 0, .host = c.host}, {.print_banner = false});
    } catch (const base::Error& e) {
      // A machine without IPv6 cannot bind it.
      if (std::string(c.host).find(':') != std::string::npos) continue;
      throw;
    }
    // The URL must report the port actually bound, not the 0 asked for.
    EXPECT_NE(v->port(), 0);
    EXPECT_EQ(v->url(), c.prefix + std::to_string(v->port())) << c.host;
  }
}

// Bound to all interfaces, the viewer still refuses foreign Host names on
// requests that arrive on a loopback address (a DNS-rebinding page in a local
// browser); requests arriving on other addresses are answered whatever their Host.
TEST(ViewerStartup, AllInterfacesBindChecksHostOnLoopbackArrivals) {
  TempDir dir;
  const struct {
    const char* bind;
    const char* connect;
  } cases[] = {{"0.0.0.0", "127.0.0.1"}, {"::", "::1"}, {"::", "127.0.0.1"}};
  for (const auto& c : cases) {
    std::unique_ptr<RunningViewer> v;
    try {
      v = std::make_unique<RunningViewer>(ServeArgs{.dir = dir.path(), .host = c.bind});
    } catch (const base::Error&) {
      continue;  // a machine without IPv6
    }
    // A foreign name is refused with 403 with or without a port; loopback names and addresses are
    // answered 200 with or without one.
    for (const auto& [host, status] : {std::pair{"evil.com", 403u},
                                       {"evil.com:80", 403u},
                                       {"localhost", 200u},
                                       {"127.0.0.1", 200u},
                                       {"[::1]:7878", 200u}}) {
      std::unique_ptr<Connection> conn;
      try {
        conn = std::make_unique<Connection>(c.connect, v->port());
      } catch (const std::exception&) {
        // Leaving the loop skips the remaining Host values for this bind and connect pair.
        break;  // no IPv6 loopback, or a v6-only socket
      }
      EXPECT_EQ(conn->request("GET", "/api/files", {}, host).status, status)
          << c.bind << " " << c.connect << " " << host;
    }
  }
  // The same rule checked on the router alone: the on_loopback flag, not the socket, decides, so
  // one foreign-Host request gets 200 without it and 403 with it.
  const Router router = build_router(AppState::create(dir.path(), std::nullopt));
  Request outside{.method = "GET", .target = "/api/files", .headers = {{"Host", "viewer.example"}}};
  EXPECT_EQ(router.handle(outside).status, 200u);
  Request local = outside;
  local.on_loopback = true;
  EXPECT_EQ(router.handle(local).status, 403u);
}

}  // namespace
}  // namespace lumra::test
