// Shared pieces of the fuzz targets: a private scratch folder for inputs that
// the readers take as files, and a quiet logger.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"

namespace lumra::fuzz {

// Writes `data` to `name` in this process's scratch folder and returns its path.
// The folder is removed when the process ends normally.
inline std::filesystem::path scratch_file(std::string_view name, const std::uint8_t* data, std::size_t size) {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "lumra_fuzz_XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) std::abort();
      path = tmpl;
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Folder folder;
  const std::filesystem::path path = folder.path / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) std::abort();
  return path;
}

// Drops every log event (readers warn about what they skip).
inline void quiet_logs() {
  struct Null : base::log::Sink {
    void write(const base::log::Event&) override {}
  };
  static const bool installed = [] {
    base::log::install(std::make_shared<Null>(), base::log::Filter::parse("error"));
    return true;
  }();
  (void)installed;
}

}  // namespace lumra::fuzz
