// The web application built into the program: the table of embedded files
// (generated at build time from web/dist, sorted by path), the lookup of a
// requested path in it, `/assets/{*path}` and the fallback that serves the page
// for client-side routes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "serve/http.h"

namespace lumra::serve {

struct EmbeddedAsset {
  std::string_view path;                       // relative to the build output, "/" separators
  std::optional<std::uint64_t> last_modified;  // seconds since the epoch
  std::optional<std::uint64_t> created;
  std::array<std::uint8_t, 32> sha256;
  std::optional<std::string_view> mime_type;  // always absent: the type comes from the path
  std::span<const unsigned char> data;
};

// The table of this build (defined in the generated source).
std::span<const EmbeddedAsset> embedded_assets();

// 200 with the asset's bytes, Content-Type by extension and Cache-Control
// ("public, max-age=31536000, immutable" under "assets/", else "no-cache").
std::optional<Response> find_asset(std::string_view path, std::span<const EmbeddedAsset> table);
std::optional<Response> find_asset(std::string_view path);

// GET /assets/{*path}: the asset or 404 "not found".
Response handle_asset(std::string_view path);
// Every other request: an asset, 404 for a missing file-like path, else the page
// (500 with instructions when the page was not built into the program).
Response handle_fallback(std::string_view uri_path, std::span<const EmbeddedAsset> table);
Response handle_fallback(std::string_view uri_path);

Response not_found_response();

}  // namespace lumra::serve
