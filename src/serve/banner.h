// The lines `lumra serve` prints on standard output once it is bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace lumra::serve {

// The six banner lines (an empty one first and last): name, served root with
// the file count ("file(s)" for every count), URL, how to stop. With `styled`
// they carry ANSI bold, dim and cyan; without, plain text.
std::string format_banner(const std::string& url, const std::filesystem::path& root, std::size_t count,
                          bool styled = true);
// Writes `format_banner` to standard output and flushes it.
void print_banner(const std::string& url, const std::filesystem::path& root, std::size_t count, bool styled);

// Whether text for standard output may carry styles: it is a terminal and
// NO_COLOR does not ask for plain text (console::styles_wanted, the command
// line's rule for its reports).
bool stdout_wants_styles();

}  // namespace lumra::serve
