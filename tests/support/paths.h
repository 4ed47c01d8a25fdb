// The folders and helper programs that the test programs and benchmarks use,
// found at run time: no absolute path is compiled in, so a clone elsewhere
// compiles the same objects (and reuses the compiler cache's). Each comes from
// the environment variable of its name when set, else from the `lumra_paths`
// file that the build writes beside the programs (lines NAME=path), so a
// program runs the same from ctest and by hand.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace lumra::test {

// The path recorded under `name`; throws std::runtime_error when there is none.
inline std::string recorded_path(const std::string& name) {
  if (const char* value = std::getenv(name.c_str()); value && *value) return value;
  static const std::filesystem::path file = [] {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("lumra_paths") : exe.parent_path() / "lumra_paths";
  }();
  static const std::map<std::string, std::string> recorded = [] {
    std::map<std::string, std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (const auto eq = line.find('='); eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return lines;
  }();
  if (const auto it = recorded.find(name); it != recorded.end()) return it->second;
  throw std::runtime_error(name + " is not set and " + file.string() +
                           " does not record it: run the program from its build folder or set " + name);
}

// The source tree.
inline std::string source_dir() { return recorded_path("LUMRA_SOURCE_DIR"); }
// The committed fixtures (tests/fixtures of the source tree).
inline std::string fixtures_dir() { return source_dir() + "/tests/fixtures"; }
// Where the generated corpus is built (in the build folder, never the source tree).
inline std::string generated_dir() { return recorded_path("LUMRA_GENERATED_DIR"); }

}  // namespace lumra::test
