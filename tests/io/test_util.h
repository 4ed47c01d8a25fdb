// Helpers shared by the io tests: a temporary folder and file writing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace lumra::test {

namespace fs = std::filesystem;

// Writes bytes to a file, creating its parent folders.
inline void write_bytes(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

// UTF-16 with a byte-order mark, from ASCII or UTF-8 text (BMP only).
std::string utf16_with_bom(std::string_view utf8, bool little_endian);

// The message of the base::Error thrown by `f`, or "<no error>".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "<no error>";
}

}  // namespace lumra::test
