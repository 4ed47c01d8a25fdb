/*
 * Helpers behind the request and response values. ASCII case-insensitive comparison drives header
 * lookup on both types and media-type matching. The request target splits at its first "?" into
 * path and query, and serialize_head builds the HTTP/1.1 status line and header block sent ahead
 * of a body. Header lookups return views into the owning value's strings, so they stay valid only
 * while that value's header list is unchanged.
 */
#include "serve/http.h"

#include <array>

namespace lumra::serve {

namespace {
// Folds only ASCII A-Z; other bytes, including those of multi-byte UTF-8 text, compare as they
// are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Returns -1 for any non-hex character, which percent_decode treats as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  // A linear scan in sent order, so when a name repeats the first occurrence wins.
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t(target);
  // Without a "?", find gives npos and substr keeps the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t(target);
  const auto q = t.find('?');
  // A target ending in "?" yields an empty query, the same as having none.
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Two characters must follow the %: in "a%4" the escape is incomplete and is copied as is,
    // while "%41" becomes "A".
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // A "+" produced by decoding %2B was appended above, so only literal plus signs become spaces.
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string serialize_head(const Response& response, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += reason_phrase(response.status);
  out += "\r\n";
  for (const auto& [n, v] : response.headers) {
    out += n;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // The check is case-insensitive, so a handler's own "content-length" is not doubled. Otherwise
  // the length is the streamed range or the in-memory body: a 404 with body "nope" gives "HTTP/1.1
  // 404 Not Found", "Content-Length: 4", then the blank line.
  if (!response.header("content-length")) out += "Content-Length: " + std::to_string(response.body_length()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  const auto dot = last.rfind('.');
  // dot == 0 covers names such as ".bashrc". "archive.tar.gz" gives "gz", and "name." gives an
  // empty extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"css", "text/css"},       {"flac", "audio/flac"},       {"gif", "image/gif"},        {"htm", "text/html"},
      {"html", "text/html"},     {"ico", "image/x-icon"},      {"jpeg", "image/jpeg"},      {"jpg", "image/jpeg"},
      {"js", "text/javascript"}, {"json", "application/json"}, {"map", "application/json"}, {"mjs", "text/javascript"},
      {"mp3", "audio/mpeg"},     {"ogg", "audio/ogg"},         {"opus", "audio/opus"},      {"png", "image/png"},
      {"svg", "image/svg+xml"},  {"textgrid", "text/plain"},   {"txt", "text/plain"},       {"wav", "audio/wav"},
      {"woff", "font/woff"},     {"woff2", "font/woff2"},
  }};
  const auto ext = path_extension(path);
  // An empty extension from a trailing "." falls through to the default type; "A.PNG" still
  // matches "png".
  if (ext && !ext->empty()) {
    for (const auto& [e, type] : kTypes)
      if (iequals(e, *ext)) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace lumra::serve
