/*
 * Tests the fallback handler that serves the embedded web assets: exact asset paths are answered
 * from a sorted table, routes get the page, and unknown files are 404. Small tables built here
 * stand in for the embedded set, with and without index.html, and a separate test checks that the
 * real embedded table is sorted and fully filled in. content_type_for is tested on its own.
 */
#include "serve/assets.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace lumra::test {
namespace {

using namespace lumra::serve;

// String literals, so each array ends with a terminating zero that bytes() leaves out.
const unsigned char kPage[] = "<html>page</html>";
const unsigned char kScript[] = "console.log(1)";
const unsigned char kIcon[] = "<svg/>";

// Drops the trailing terminator: sizeof kPage counts it, so n - 1 is the text length.
constexpr std::span<const unsigned char> bytes(const unsigned char* p, std::size_t n) { return {p, n - 1}; }

// Kept in path order, as the real embedded table is.
const EmbeddedAsset kTable[] = {
    {"assets/index-abc.js", 1, std::nullopt, {}, std::nullopt, bytes(kScript, sizeof kScript)},
    {"favicon.svg", 1, std::nullopt, {}, std::nullopt, bytes(kIcon, sizeof kIcon)},
    {"index.html", 1, std::nullopt, {}, std::nullopt, bytes(kPage, sizeof kPage)},
};
// A table without index.html, for the missing-page cases.
const EmbeddedAsset kNoPage[] = {
    {"favicon.svg", 1, std::nullopt, {}, std::nullopt, bytes(kIcon, sizeof kIcon)},
};

// Only the exact "assets/" prefix with a forward slash gets the year-long immutable cache, and the
// backslash spelling is served with no-cache. Extra leading slashes are dropped. Paths without an
// extension, including "/.hidden", are routes and get the page. A file name with an extension that
// is not in the table, or ending in a bare dot, is a 404 in plain text.
TEST(Assets, FallbackServesAssetsPagesAndMissingFiles) {
  const struct {
    const char* path;
    unsigned status;
    const char* body;
    const char* type;
    const char* cache;
  } cases[] = {
      {"/", 200, "<html>page</html>", "text/html", "no-cache"},
      {"/index.html", 200, "<html>page</html>", "text/html", "no-cache"},
      {"/assets/index-abc.js", 200, "console.log(1)", "text/javascript", "public, max-age=31536000, immutable"},
      {"/assets\\index-abc.js", 200, "console.log(1)", "text/javascript", "no-cache"},
      {"///favicon.svg", 200, "<svg/>", "image/svg+xml", "no-cache"},
      {"/files/sub/utt1", 200, "<html>page</html>", "text/html", "no-cache"},
      {"/.hidden", 200, "<html>page</html>", "text/html", "no-cache"},
      {"/files/sub/utt1.wav", 404, "not found", "text/plain; charset=utf-8", ""},
      {"/name.", 404, "not found", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    const Response r = handle_fallback(c.path, kTable);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("content-type").value_or(""), c.type) << c.path;
    EXPECT_EQ(r.header("cache-control").value_or(""), c.cache) << c.path;
  }
}

// "/" is a 404 when the page is missing, but a route gets a 500 telling how to build the page, and
// exactly one error is logged.
TEST(Assets, MissingPageIsA404ForFilesAnd500ForRoutes) {
  base::log::CaptureLog log;
  EXPECT_EQ(handle_fallback("/", kNoPage).status, 404);
  const Response r = handle_fallback("/files/x", kNoPage);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(r.body.find("npm run build"), std::string::npos);
  EXPECT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].level, base::log::Level::Error);
}

TEST(Assets, EmbeddedTableIsSortedWithDigests) {
  const auto table = embedded_assets();
  // Strictly increasing paths, so there are no duplicates.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  for (const auto& a : table) {
    EXPECT_TRUE(a.last_modified.has_value()) << a.path;
    EXPECT_FALSE(a.mime_type.has_value());
    EXPECT_NE(a.sha256, (std::array<std::uint8_t, 32>{})) << a.path;
  }
}

// The type is chosen by the extension of the last component, ignoring case, and only the last
// extension counts, as in "a.b.flac". A name without an extension, a leading-dot name, a trailing
// dot, ".." and a dot in a folder name all give octet-stream.
TEST(ContentType, ByExtensionOfTheLastComponent) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {{"take.WAV", "audio/wav"},
               {"speech", "application/octet-stream"},
               {".hidden", "application/octet-stream"},
               {"a.b.flac", "audio/flac"},
               {"dir.x/file", "application/octet-stream"},
               {"x.mp3", "audio/mpeg"},
               {"name.", "application/octet-stream"},
               {"..", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace lumra::test
