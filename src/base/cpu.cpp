/*
 * Chooses the vector level the kernels run at. detect() probes the processor, cpu_simd_level()
 * caches that result, and simd_level() caches it after capping by LUMRA_SIMD through
 * resolve_simd_level, reporting any warning once. Both caches are function-local statics, so the
 * probe and the environment read happen only on the first call.
 */
#include "base/cpu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace lumra::base {
namespace {

constexpr std::string_view kTarget = "lumra_base::cpu";

SimdLevel detect() {
  __builtin_cpu_init();
  // GCC's checks include the operating system's support for the wider
  // register state (XGETBV).
  if (__builtin_cpu_supports("avx512f")) return SimdLevel::Avx512;
  // AVX2 without FMA falls to Plain, since the Avx2 kernels need both.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SimdLevel::Avx2;
  return SimdLevel::Plain;
}

}  // namespace

std::string_view simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx512:
      return "avx512";
    case SimdLevel::Avx2:
      return "avx2";
    case SimdLevel::Plain:
      break;
  }
  return "plain";
}

std::optional<SimdLevel> parse_simd_level(std::string_view name) {
  for (const SimdLevel level : {SimdLevel::Plain, SimdLevel::Avx2, SimdLevel::Avx512})
    if (name == simd_level_name(level)) return level;
  return std::nullopt;
}

SimdLevel cpu_simd_level() {
  static const SimdLevel level = detect();
  return level;
}

SimdLevel resolve_simd_level(SimdLevel cpu, const char* env, std::string* warning) {
  if (env == nullptr || *env == '\0') return cpu;
  const std::optional<SimdLevel> cap = parse_simd_level(env);
  if (!cap) {
    if (warning)
      *warning = fmt::format("ignoring LUMRA_SIMD=\"{}\": expected avx512, avx2 or plain; using {}", env,
                             simd_level_name(cpu));
    return cpu;
  }
  // The enum order makes min the narrower level: cpu Avx2 with LUMRA_SIMD=avx512 stays Avx2.
  return std::min(cpu, *cap);
}

SimdLevel simd_level() {
  static const SimdLevel level = [] {
    std::string warning;
    const SimdLevel l = resolve_simd_level(cpu_simd_level(), std::getenv("LUMRA_SIMD"), &warning);
    if (!warning.empty()) {
      // With no log sink taking warnings, the message goes to stderr so it still appears.
      if (log::enabled(log::Level::Warn, kTarget))
        log::warn(kTarget, warning);
      else
        std::fprintf(stderr, "warning: %s\n", warning.c_str());
    }
    return l;
  }();
  return level;
}

}  // namespace lumra::base
