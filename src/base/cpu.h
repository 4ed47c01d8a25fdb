// The vector unit the numeric kernels use.
//
// Every kernel with vector code (frame scoring, the block kernels of the
// statistics passes, feature transforms, the scoring reduction) is compiled for
// plain x86-64, for AVX2 with FMA and for AVX-512F, and picks one at run time
// through `simd_level()`: the widest level the processor (and the operating
// system) supports, capped by the environment variable LUMRA_SIMD.
//
//   LUMRA_SIMD=avx512 | avx2 | plain    the widest level any kernel may use
//
// Unset or empty means no cap. The variable is read once per process, the
// first time a kernel asks. An unknown value is ignored with a warning that
// names the variable (through the logger when a sink takes it, on stderr
// otherwise). A cap wider than the processor changes nothing. This is how the
// AVX2 or plain behaviour of a build is shown on a machine with AVX-512.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumra::base {

// Ordered: a wider level includes the narrower ones. Avx2 needs both AVX2 and
// FMA; Avx512 needs AVX-512F.
enum class SimdLevel { Plain = 0, Avx2 = 1, Avx512 = 2 };

// "plain", "avx2" or "avx512".
std::string_view simd_level_name(SimdLevel level);
// The level named by a LUMRA_SIMD value; nullopt when the name is unknown.
std::optional<SimdLevel> parse_simd_level(std::string_view name);

// The widest level this processor and operating system support.
SimdLevel cpu_simd_level();
// True when the processor can run kernels of `level` (tests force narrower
// kernels with it, whatever LUMRA_SIMD says).
inline bool cpu_supports(SimdLevel level) { return level <= cpu_simd_level(); }

// The level the kernels use: cpu_simd_level() capped by LUMRA_SIMD. Read once.
SimdLevel simd_level();

// The level for a processor level `cpu` and a LUMRA_SIMD value `env` (null:
// unset). An unknown value leaves `cpu` and sets `warning` to the message.
SimdLevel resolve_simd_level(SimdLevel cpu, const char* env, std::string* warning);

// The one of three versions of a kernel that simd_level() selects.
template <class T>
T for_simd_level(T avx512, T avx2, T plain) {
  switch (simd_level()) {
    case SimdLevel::Avx512:
      return avx512;
    case SimdLevel::Avx2:
      return avx2;
    case SimdLevel::Plain:
      break;
  }
  return plain;
}

}  // namespace lumra::base
