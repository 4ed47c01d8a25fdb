// The request and response values that the viewer's handlers work on, apart
// from the socket code (session.h) so handlers and the router test without one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serve/file_index.h"

namespace lumra::serve {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // as sent: path and query
  HeaderList headers;  // in order, names as sent
  // The connection's local address is a loopback address (127.0.0.0/8, ::1,
  // or ::ffff:127.x.y.z): the request came from this machine, where a page of
  // any site may have sent it under a rebound host name.
  bool on_loopback = false;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  // The target's path (before any "?") and query (after it, empty when none).
  std::string_view path() const;
  std::string_view query() const;
};

// A body read from an open file while it is being sent, in chunks.
struct FileStream {
  std::shared_ptr<ServedFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  unsigned status = 200;
  HeaderList headers;  // sent in this order; Content-Length is added when absent
  std::string body;
  std::shared_ptr<const std::string> shared_body;  // sent instead of `body` when set
  std::optional<FileStream> stream;                // sent instead of both when set

  std::string_view body_view() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
  std::uint64_t body_length() const { return stream ? stream->length : body_view().size(); }
  std::optional<std::string_view> header(std::string_view name) const;
  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

bool iequals(std::string_view a, std::string_view b);

// Percent-decodes %XX escapes (malformed escapes stay as they are); with
// `plus_as_space` also "+" as a space (form encoding).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// "Not Found" etc.
std::string_view reason_phrase(unsigned status);

// The status line and headers of `response` (HTTP/1.1), Content-Length added
// when the response has none, "Connection: close" when `close` is set.
std::string serialize_head(const Response& response, bool close);

// The media type for a file name's extension (ASCII case-insensitive), or
// "application/octet-stream". The extension is the text after the last "." of
// the last component; "..", names without "." and names whose only "." comes
// first have none.
std::string content_type_for(std::string_view path);
// The extension of the last path component by that rule, if any (possibly empty).
std::optional<std::string_view> path_extension(std::string_view path);

}  // namespace lumra::serve
