// The viewer's routing table and its layers.
//
//   GET /api/files            file list           compressed
//   GET /api/textgrid/{*id}   one TextGrid        compressed
//   GET /api/peaks/{*id}      waveform peaks      compressed
//   GET /api/audio/{*id}      audio, byte ranges  sent as stored
//   GET /assets/{*path}       embedded assets     sent as stored
//   anything else             the page, an asset or 404
//
// HEAD answers like GET without a body; other methods on the five routes get
// 405 with an empty body and "Allow: GET,HEAD". Captured ids are percent-decoded.
//
// The API is for the page served from the same origin: no response carries
// cross-origin (CORS) headers, so pages of other origins cannot read it. When the
// server listens on a loopback address only, requests whose Host is not a
// loopback name or address are refused with 403 (a DNS-rebinding page would send
// its own host name).
#pragma once

#include <string_view>

#include "serve/file_index.h"
#include "serve/http.h"

namespace lumra::serve {

struct RouterOptions {
  bool loopback_only = false;  // refuse foreign Host headers
};

class Router {
 public:
  Router(AppState state, RouterOptions options) : state_(std::move(state)), options_(options) {}

  // Answers one request. Blocks on file work; thread-safe.
  Response handle(const Request& request) const;
  const AppState& state() const { return state_; }

 private:
  AppState state_;
  RouterOptions options_;
};

Router build_router(AppState state, RouterOptions options = {});

// True for "localhost", names ending in ".localhost", 127.0.0.0/8 and [::1],
// with or without a port.
bool is_loopback_host(std::string_view host);

}  // namespace lumra::serve
