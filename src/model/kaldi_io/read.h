// The lowest layer of the Kaldi object reader: a forward-only cursor over one
// member held whole in memory, the binary header check, and readers of the basic
// values, tokens, matrices, vectors and integer vectors of Kaldi's binary form.
//
// Binary encodings (little-endian):
//   signed 32-bit integer   size byte 4, 4 bytes
//   unsigned 32-bit integer size byte 252 (the signed byte -4), 4 bytes
//   float                   size byte 4 and a single, or size byte 8 and a double
//   token                   white space (9, 10, 12, 13, 32; not 11) skipped, then
//                           the bytes up to the next white-space byte or the end;
//                           one following space is consumed
//   matrix                  "FM" (singles) or "DM" (doubles), int rows, int
//                           columns, the elements row-major without size bytes
//   vector                  "FV" or "DV", int length, the elements
//   integer vector          size byte 4, a raw 4-byte signed count, the elements
// Doubles are narrowed to the nearest single (ties to even).
//
// Every reader either returns its value and moves the cursor past it, or throws
// a base::Error whose root is a `KaldiReadError` (errors.h) with an offset into
// the member's bytes (the "\0" of the header is offset 0): Eof names where the
// missing bytes should start and how many are missing, BadWidth the size byte,
// BadToken where the token read began (before skipped white space), Malformed
// the start of the matrix, vector or integer vector. Nothing is allocated for a
// count before the bytes it claims have been found in the member. One reader is
// used by one thread; the bytes must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/errors.h"

namespace lumra::model {

struct KaldiReader {
  std::string_view data;  // the member's bytes, owned by the caller
  std::size_t pos = 0;    // the next byte to read

  std::size_t remaining() const { return data.size() - pos; }
  // The first byte at or after `pos` that is not white space, without moving.
  std::optional<std::uint8_t> peek_non_space() const;
};

// A matrix as read: `rows` x `cols` singles, row-major.
struct KaldiMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;

  bool operator==(const KaldiMatrix&) const = default;
};

// Tokens longer than this are returned cut to this many bytes followed by "…",
// so that a hostile member cannot make an error message as large as itself;
// such a token never equals a token the readers expect.
inline constexpr std::size_t kMaxTokenBytes = 256;

// Throws the error as a base::Error rooted in it.
[[noreturn]] void throw_kaldi(KaldiReadError error);

// A reader just after the "\0B" header. NotBinary when the first two bytes differ;
// Eof {offset = length, need = 2 - length} for a member shorter than the header.
KaldiReader check_binary_header(std::string_view bytes);

std::int32_t read_int32(KaldiReader& r);
std::uint32_t read_uint32(KaldiReader& r);
float read_float(KaldiReader& r);
std::string read_token(KaldiReader& r);
void expect_token(KaldiReader& r, std::string_view expected);
KaldiMatrix read_matrix(KaldiReader& r);
std::vector<float> read_vector(KaldiReader& r);
std::vector<std::int32_t> read_int_vector(KaldiReader& r);
// The next n bytes (a view into the data).
std::string_view take_bytes(KaldiReader& r, std::size_t n);
// The singles a block of little-endian singles (width 4) or doubles (width 8)
// holds, in order; a trailing partial element is ignored.
std::vector<float> decode_float_block(std::string_view block, std::size_t width);

// The capacity to reserve for `count` elements that each take at least
// `min_bytes` of the remaining data and `elem_size` bytes of memory: never more
// than the data can hold, nor more than 1 MiB ahead of it.
std::size_t capped_reserve(const KaldiReader& r, std::uint64_t count, std::size_t min_bytes, std::size_t elem_size);

}  // namespace lumra::model
