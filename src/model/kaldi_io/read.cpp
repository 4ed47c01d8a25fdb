/*
 * Decodes the values of Kaldi's binary form from a KaldiReader cursor over one member held in
 * memory. check_binary_header gives a cursor just past the two header bytes. Each reader then
 * checks a size byte or type token and confirms, through need_at or element_bytes, that the
 * claimed bytes exist before it copies or allocates anything. It loads them with memcpy and moves
 * pos past them. Matrices and vectors share block_type for the choice between single and double
 * and decode_float_block for narrowing, and every failure leaves through throw_kaldi with a byte
 * offset.
 */
#include "model/kaldi_io/read.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/error.h"
#include "base/text.h"

namespace lumra::model {
namespace {

// load copies raw bytes into T without swapping, so host order must equal the files' little-endian
// order.
static_assert(std::endian::native == std::endian::little, "the readers decode little-endian bytes in place");

constexpr std::size_t kMaxPreallocBytes = std::size_t(1) << 20;

// Vertical tab (11) is not in this set, so it counts as part of a token.
bool is_space(std::uint8_t b) { return b == 9 || b == 10 || b == 12 || b == 13 || b == 32; }

std::uint8_t byte_at(const KaldiReader& r, std::size_t i) { return static_cast<std::uint8_t>(r.data[i]); }

template <class T>
T load(const char* p) {
  // memcpy lets p sit at any alignment inside the member.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Eof when fewer than n bytes remain at `at`.
void need_at(const KaldiReader& r, std::size_t at, std::size_t n) {
  // Comparing n with the bytes left avoids computing at + n, which could wrap; at must not exceed
  // the size. Example: size 10, at 8, n 4 gives eof(8, 2).
  if (n > r.data.size() - at) throw_kaldi(KaldiReadError::eof(at, at + n - r.data.size()));
}

// The shared shape of the three basic-value readers: the size byte, then its
// payload. Returns the size byte; `pos` is left on the payload.
std::uint8_t size_byte(KaldiReader& r, const char* what, bool accept8) {
  const std::size_t p = r.pos;
  need_at(r, p, 1);
  const std::uint8_t s = byte_at(r, p);
  r.pos = p + 1;
  // The unsigned reader takes exactly 252, the others 4, and only read_float also takes 8. The
  // payload is 8 bytes just for size byte 8.
  const bool ok = std::string_view(what) == "unsigned integer" ? s == 252 : (s == 4 || (accept8 && s == 8));
  if (!ok) throw_kaldi(KaldiReadError::bad_width(p, what, 4, s));
  const std::size_t w = s == 8 ? 8 : 4;
  need_at(r, p + 1, w);
  return s;
}

// A matrix or vector: the type token, the dimensions, the elements.
struct Block {
  std::size_t start;
  std::size_t width;
};

// p is taken before read_token skips white space, so a BadToken offset points where the read
// began.
Block block_type(KaldiReader& r, std::string_view single, std::string_view dbl, std::string_view expected) {
  const std::size_t p = r.pos;
  const std::string t = read_token(r);
  if (t == single) return {p, 4};
  if (t == dbl) return {p, 8};
  throw_kaldi(KaldiReadError::bad_token(p, std::string(expected), t));
}

// The element bytes of `count` elements of `width` bytes, the count computed
// without wrap-around.
std::string_view element_bytes(KaldiReader& r, std::uint64_t count, std::size_t width) {
  const std::size_t left = r.remaining();
  // Tests count * width > left without multiplying. Example: left 10, width 4, count 3 gives 3 >
  // 2, so Eof with need 12 - 10 = 2.
  if (count > left / width) {
    // The shortfall saturates where count * width would not fit.
    const std::size_t need = count > (SIZE_MAX - 0) / width ? SIZE_MAX : static_cast<std::size_t>(count) * width - left;
    throw_kaldi(KaldiReadError::eof(r.pos, need));
  }
  return take_bytes(r, static_cast<std::size_t>(count) * width);
}

}  // namespace

void throw_kaldi(KaldiReadError error) { throw base::Error::from_root(std::move(error)); }

std::optional<std::uint8_t> KaldiReader::peek_non_space() const {
  for (std::size_t i = pos; i < data.size(); ++i)
    if (!is_space(static_cast<std::uint8_t>(data[i]))) return static_cast<std::uint8_t>(data[i]);
  return std::nullopt;
}

std::size_t capped_reserve(const KaldiReader& r, std::uint64_t count, std::size_t min_bytes, std::size_t elem_size) {
  // fit is how many elements the remaining data could hold; max(…, 1) avoids division by zero.
  // Example: remaining 100, min_bytes 8, elem_size 16, count 1000 gives min(1000, 12, 65536) = 12.
  const std::uint64_t fit = r.remaining() / std::max<std::size_t>(min_bytes, 1);
  const std::uint64_t mem = kMaxPreallocBytes / std::max<std::size_t>(elem_size, 1);
  return static_cast<std::size_t>(std::min({count, fit, mem}));
}

KaldiReader check_binary_header(std::string_view bytes) {
  if (bytes.size() < 2) throw_kaldi(KaldiReadError::eof(bytes.size(), 2 - bytes.size()));
  if (bytes[0] != '\0' || bytes[1] != 'B')
    throw_kaldi(KaldiReadError::not_binary({static_cast<std::uint8_t>(bytes[0]), static_cast<std::uint8_t>(bytes[1])}));
  return KaldiReader{bytes, 2};
}

std::int32_t read_int32(KaldiReader& r) {
  // size_byte has already confirmed that 4 payload bytes follow pos, so this load stays in bounds.
  size_byte(r, "integer", false);
  const auto v = load<std::int32_t>(r.data.data() + r.pos);
  r.pos += 4;
  return v;
}

std::uint32_t read_uint32(KaldiReader& r) {
  size_byte(r, "unsigned integer", false);
  const auto v = load<std::uint32_t>(r.data.data() + r.pos);
  r.pos += 4;
  return v;
}

float read_float(KaldiReader& r) {
  if (size_byte(r, "float", true) == 8) {
    const auto v = load<double>(r.data.data() + r.pos);
    r.pos += 8;
    return static_cast<float>(v);
  }
  const auto v = load<float>(r.data.data() + r.pos);
  r.pos += 4;
  return v;
}

std::string read_token(KaldiReader& r) {
  while (r.pos < r.data.size() && is_space(byte_at(r, r.pos))) ++r.pos;
  if (r.pos == r.data.size()) throw_kaldi(KaldiReadError::eof(r.pos, 1));
  const std::size_t start = r.pos;
  while (r.pos < r.data.size() && !is_space(byte_at(r, r.pos))) ++r.pos;
  const std::string_view raw = r.data.substr(start, r.pos - start);
  // Only a following byte 32 is consumed; a newline or tab after the token is left for the next
  // read.
  if (r.pos < r.data.size() && byte_at(r, r.pos) == 32) ++r.pos;
  if (raw.size() <= kMaxTokenBytes) return base::text::utf8_lossy(raw);
  return base::text::utf8_lossy(raw.substr(0, kMaxTokenBytes)) + "\u2026";
}

void expect_token(KaldiReader& r, std::string_view expected) {
  const std::size_t p = r.pos;
  std::string t = read_token(r);
  if (t != expected) throw_kaldi(KaldiReadError::bad_token(p, std::string(expected), std::move(t)));
}

std::string_view take_bytes(KaldiReader& r, std::size_t n) {
  need_at(r, r.pos, n);
  const std::string_view out = r.data.substr(r.pos, n);
  r.pos += n;
  return out;
}

std::vector<float> decode_float_block(std::string_view block, std::size_t width) {
  // Integer division drops a partial tail: 12 bytes of width 8 give one element.
  const std::size_t n = block.size() / width;
  std::vector<float> out(n);
  if (width == 8) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(load<double>(block.data() + 8 * i));
  } else if (n != 0) {
    std::memcpy(out.data(), block.data(), 4 * n);
  }
  return out;
}

KaldiMatrix read_matrix(KaldiReader& r) {
  const Block b = block_type(r, "FM", "DM", "FM or DM");
  const std::int32_t rows = read_int32(r);
  const std::int32_t cols = read_int32(r);
  // Negative dimensions are refused before the product is formed.
  if (rows < 0 || cols < 0)
    throw_kaldi(KaldiReadError::malformed(b.start, fmt::format("negative matrix dims {}x{}", rows, cols)));
  // Both factors are below 2^31, so the 64-bit product cannot wrap.
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
  const std::string_view bytes = element_bytes(r, count, b.width);
  return KaldiMatrix{static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
                     decode_float_block(bytes, b.width)};
}

std::vector<float> read_vector(KaldiReader& r) {
  const Block b = block_type(r, "FV", "DV", "FV or DV");
  const std::int32_t n = read_int32(r);
  if (n < 0) throw_kaldi(KaldiReadError::malformed(b.start, fmt::format("negative vector dim {}", n)));
  return decode_float_block(element_bytes(r, static_cast<std::uint64_t>(n), b.width), b.width);
}

std::vector<std::int32_t> read_int_vector(KaldiReader& r) {
  // Here the size byte gives the element width, and the count follows raw with no size byte of its
  // own, so pos ends at p + 5.
  const std::size_t p = r.pos;
  need_at(r, p, 1);
  const std::uint8_t s = byte_at(r, p);
  if (s != 4) throw_kaldi(KaldiReadError::bad_width(p, "integer-vector element", 4, s));
  need_at(r, p + 1, 4);
  const auto n = load<std::int32_t>(r.data.data() + p + 1);
  r.pos = p + 5;
  if (n < 0) throw_kaldi(KaldiReadError::malformed(p, fmt::format("negative integer-vector length {}", n)));
  const std::string_view bytes = element_bytes(r, static_cast<std::uint64_t>(n), 4);
  std::vector<std::int32_t> out(static_cast<std::size_t>(n));
  // bytes.size() is exactly 4 * n, the size of out.
  if (n != 0) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace lumra::model
