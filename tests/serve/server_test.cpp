// The viewer over real sockets: every route, its statuses, headers and bodies.
#include "serve/server.h"

#include <brotli/decode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "client.h"
#include "fixtures.h"
#include "serve/assets.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::serve;
namespace fs = std::filesystem;
using nlohmann::json;

// Window bits 15 + 16 tell zlib to expect a gzip header and trailer. The output buffer is sized up
// front at 500 times the input plus 1 MiB, a single inflate with Z_FINISH decodes into it, and the
// string is then cut to total_out.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(data.size() * 500 + (1 << 20), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

std::string unbrotli(const std::string& data) {
  std::string out(data.size() * 500 + (1 << 20), '\0');
  std::size_t size = out.size();
  // size is in and out: the buffer's capacity going in, the decoded length coming back, which the
  // resize below keeps.
  BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Deterministic bytes for range checks. The i / 251 term shifts the 256-byte cycle of i * 7 every
// 251 bytes, so a reply taken from the wrong offset does not compare equal by accident.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// One viewer and one folder are shared by every test in the suite. The statics are built once in
// SetUpTestSuite and live until TearDownTestSuite, so tests see each other's effects on the
// folder.
class ViewerHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // ten.wav, empty.wav and the bad files are not valid audio, which gives null durations and
    // error replies. big.wav is 3 MiB for the streaming test, and secret.wav sits outside the
    // root, reachable only through the leak.wav symlink.
    const fs::path root = dir_->path() / "root";
    write_wav(root / "a.wav", tone(0.5));
    two_tier_textgrid(0.5).write(root / "a.TextGrid");
    write_wav(root / "spk1/day2/utt_003.wav", tone(0.25, 8000), 8000);
    io::TextGrid tg = two_tier_textgrid(0.25);
    // Quote, backslash and newline in a label test the escaping of TextGrid text in JSON.
    tg.tiers[0].intervals[1].text = "quote \" backslash \\ new\nline";
    tg.write(root / "spk1/day2/utt_003.TextGrid");
    write_text(root / "ten.wav", "0123456789");
    write_text(root / "empty.wav", "");
    write_text(root / "bad.wav", "this is not audio at all");
    write_text(root / "bad.TextGrid", "nor is this a TextGrid");
    write_text(root / "big.wav", pattern(3 << 20));
    write_text(root / "odd name#1.wav", "x");
    write_text(dir_->path() / "secret.wav", "SECRET-BYTES");
    fs::create_symlink(dir_->path() / "secret.wav", root / "leak.wav");
    ServeArgs args;
    args.dir = root;
    viewer_ = new RunningViewer(args);
  }
  static void TearDownTestSuite() {
    // The viewer is deleted before the folder, so the server has stopped before its files
    // disappear.
    delete viewer_;
    delete dir_;
  }
  static std::uint16_t port() { return viewer_->port(); }
  static fs::path root() { return dir_->path() / "root"; }

  static TempDir* dir_;
  static RunningViewer* viewer_;
};
TempDir* ViewerHttp::dir_ = nullptr;
RunningViewer* ViewerHttp::viewer_ = nullptr;

// Ids are paths relative to the root without extension, in byte order. "leak" is absent, so the
// symlink to the outside file is not listed. A file whose audio cannot be read still appears, with
// a null duration, and a missing TextGrid is null too.
TEST_F(ViewerHttp, FileListInByteOrderWithNullsForMissingParts) {
  const Reply r = get(port(), "/api/files");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  const json list = json::parse(r.body);
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "bad", "big", "empty", "odd name#1", "spk1/day2/utt_003", "ten"}));
  // Keys come in the fixed order id, audio, textgrid, duration.
  EXPECT_TRUE(r.body.starts_with(R"([{"id":"a","audio":"a.wav","textgrid":"a.TextGrid","duration":0.5},)"));
  EXPECT_EQ(list[1]["textgrid"], "bad.TextGrid");
  EXPECT_TRUE(list[1]["duration"].is_null());
  EXPECT_TRUE(list[2]["textgrid"].is_null());
  // Compact text, keys in order.
  EXPECT_NE(r.body.find(R"({"id":"ten","audio":"ten.wav","textgrid":null,"duration":null})"), std::string::npos);

  Connection c(port());
  // The same keep-alive connection carries HEAD, POST and GET. HEAD reports the GET body's length
  // with no body, and POST gets 405 with an Allow header and an empty body.
  const Reply head = c.request("HEAD", "/api/files");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size()));
  EXPECT_TRUE(head.body.empty());
  // The explicit zero Content-Length gives the POST a defined end, so the connection can carry the
  // next request.
  const Reply post = c.request("POST", "/api/files", {"Content-Length: 0"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
  EXPECT_TRUE(post.body.empty());
  // The connection stays open across requests.
  EXPECT_EQ(c.request("GET", "/api/files").body, r.body);
}

TEST_F(ViewerHttp, TextGridAsJsonAndItsErrors) {
  // A nested id keeps its slashes after /api/textgrid/.
  const Reply r = get(port(), "/api/textgrid/spk1/day2/utt_003");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  const json doc = json::parse(r.body);
  EXPECT_EQ(doc["xmax"], 0.25);
  ASSERT_EQ(doc["tiers"].size(), 2u);
  EXPECT_EQ(doc["tiers"][0]["name"], "words");
  EXPECT_EQ(doc["tiers"][1]["name"], "phones");
  EXPECT_EQ(doc["tiers"][0]["intervals"][1]["text"], "quote \" backslash \\ new\nline");
  EXPECT_TRUE(r.body.starts_with(R"({"xmin":0.0,"xmax":0.25,"tiers":[{"name":"words","xmin":0.0,)"));

  // A missing id is 404 on every route, an existing file without a TextGrid is 404, and
  // unparseable content is 422. Every error is a small JSON object.
  const struct {
    const char* target;
    unsigned status;
    const char* body;
  } errors[] = {
      {"/api/textgrid/nope", 404, R"({"error":"no such file"})"},
      {"/api/textgrid/ten", 404, R"({"error":"no TextGrid for this file"})"},
      {"/api/textgrid/bad", 422, R"({"error":"cannot parse TextGrid"})"},
      {"/api/audio/nope", 404, R"({"error":"no such file"})"},
      {"/api/peaks/nope", 404, R"({"error":"no such file"})"},
      {"/api/peaks/bad", 422, R"({"error":"cannot decode audio"})"},
  };
  // CaptureLog collects log lines while the loop runs, so both 422 cases can be checked for the
  // error they log.
  base::log::CaptureLog log;
  for (const auto& e : errors) {
    // Compression is offered so the check below shows that error bodies are sent uncompressed
    // anyway.
    const Reply er = get(port(), e.target, {"Accept-Encoding: gzip, br"});
    EXPECT_EQ(er.status, e.status) << e.target;
    EXPECT_EQ(er.body, e.body) << e.target;
    EXPECT_EQ(er.header("content-type"), "application/json") << e.target;
    EXPECT_FALSE(er.has("content-encoding")) << e.target;  // small bodies are never compressed
  }
  EXPECT_TRUE(log.contains("failed to parse " + (root() / "bad.TextGrid").string(), base::log::Level::Error));
  EXPECT_TRUE(log.contains("cannot decode audio for peaks", base::log::Level::Error));
}

TEST_F(ViewerHttp, AudioWholeAndEveryRangeForm) {
  const Reply whole = get(port(), "/api/audio/ten");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  // Headers are checked by position: Content-Type, Content-Length and Accept-Ranges come first, in
  // that order.
  ASSERT_GE(whole.headers.size(), 3u);
  EXPECT_EQ(whole.headers[0], (std::pair<std::string, std::string>{"Content-Type", "audio/wav"}));
  EXPECT_EQ(whole.headers[1], (std::pair<std::string, std::string>{"Content-Length", "10"}));
  EXPECT_EQ(whole.headers[2], (std::pair<std::string, std::string>{"Accept-Ranges", "bytes"}));

  // A valid single range gives 206 with "start-end/total". The suffix "-3" means the last 3 bytes,
  // and "-20" clamps to the whole file. An end past the file clamps, so 2-1000 becomes 2-9. Spaces
  // and a leading '+' are accepted.
  const struct {
    const char* id;
    const char* range;
    unsigned status;
    const char* content_range;  // "" for none
    const char* body;
  } cases[] = {
      {"ten", "bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"ten", "bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"ten", "bytes=-3", 206, "bytes 7-9/10", "789"},
      {"ten", "bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"ten", "bytes=2-1000", 206, "bytes 2-9/10", "23456789"},
      {"ten", " bytes= 2 - 4 ", 206, "bytes 2-4/10", "234"},
      {"ten", "bytes=+1-+2", 206, "bytes 1-2/10", "12"},
      {"ten", "bytes=10-", 416, "bytes */10", R"({"error":"range not satisfiable"})"},
      {"ten", "bytes=10-20", 416, "bytes */10", R"({"error":"range not satisfiable"})"},
      {"ten", "bytes=5-3", 416, "bytes */10", R"({"error":"range not satisfiable"})"},
      {"ten", "bytes=-0", 416, "bytes */10", R"({"error":"range not satisfiable"})"},
      {"ten", "bytes=999-abc", 416, "bytes */10", R"({"error":"range not satisfiable"})"},
      {"ten", "bytes=3-abc", 200, "", "0123456789"},
      {"ten", "bytes=0-1,3-4", 200, "", "0123456789"},
      {"ten", "Bytes=2-4", 200, "", "0123456789"},
      {"ten", "bytes=1--2", 200, "", "0123456789"},
      {"ten", "bytes=\xc3\xa9-2", 200, "", "0123456789"},
      {"empty", "bytes=-", 416, "bytes */0", R"({"error":"range not satisfiable"})"},
      {"empty", "bytes=x-y", 416, "bytes */0", R"({"error":"range not satisfiable"})"},
  };
  for (const auto& c : cases) {
    const Reply r = get(port(), std::string("/api/audio/") + c.id, {std::string("Range: ") + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("content-range").value_or(""), c.content_range) << c.range;
    // Accept-Ranges is on every reply except 416, and Content-Length always matches the bytes
    // received.
    EXPECT_EQ(r.has("accept-ranges"), c.status != 416) << c.range;
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size())) << c.range;
  }
  const Reply empty = get(port(), "/api/audio/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-length"), "0");
  // Audio is sent as stored, whatever the client accepts.
  EXPECT_FALSE(get(port(), "/api/audio/big", {"Accept-Encoding: gzip, br"}).has("content-encoding"));
  // An id with a space and a number sign, percent-encoded.
  EXPECT_EQ(get(port(), "/api/audio/odd%20name%231").body, "x");
}

// complete says the body reached its full Content-Length. The range 1000-2500000 is inclusive, so
// it spans 2500000 - 1000 + 1 = 2499001 bytes.
TEST_F(ViewerHttp, LargeAudioIsStreamedWholeAndInRanges) {
  const std::string data = pattern(3 << 20);
  const Reply whole = get(port(), "/api/audio/big");
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.header("content-length"), std::to_string(data.size()));
  EXPECT_TRUE(whole.body == data);
  const Reply part = get(port(), "/api/audio/big", {"Range: bytes=1000-2500000"});
  ASSERT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == data.substr(1000, 2500000 - 1000 + 1));
  const Reply tail = get(port(), "/api/audio/big", {"Range: bytes=-5"});
  EXPECT_EQ(tail.body, data.substr(data.size() - 5));
  // HEAD announces the length without sending the streamed body; the connection
  // then serves the next request normally.
  Connection c(port());
  const Reply head = c.request("HEAD", "/api/audio/big");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(data.size()));
  EXPECT_TRUE(head.body.empty());
  // The GET on the same connection after the HEAD shows the server did not send the streamed body.
  EXPECT_EQ(c.request("GET", "/api/audio/ten").body, "0123456789");
}

// Peak values are twice the px value after clamping. The default gives 4000, px=0 clamps up to 1
// for 2 values, and 50000 clamps down to 20000 for 40000. "%2B7" decodes to "+7" for 14 values,
// and PX, a different key, is ignored.
TEST_F(ViewerHttp, PeaksDefaultClampedCachedAndCompressed) {
  const auto values = [](const Reply& r) { return json::parse(r.body)["peaks"].size(); };
  const Reply def = get(port(), "/api/peaks/a");
  ASSERT_EQ(def.status, 200);
  const json doc = json::parse(def.body);
  EXPECT_EQ(doc["sample_rate"], 16000);
  EXPECT_EQ(doc["duration"], 0.5);
  EXPECT_EQ(doc["peaks"].size(), 4000u);
  EXPECT_TRUE(def.body.starts_with(R"({"sample_rate":16000,"duration":0.5,"peaks":[)"));
  EXPECT_EQ(values(get(port(), "/api/peaks/a?px=0")), 2u);
  EXPECT_EQ(values(get(port(), "/api/peaks/a?px=50000")), 40000u);
  EXPECT_EQ(values(get(port(), "/api/peaks/a?px=%2B7&PX=5")), 14u);

  // Bad px values get 400 in plain text with the deserializer's message. 4294967296 is one past
  // the 32-bit unsigned maximum, and a repeated px is rejected.
  const struct {
    const char* query;
    const char* message;
  } bad[] = {
      {"px=-1", "invalid digit found in string"},
      {"px=abc", "invalid digit found in string"},
      {"px=", "cannot parse integer from empty string"},
      {"px=4294967296", "number too large to fit in target type"},
      {"px=1&px=2", "duplicate field `px`"},
  };
  for (const auto& b : bad) {
    const Reply r = get(port(), std::string("/api/peaks/a?") + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.body, std::string("Failed to deserialize query string: ") + b.message);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }

  // With gzip weighted at q=0.5, br is chosen. gzip alone gives gzip, and identity gives no
  // encoding. Each decompressed body equals the uncompressed one.
  const Reply br = get(port(), "/api/peaks/a", {"Accept-Encoding: gzip;q=0.5, br"});
  EXPECT_EQ(br.header("content-encoding"), "br");
  EXPECT_EQ(unbrotli(br.body), def.body);
  const Reply gz = get(port(), "/api/peaks/a", {"Accept-Encoding: gzip"});
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(gunzip(gz.body), def.body);
  EXPECT_FALSE(get(port(), "/api/peaks/a", {"Accept-Encoding: identity"}).has("content-encoding"));
  // Another recording, another cache entry, compressed alike.
  EXPECT_EQ(get(port(), "/api/peaks/spk1/day2/utt_003?px=2000", {"Accept-Encoding: gzip"}).header("content-encoding"),
            "gzip");
}

TEST_F(ViewerHttp, PeaksOfARemovedFileComeFromTheCache) {
  write_wav(root() / "gone.wav", tone(0.1));
  {
    // The index mutex is held while its scan time moves five seconds back, since server threads
    // read the index. The index then counts as older when gone.wav is first requested.
    std::lock_guard lock(viewer_->viewer().state().index->mutex);
    viewer_->viewer().state().index->index.scanned_at -= std::chrono::seconds(5);
  }
  const Reply first = get(port(), "/api/peaks/gone?px=10");
  ASSERT_EQ(first.status, 200);
  // With the file gone, the second peaks reply is identical, so it comes from the cache, while
  // audio, which reads the file, is 404.
  fs::remove(root() / "gone.wav");
  EXPECT_EQ(get(port(), "/api/peaks/gone?px=10").body, first.body);
  EXPECT_EQ(get(port(), "/api/audio/gone").status, 404);
}

// Dot segments, raw or percent-encoded, absolute paths, an encoded backslash and the outside
// symlink must all give 404 with nothing of the outside files in the body.
TEST_F(ViewerHttp, TraversalAttemptsReadNothingOutsideTheFolder) {
  const char* targets[] = {
      "/api/audio/../secret",
      "/api/audio/..%2Fsecret",
      "/api/audio/%2e%2e%2fsecret",
      "/api/audio/%2e%2e/%2e%2e/etc/passwd",
      "/api/audio//etc/passwd",
      "/api/audio/%2Fetc%2Fpasswd",
      "/api/audio/leak",
      "/api/peaks/leak",
      "/api/textgrid/../../etc/passwd",
      "/api/peaks/..%5Csecret",
      "/assets/../index.html",
      "/assets/%2e%2e/%2e%2e/etc/passwd",
      "/api/audio/spk1/..%2F..%2Fsecret",
  };
  for (const char* t : targets) {
    const Reply r = get(port(), t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << t;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << t;
  }
  // Paths outside the API never read files: at most the page.
  for (const char* t : {"/../secret", "/..%2F..%2Fetc%2Fpasswd", "/%2e%2e/%2e%2e/etc/passwd"}) {
    const Reply r = get(port(), t);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << t;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << t;
  }
}

TEST_F(ViewerHttp, NoCrossOriginHeadersAndForeignHostsRefused) {
  for (const char* target : {"/api/files", "/api/peaks/a", "/api/audio/ten", "/api/textgrid/a"}) {
    const Reply r = get(port(), target, {"Origin: http://evil.example"});
    EXPECT_EQ(r.status, 200) << target;
    // The first 12 characters of each header name are compared without case, so no Access-Control
    // header of any kind passes.
    for (const auto& [name, value] : r.headers)
      EXPECT_FALSE(boost::beast::iequals(name.substr(0, 12), "access-contr")) << target << " " << name;
  }
  Connection c(port());
  // An OPTIONS preflight is not handled at all: 405 and no allow-origin.
  const Reply preflight =
      c.request("OPTIONS", "/api/files", {"Origin: http://evil.example", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(preflight.status, 405);
  EXPECT_FALSE(preflight.has("access-control-allow-origin"));

  // Only loopback names pass: localhost in any case with any port, names under .localhost, any
  // 127.x.y.z address and [::1]. Other hosts get 403, including a name that merely begins with a
  // loopback address.
  const struct {
    const char* host;
    unsigned status;
  } hosts[] = {
      {"evil.example", 403}, {"evil.example:7878", 403}, {"192.168.1.5", 403}, {"127.0.0.1.evil.example", 403},
      {"localhost", 200},    {"LOCALHOST:8080", 200},    {"127.0.0.1:1", 200}, {"127.1.2.3", 200},
      {"[::1]:7878", 200},   {"app.localhost", 200},
  };
  for (const auto& h : hosts) {
    Connection hc(port());
    EXPECT_EQ(hc.request("GET", "/api/files", {}, h.host).status, h.status) << h.host;
  }
}

// The test is skipped when index.html is not embedded. Paths without an extension, including
// dotfiles and query strings, return the page. Missing paths with an extension or under assets/
// get a plain "not found" 404. The leading slashes of "///favicon.svg" are collapsed.
TEST_F(ViewerHttp, EmbeddedAssetsAndClientRoutes) {
  const auto table = embedded_assets();
  if (!find_asset("index.html")) GTEST_SKIP() << "the web application was not built into this program";
  const Reply page = get(port(), "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html");
  EXPECT_EQ(page.header("cache-control"), "no-cache");
  EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos);
  EXPECT_EQ(get(port(), "/index.html").body, page.body);
  EXPECT_EQ(get(port(), "/files/sub/utt1").body, page.body);
  EXPECT_EQ(get(port(), "/?x=1").body, page.body);
  EXPECT_EQ(get(port(), "/.hidden").body, page.body);
  const Reply icon = get(port(), "///favicon.svg");
  EXPECT_EQ(icon.header("content-type"), "image/svg+xml");
  EXPECT_EQ(icon.header("cache-control"), "no-cache");
  for (const char* missing : {"/files/sub/utt1.wav", "/assets/missing.js", "/nothing."}) {
    const Reply r = get(port(), missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "not found");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  int scripts = 0;
  // Each embedded asset is served byte for byte. Files under assets/ get a one-year immutable
  // cache and all others no-cache, and the table holds exactly one script.
  for (const EmbeddedAsset& a : table) {
    const Reply r = get(port(), "/" + std::string(a.path));
    ASSERT_EQ(r.status, 200) << a.path;
    EXPECT_TRUE(r.body == std::string(reinterpret_cast<const char*>(a.data.data()), a.data.size()));
    EXPECT_EQ(r.header("cache-control"),
              a.path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    if (a.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(r.header("content-type"), "text/javascript");
    }
    if (a.path.ends_with(".css")) {
      EXPECT_EQ(r.header("content-type"), "text/css");
    }
    if (a.path.ends_with(".woff2")) {
      EXPECT_EQ(r.header("content-type"), "font/woff2");
    }
    EXPECT_FALSE(r.has("access-control-allow-origin"));
  }
  EXPECT_EQ(scripts, 1);
}

TEST_F(ViewerHttp, Http2PrefaceIsRefused) {
  Connection c(port());
  c.send_raw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  const Reply r = c.read();
  // Either 505 or 400 is accepted, but the server must close the connection.
  EXPECT_TRUE(r.status == 505 || r.status == 400) << r.status;
  EXPECT_TRUE(c.closed_by_peer());
}

// A file that shrinks while it is streamed: the connection ends early instead of
// completing a body shorter than its Content-Length. The file shrinks once the
// headers are in; the server cannot have sent it whole by then, since the
// client reads nothing more and the socket buffers hold far less than 48 MiB.
TEST(ViewerStreaming, FileShrinkingWhileSentDropsTheConnection) {
  TempDir dir;
  const std::size_t size = 48u << 20;
  write_text(dir / "long.wav", pattern(size));
  ServeArgs args;
  args.dir = dir.path();
  RunningViewer viewer(args);
  Connection c(viewer.port());
  c.send_raw("GET /api/audio/long HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The callback shrinks the file from 48 MiB to 1 MiB while the reply is in progress. The headers
  // still promise the original size, and the body stops short.
  const Reply r = c.read(false, [&] { fs::resize_file(dir / "long.wav", 1 << 20); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), std::to_string(size));
  EXPECT_FALSE(r.complete);
  EXPECT_LT(r.body.size(), size);
}

// A FIFO under an audio name: every request about it is answered at once, more
// of them than there are handler threads, and the viewer goes on serving.
TEST(ViewerFiles, FifoUnderAnAudioNameNeverHoldsAHandler) {
  TempDir dir;
  const fs::path fifo = dir / "p.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_wav(dir / "a.wav", tone(0.1));
  // With only two blocking threads, the eight requests below would run out of handlers if any of
  // them waited on the FIFO.
  RunningViewer viewer({.dir = dir.path()}, {.print_banner = false, .blocking_threads = 2});
  // Waits up to 20 s for an answer. Otherwise it opens the FIFO for writing, non-blocking, up to
  // 100 times, to release any handler stuck opening it, and returns nullopt.
  const auto answered = [&](const std::string& target) -> std::optional<Reply> {
    Connection c(viewer.port());
    c.send_raw("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    if (c.wait_readable(std::chrono::seconds(20))) return c.read();
    // Let the handler that waits in open() go, so the viewer can stop.
    for (int i = 0; i < 100; ++i) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    return std::nullopt;
  };
  for (int i = 0; i < 4; ++i) {
    // A different px on each round gives every peaks request its own query.
    const auto peaks = answered("/api/peaks/p?px=" + std::to_string(10 + i));
    ASSERT_TRUE(peaks) << "a peaks request waited on the FIFO";
    EXPECT_EQ(peaks->status, 422);
    const auto audio = answered("/api/audio/p");
    ASSERT_TRUE(audio) << "an audio request waited on the FIFO";
    EXPECT_EQ(audio->status, 404);
  }
  const auto files = answered("/api/files");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->status, 200);
  // A real recording is still served after all the FIFO requests.
  EXPECT_EQ(answered("/api/peaks/a?px=4")->status, 200);
}

// Connections that keep the server waiting are closed after the idle timeout: one
// that sends nothing, half a request, nothing after a kept-alive answer, or
// stops reading a long answer. One that reads slowly but steadily is served to
// the end, however long that takes.
TEST(ViewerConnections, IdleConnectionsAreClosedSlowReadersServed) {
  TempDir dir;
  const std::size_t size = 6u << 20;  // more than the socket buffers hold
  write_text(dir / "long.wav", pattern(size));
  const std::size_t slow_size = 2u << 20;
  write_text(dir / "mid.wav", pattern(slow_size));
  const auto timeout = std::chrono::milliseconds(400);
  // The idle timeout is 400 ms. all_closed polls the connection count every 20 ms for up to 30 s.
  RunningViewer viewer({.dir = dir.path()}, {.print_banner = false, .idle_timeout = timeout});
  const auto all_closed = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (viewer.viewer().connections() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return viewer.viewer().connections() == 0;
  };
  {
    Connection silent(viewer.port());
    Connection half(viewer.port());
    half.send_raw("GET /api/files HTTP/1.1\r\nHo");
    Connection kept(viewer.port());
    EXPECT_EQ(kept.request("GET", "/api/files").status, 200);
    Connection deaf("127.0.0.1", viewer.port(), 4096);
    deaf.send_raw("GET /api/audio/long HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // deaf is counted by all_closed but not checked with closed_by_peer.
    EXPECT_TRUE(all_closed()) << viewer.viewer().connections() << " connection(s) still open";
    EXPECT_TRUE(silent.closed_by_peer());
    EXPECT_TRUE(half.closed_by_peer());
    EXPECT_TRUE(kept.closed_by_peer());
  }
  // Pieces of at most 64 KiB, a pause of a quarter of the timeout after each:
  // seconds in all, far beyond the timeout, with steady progress.
  Connection slow("127.0.0.1", viewer.port(), 64 << 10);
  slow.send_raw("GET /api/audio/mid HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string received;
  // 2 MiB in pieces of at most 64 KiB takes at least 32 reads, each followed by a 100 ms pause:
  // over 3.2 s, eight times the timeout. An empty read means the server closed, which Connection:
  // close makes it do after the body.
  for (;;) {
    const std::string piece = slow.read_some(64 << 10);
    if (piece.empty()) break;
    received += piece;
    std::this_thread::sleep_for(timeout / 4);
  }
  // The body starts after the first blank line, and its length and bytes must match the whole
  // file.
  const auto body = received.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(received.size() - body - 4, slow_size);
  EXPECT_TRUE(received.substr(body + 4) == pattern(slow_size));
}

}  // namespace
}  // namespace lumra::test
