/*
 * Serves the viewer files built into the program. find_asset looks a path up in a table sorted by
 * path; handle_asset serves names under assets/; handle_fallback maps any other URL to a file, or
 * to index.html when the URL has no extension.
 */
#include "serve/assets.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "serve/file_index.h"

namespace lumra::serve {

Response not_found_response() {
  Response r;
  r.status = 404;
  r.set_header("Content-Type", "text/plain; charset=utf-8");
  r.body = "not found";
  return r;
}

std::optional<Response> find_asset(std::string_view path, std::span<const EmbeddedAsset> table) {
  std::string key(path);
  // Backslashes become slashes before the lookup, so "a\b.js" and "a/b.js" find the same entry.
  std::replace(key.begin(), key.end(), '\\', '/');
  // lower_bound requires the table to be sorted by path in ascending order.
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const EmbeddedAsset& a, const std::string& k) { return a.path < k; });
  if (it == table.end() || it->path != key) return std::nullopt;
  Response r;
  r.set_header("Content-Type", content_type_for(path));
  r.set_header("Cache-Control", path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  // The embedded bytes are copied into the response body.
  r.body.assign(reinterpret_cast<const char*>(it->data.data()), it->data.size());
  return r;
}

std::optional<Response> find_asset(std::string_view path) { return find_asset(path, embedded_assets()); }

Response handle_asset(std::string_view path) {
  if (auto r = find_asset("assets/" + std::string(path))) return std::move(*r);
  return not_found_response();
}

Response handle_fallback(std::string_view uri_path, std::span<const EmbeddedAsset> table) {
  std::string_view path = uri_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string name = path.empty() ? std::string("index.html") : std::string(path);
  if (auto r = find_asset(name, table)) return std::move(*r);
  // A name with an extension that is not in the table gives 404, not the page. Extensionless
  // routes such as "/files/x" get index.html.
  if (path_extension(name)) return not_found_response();
  if (auto r = find_asset("index.html", table)) return std::move(*r);
  // Reaching this point means index.html itself is not in the table, so the request gets a 500
  // explaining how to build it.
  base::log::error(kServerLogTarget,
                   "the viewer page is missing from this program: run `npm ci && npm run build` in web/ "
                   "and rebuild lumra");
  Response r;
  r.status = 500;
  r.set_header("Content-Type", "text/plain; charset=utf-8");
  r.body =
      "The lumra viewer was not built into this program. Build it with `npm ci && npm run build` in web/, "
      "then rebuild lumra.\n";
  return r;
}

Response handle_fallback(std::string_view uri_path) { return handle_fallback(uri_path, embedded_assets()); }

}  // namespace lumra::serve
