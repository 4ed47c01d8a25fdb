// File-name pieces as the corpus code understands them (internal).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::io::names {

// The last component of a path, ignoring trailing separators and "." parts;
// nothing for a path that ends in ".." or the root, or has no component.
std::optional<std::string> file_name(const std::filesystem::path& path);

// The text after the last "."; nothing for a name without a dot, a name whose
// only dot is its first character, and "..".
std::optional<std::string_view> extension(std::string_view name);

// The name without its dot and extension (the whole name without extension).
std::string_view stem(std::string_view name);

// The components of a path for comparison: "/" for the root, then the names;
// empty and interior "." parts are dropped, a leading "." is kept. So "corpus"
// and "corpus/" are equal, "./corpus" and "corpus" are not.
std::vector<std::string> components(const std::filesystem::path& path);

}  // namespace lumra::io::names
