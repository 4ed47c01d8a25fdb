#pragma once

namespace lumra::base {
// The one version of the build: the Python module's __version__ and `lumra --version`.
inline constexpr const char* kVersion = "0.5.1";
}  // namespace lumra::base
