// The owner of a POSIX file descriptor: closes it once, when the owner goes.
#pragma once

#include <utility>

namespace lumra::base {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of `fd`; a negative value owns nothing (so the result of a
  // failed open() can be stored before errno is examined).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (ignoring close's result) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and returns 0, or the errno of a failed close: on some file
  // systems close is where a deferred write error shows. Owns nothing afterwards
  // either way (the descriptor is released even when close fails).
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace lumra::base
