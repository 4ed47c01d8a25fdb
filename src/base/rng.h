// SplitMix64 and xoshiro256++, the published reference generators
// (Blackman and Vigna, "Scrambled linear pseudorandom number generators", 2018),
// with the draws the estimation code relies on.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace lumra::base {

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

class Xoshiro256pp {
 public:
  using State = std::array<std::uint64_t, 4>;

  // State words are the first four SplitMix64 outputs from `seed`; an all-zero
  // state (which would stick at zero) is replaced by the state of seed 0.
  static Xoshiro256pp from_seed(std::uint64_t seed);
  explicit Xoshiro256pp(const State& s) : s_(s) {}

  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, 1): (output >> 11) * 2^-53.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // One standard normal number by Box-Muller from two consecutive outputs
  // (u1 from the first, u2 from the second), cosine half only:
  // r = sqrt(-2 ln u1), or 37.64030867387419 when u1 is 0; g = r cos(2 pi u2).
  double normal() {
    const double u1 = uniform();
    const double u2 = uniform();
    const double r = u1 == 0.0 ? 37.64030867387419 : std::sqrt(-2.0 * std::log(u1));
    return r * std::cos(6.283185307179586 * u2);
  }

  const State& state() const { return s_; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  State s_;
};

inline Xoshiro256pp Xoshiro256pp::from_seed(std::uint64_t seed) {
  SplitMix64 sm(seed);
  State s{sm.next(), sm.next(), sm.next(), sm.next()};
  if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0) return from_seed(0);
  return Xoshiro256pp(s);
}

}  // namespace lumra::base
