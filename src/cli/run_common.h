// Steps the runners share.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/symbol_table.h"
#include "io/corpus.h"
#include "kaldi/device/gpu.h"

namespace lumra::cli {

// Installs the progress log: "cannot open log file {path}: {os text}".
void install_progress_log(const std::filesystem::path& path);

// The scoring device of a run: none (the CPU) when `cpu` is set, else the
// automatic choice, which may also be none.
kaldi::SharedGpuContext choose_device(bool cpu);

// The "device" row's value: "Gpu · {adapter}" with a GPU context, else "Cpu".
std::string device_text(const kaldi::SharedGpuContext& device);

// Symbols of a phone table without "<eps>".
inline std::size_t phone_count(const base::SymbolTable& phones) { return phones.size() ? phones.size() - 1 : 0; }

}  // namespace lumra::cli
