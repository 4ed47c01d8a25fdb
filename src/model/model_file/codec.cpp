/*
 * Implements the decoding steps of `Reader` that check what they read: bools and option tags,
 * LEB128 varints with a byte limit, UTF-8 strings, enum indices, and f32 sequences and matrices.
 * Every step takes bytes only through `byte`, `need` and `copy_out`, so a short buffer always ends
 * in the end-of-buffer message. Every count is checked against the bytes left before anything is
 * allocated.
 */
#include "model/model_file/codec.h"

#include <fmt/format.h>

#include <limits>

namespace lumra::model::codec {

// Puts the shared "Deserialization failed" prefix before the detail; callers rely on it to throw
// and never return.
void fail_deserialize(std::string_view detail) { throw CodecError(fmt::format("Deserialization failed: {}", detail)); }

bool Reader::boolean() {
  const std::uint8_t b = byte();
  if (b > 1) throw CodecError(std::string(kBadBool));
  return b == 1;
}

bool Reader::option_tag() {
  const std::uint8_t b = byte();
  if (b > 1) throw CodecError(std::string(kBadOptionTag));
  return b == 1;
}

// Seven payload bits per byte, lowest group first; for example, bytes 0xAC 0x02 give 0x2C | (0x02
// << 7) = 300, and the clear top bit of the second byte ends the loop.
std::uint32_t Reader::varint_u32() {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 5; ++i) {
    const std::uint8_t b = byte();
    if (i == 4) {
      // Only bits 28..31 are left; a larger fifth byte (or a continuation) overflows.
      if (b > 0x0F) throw CodecError("varint did not terminate within the 5 bytes of a u32");
      return v | (static_cast<std::uint32_t>(b) << 28);
    }
    v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return v;  // not reached
}

std::uint64_t Reader::varint_u64() {
  std::uint64_t v = 0;
  // Nine full groups fill bits 0..62, so a tenth byte is the last one accepted.
  for (unsigned i = 0; i < 10; ++i) {
    const std::uint8_t b = byte();
    if (i == 9) {
      // Only bit 63 is left.
      if (b > 0x01) throw CodecError("varint did not terminate within the 10 bytes of a u64");
      return v | (static_cast<std::uint64_t>(b) << 63);
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return v;  // not reached
}

std::string Reader::string() {
  const std::size_t n = length();
  // The length is checked before `substr`, so a claimed length beyond the data throws
  // end-of-buffer instead of being cut short.
  need(n);
  std::string_view bytes = data_.substr(pos_, n);
  if (!base::text::is_valid_utf8(bytes)) throw CodecError(std::string(kBadUtf8));
  // The position moves only after the UTF-8 check passes.
  pos_ += n;
  return std::string(bytes);
}

// A `count` of 0 refuses every index.
std::uint32_t Reader::enum_index(std::uint32_t count, std::string_view what) {
  const std::uint32_t index = varint_u32();
  if (index >= count)
    fail_deserialize(fmt::format("invalid {} variant index {}, expected below {}", what, index, count));
  return index;
}

std::vector<float> Reader::f32_seq() {
  const std::size_t n = length();
  // The values are fixed-width, so a count the data cannot hold fails before
  // anything is allocated.
  if (n > remaining() / sizeof(float)) throw CodecError(std::string(kEndOfBuffer));
  std::vector<float> out(n);
  copy_out(out.data(), n * sizeof(float));
  return out;
}

base::MatrixF Reader::matrix() {
  const std::uint8_t format = byte();
  if (format != 1) fail_deserialize(fmt::format("invalid matrix format {}, expected 1", format));
  const std::uint64_t rows = varint_u64();
  const std::uint64_t cols = varint_u64();
  const std::uint64_t count = varint_u64();
  // The division test catches rows * cols wrapping past 2^64 before the product is used; for
  // example, rows = cols = 2^32 would multiply to 0 and match a count of 0.
  if (cols != 0 && rows > std::numeric_limits<std::uint64_t>::max() / cols)
    fail_deserialize(fmt::format("matrix of {} x {} elements overflows", rows, cols));
  if (count != rows * cols) fail_deserialize(fmt::format("matrix of {} x {} holds {} elements", rows, cols, count));
  // Comparing by division keeps count * 4 from overflowing, and a count the data cannot hold fails
  // before the vector is allocated.
  if (count > remaining() / sizeof(float)) throw CodecError(std::string(kEndOfBuffer));
  std::vector<float> data(static_cast<std::size_t>(count));
  copy_out(data.data(), data.size() * sizeof(float));
  return base::MatrixF(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), std::move(data));
}

}  // namespace lumra::model::codec
