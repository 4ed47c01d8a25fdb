/*
 * Parses Accept-Encoding into weights for br, gzip and "*", then picks a coding; each compressor
 * encodes a whole body in one call into a buffer sized by the library's bound.
 */
#include "serve/compress.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "serve/http.h"

namespace lumra::serve {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Example: "level=1;q=0.5" gives 0.5; a q that is not a number or lies outside 0 to 1 counts as 0,
// refusing the coding.
double parse_q(std::string_view params) {
  // params: ";q=0.5" possibly among others
  double q = 1.0;
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      char* end = nullptr;
      const std::string v(p.substr(2));
      q = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || q < 0 || q > 1) q = 0;
    }
  }
  return q;
}

}  // namespace

Coding choose_coding(std::string_view accept) {
  double br = -1, gz = -1, star = -1;
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    const std::string_view item = trim(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    // Empty items, from "gzip,,br" or a trailing comma, are skipped.
    if (item.empty()) continue;
    const auto semi = item.find(';');
    const std::string_view name = trim(item.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1.0 : parse_q(item.substr(semi + 1));
    if (iequals(name, "br"))
      br = q;
    else if (iequals(name, "gzip") || iequals(name, "x-gzip"))
      gz = q;
    else if (name == "*")
      star = q;
  }
  // -1 means not named; a coding not named takes the weight of "*", and stays -1 without one.
  if (br < 0) br = star;
  if (gz < 0) gz = star;
  // Example: "gzip;q=0.8, br;q=0.5" gives gzip; "*;q=0.3" gives Brotli, which wins the tie;
  // "br;q=0" or an empty header gives Identity.
  if (br > 0 && br >= gz) return Coding::Brotli;
  if (gz > 0) return Coding::Gzip;
  return Coding::Identity;
}

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  // windowBits 15+16 makes zlib write a gzip header and trailer instead of a raw zlib stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  std::string out;
  // deflateBound leaves room for a single Z_FINISH call to finish the stream, so any result other
  // than Z_STREAM_END is treated as failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(written);
  return out;
}

std::string brotli_compress(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  // Quality 5: a good ratio for JSON at a cost that suits per-request compression.
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli: compression failed");
  // BrotliEncoderCompress takes size as the buffer's capacity and sets it to the encoded length,
  // which trims the buffer here.
  out.resize(size);
  return out;
}

}  // namespace lumra::serve
