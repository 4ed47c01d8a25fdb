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
// cross-origin (CORS) headers, so pages of other origins cannot read it. A
// request that arrives on a loopback address (whatever address the server was
// bound to, 0.0.0.0 and :: included) and whose Host is not a loopback name or
// address is refused with 403: a DNS-rebinding page would send its own host
// name. Requests arriving on other addresses are answered whatever their Host.
#pragma once

#include <string_view>

#include "serve/file_index.h"
#include "serve/http.h"

namespace lumra::serve {

class Router {
 public:
  explicit Router(AppState state) : state_(std::move(state)) {}

  // Answers one request. Blocks on file work; thread-safe.
  Response handle(const Request& request) const;
  const AppState& state() const { return state_; }

 private:
  AppState state_;
};

Router build_router(AppState state);

// True for "localhost", names ending in ".localhost", 127.0.0.0/8 and [::1],
// with or without a port.
bool is_loopback_host(std::string_view host);

}  // namespace lumra::serve
