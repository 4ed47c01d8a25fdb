/*
 * Splits paths into components for comparison and derives a file name, extension and stem from
 * them. file_name is built on components and stem on extension, so the three agree on what a name
 * and its extension are.
 */
#include "io/names.h"

namespace lumra::io::names {

std::vector<std::string> components(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::vector<std::string> out;
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  // Runs until start passes the size, so the text after the last slash is taken as a part too.
  while (start <= s.size()) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string::npos) slash = s.size();
    const std::string_view part(s.data() + start, slash - start);
    // Drops empty parts and every "." except one at the very start of a relative path: "./a/./b"
    // gives [".", "a", "b"], and "/./a" gives ["/", "a"].
    if (!part.empty() && !(part == "." && !(out.empty() && start == 0))) out.emplace_back(part);
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> file_name(const std::filesystem::path& path) {
  const auto comps = components(path);
  if (comps.empty()) return std::nullopt;
  const std::string& last = comps.back();
  if (last == "/" || last == ".." || last == ".") return std::nullopt;
  return last;
}

std::optional<std::string_view> extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view stem(std::string_view name) {
  if (!extension(name)) return name;
  return name.substr(0, name.rfind('.'));
}

}  // namespace lumra::io::names
