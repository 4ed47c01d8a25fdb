/*
 * Routes each request to a handler by its path. For a request that arrived on a loopback address,
 * the Host check runs first. Prefix matching then picks a route, and any method but GET or HEAD on
 * a matched route gets 405. The captured tail is percent-decoded and refused unless it is UTF-8.
 * The files, TextGrid and peaks answers are compressed when large enough and the client accepts an
 * encoding. Every handler reads the AppState held by the Router; audio and asset responses are
 * returned as their handlers build them.
 */
#include "serve/router.h"

#include <boost/asio/ip/address.hpp>

#include "base/text.h"
#include "serve/api.h"
#include "serve/assets.h"
#include "serve/compress.h"

namespace lumra::serve {
namespace {

enum class Route { Files, TextGrid, Peaks, Audio, Asset, Fallback };

struct Match {
  Route route;
  std::string_view rest;  // the raw catch-all capture
};

Match match(std::string_view path) {
  // An exact match only: "/api/files/" matches no prefix below either and ends up at Fallback.
  if (path == "/api/files") return {Route::Files, {}};
  static constexpr std::pair<std::string_view, Route> kPrefixes[] = {
      {"/api/textgrid/", Route::TextGrid},
      {"/api/peaks/", Route::Peaks},
      {"/api/audio/", Route::Audio},
      {"/assets/", Route::Asset},
  };
  // A prefix must be strictly shorter than the path, so an empty capture falls back: "/assets/" (8
  // bytes, equal to the prefix) goes to Fallback, while "/assets/app.js" gives Asset with rest
  // "app.js".
  for (const auto& [prefix, route] : kPrefixes)
    if (path.size() > prefix.size() && path.starts_with(prefix)) return {route, path.substr(prefix.size())};
  return {Route::Fallback, {}};
}

Response plain(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.set_header("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

void compress(Response& r, const Request& request) {
  // A streamed body or one already encoded is left as it is.
  if (r.stream || r.header("content-encoding")) return;
  const std::string_view body = r.body_view();
  if (body.size() < kMinCompressBytes) return;
  const Coding coding = choose_coding(request.header("accept-encoding").value_or(""));
  if (coding == Coding::Identity) return;
  r.body = coding == Coding::Brotli ? brotli_compress(body) : gzip_compress(body);
  // body_view may have come from shared_body; clearing it leaves body, now compressed, as the only
  // body set.
  r.shared_body.reset();
  r.set_header("Content-Encoding", coding == Coding::Brotli ? "br" : "gzip");
  // Tells caches that the bytes depend on the client's accept-encoding.
  r.set_header("Vary", "accept-encoding");
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h;
  // Lowercases ASCII letters only, so "LocalHost" and "localhost" compare equal.
  for (char c : host) h += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string_view name(h);
  if (name.starts_with("[")) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = name.substr(close + 1);
    // After a bracketed address only a port may follow: "[::1]:7878" passes, "[::1]x" is refused.
    if (!after.empty() && !after.starts_with(":")) return false;
    name = name.substr(1, close - 1);
  } else if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  // A fully qualified form with a trailing dot counts the same: "localhost." becomes "localhost".
  if (name.ends_with(".")) name.remove_suffix(1);
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  // Anything not a localhost name must parse as an IP literal; a parse error means false.
  const auto addr = boost::asio::ip::make_address(std::string(name), ec);
  return !ec && addr.is_loopback();
}

Response Router::handle(const Request& request) const {
  if (request.on_loopback) {
    // A request with no Host header passes this check.
    if (const auto host = request.header("host"); host && !is_loopback_host(*host))
      return plain(403, "forbidden: this viewer answers only requests addressed to a loopback host\n");
  }
  const Match m = match(request.path());
  // Fallback is handled before the method check, so any method on an unmatched path reaches
  // handle_fallback.
  if (m.route == Route::Fallback) return handle_fallback(request.path());
  if (request.method != "GET" && request.method != "HEAD") {
    Response r;
    r.status = 405;
    r.set_header("Allow", "GET,HEAD");
    return r;
  }
  if (m.route == Route::Files) {
    Response r = handle_files(state_);
    compress(r, request);
    return r;
  }
  const std::string capture = percent_decode(m.rest);
  // utf8_lossy replaces invalid bytes, so any change means the capture was not UTF-8: "%FF"
  // decodes to one byte 0xFF and gets 400.
  if (base::text::utf8_lossy(capture) != capture)
    return plain(400, "Invalid URL: the path holds bytes that are not UTF-8\n");
  switch (m.route) {
    case Route::TextGrid: {
      Response r = handle_textgrid(state_, capture);
      compress(r, request);
      return r;
    }
    case Route::Peaks: {
      const auto query = parse_peaks_query(request.query());
      // parse_peaks_query yields either an error text or a PeaksQuery; the error is shown to the
      // client.
      if (const auto* error = std::get_if<std::string>(&query))
        return plain(400, "Failed to deserialize query string: " + *error);
      Response r = handle_peaks(state_, capture, std::get<PeaksQuery>(query));
      compress(r, request);
      return r;
    }
    case Route::Audio:
      return handle_audio(state_, capture, request);
    case Route::Asset:
      return handle_asset(capture);
    // Files and Fallback returned earlier, so no listed route arrives here.
    default:
      return not_found_response();
  }
}

Router build_router(AppState state) { return Router(std::move(state)); }

}  // namespace lumra::serve
