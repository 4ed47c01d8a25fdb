// The compact binary codec of model files.
//
// Every value is encoded by its type alone, with no field names or tags:
//   byte, bool         one byte (a bool is 0 or 1)
//   varint-u32/u64     unsigned LEB128, 7 bits per byte, least significant group
//                      first; at most 5 / 10 bytes; the writer emits the shortest form
//   zigzag-i32         (v << 1) ^ (v >> 31) as a varint-u32
//   f32, f64           IEEE 754, little-endian
//   string             varint-u64 byte length, then UTF-8 bytes
//   option             tag byte 0 (absent) or 1 (present, then the value)
//   sequence, map      varint-u64 count, then the elements (map: key, value, ...)
//   enum               variant index as varint-u32, then the variant's members
//   matrix (f32)       byte 1, rows and columns as varint-u64, then a sequence of
//                      rows * columns f32 in row-major order
//
// `Reader` never reads past its buffer and never reserves memory that the bytes
// left could not fill; every failure throws `CodecError` with the message a user
// sees after "failed to decode {path}: ".
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/matrix.h"
#include "base/text.h"

namespace lumra::model::codec {

static_assert(std::endian::native == std::endian::little, "the codec copies floats as little-endian bytes");

// A failure of encoding or decoding, carrying the codec's own message.
class CodecError : public std::runtime_error {
 public:
  explicit CodecError(const std::string& message) : std::runtime_error(message) {}
};

// The fixed decoding messages.
inline constexpr std::string_view kEndOfBuffer = "Hit the end of buffer, expected more data";
inline constexpr std::string_view kBadBool = "Found a bool that wasn't 0 or 1";
inline constexpr std::string_view kBadUtf8 = "Tried to parse invalid utf-8";
inline constexpr std::string_view kBadOptionTag = "Found an Option discriminant that wasn't 0 or 1";

// The generic "deserialization failed" message with a detail, for enum indices,
// matrix headers and the like.
[[noreturn]] void fail_deserialize(std::string_view detail);

// Most memory reserved ahead of the data for one container.
inline constexpr std::size_t kMaxPreallocBytes = std::size_t(1) << 20;

class Writer {
 public:
  void byte(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void boolean(bool v) { byte(v ? 1 : 0); }
  void varint_u32(std::uint32_t v) { varint_u64(v); }
  void varint_u64(std::uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<std::uint8_t>(v));
  }
  void zigzag_i32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    varint_u32((u << 1) ^ static_cast<std::uint32_t>(v >> 31));
  }
  void f32(float v) { raw(&v, sizeof v); }
  void f64(double v) { raw(&v, sizeof v); }
  void length(std::size_t n) { varint_u64(n); }
  // Refuses text that is not UTF-8, which no reader would accept.
  void string(std::string_view s) {
    if (!base::text::is_valid_utf8(s)) throw CodecError("cannot encode text that is not valid UTF-8");
    length(s.size());
    out_.append(s);
  }
  void option_tag(bool present) { byte(present ? 1 : 0); }
  void enum_index(std::uint32_t index) { varint_u32(index); }
  // A sequence of f32: count, then the raw little-endian values.
  void f32_seq(std::span<const float> values) {
    length(values.size());
    raw(values.data(), values.size() * sizeof(float));
  }
  void matrix(const base::MatrixF& m) {
    byte(1);
    varint_u64(m.rows());
    varint_u64(m.cols());
    f32_seq(m.vec());
  }

  void reserve(std::size_t n) { out_.reserve(n); }
  std::size_t size() const { return out_.size(); }
  std::string& bytes() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void raw(const void* p, std::size_t n) {
    if (n != 0) out_.append(static_cast<const char*>(p), n);
  }
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  std::uint8_t byte() {
    need(1);
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  bool boolean();
  std::uint32_t varint_u32();
  std::uint64_t varint_u64();
  std::int32_t zigzag_i32() {
    const std::uint32_t u = varint_u32();
    return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
  }
  float f32() {
    float v;
    copy_out(&v, sizeof v);
    return v;
  }
  double f64() {
    double v;
    copy_out(&v, sizeof v);
    return v;
  }
  // A size or count; it always fits a size_t on the 64-bit targets we build for.
  std::size_t length() { return static_cast<std::size_t>(varint_u64()); }
  std::string string();
  bool option_tag();
  // A variant index, which must be below `count`; `what` names the enum in the
  // failure message.
  std::uint32_t enum_index(std::uint32_t count, std::string_view what);
  std::vector<float> f32_seq();
  base::MatrixF matrix();

  // How many elements of in-memory size `elem_size` to reserve ahead for a
  // container whose encoded count is `count`: none when fewer bytes remain than
  // the count claims (each element takes at least one byte), and never more
  // than kMaxPreallocBytes worth.
  std::size_t reserve_hint(std::size_t count, std::size_t elem_size) const {
    if (count > remaining()) return 0;
    const std::size_t cap = kMaxPreallocBytes / (elem_size == 0 ? 1 : elem_size);
    return count < cap ? count : cap;
  }

 private:
  void need(std::size_t n) const {
    if (n > remaining()) throw CodecError(std::string(kEndOfBuffer));
  }
  void copy_out(void* p, std::size_t n) {
    need(n);
    if (n != 0) std::memcpy(p, data_.data() + pos_, n);  // an empty vector's data() may be null
    pos_ += n;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace lumra::model::codec
