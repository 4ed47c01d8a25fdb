/*
 * Assembles the startup banner as one string through fmt and console styling, and writes it to
 * standard output; stdout_wants_styles decides from the descriptor whether styles apply.
 */
#include "serve/banner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "console/style.h"

namespace lumra::serve {
namespace fs = std::filesystem;

std::string format_banner(const std::string& url, const fs::path& root, std::size_t count, bool styled) {
  using console::Style;
  std::string out = "\n";
  out += fmt::format("  {} {}\n", console::styled(Style::Bold, "lumra", styled),
                     console::styled(Style::Dim, "viewer", styled));
  out += fmt::format("  {}  {} file(s)\n", console::styled(Style::Dim, base::display(root), styled), count);
  out += fmt::format("  {}\n", console::styled(Style::BoldCyan, url, styled));
  out += fmt::format("  {}\n", console::styled(Style::Dim, "Ctrl-C to stop", styled));
  out += "\n";
  return out;
}

void print_banner(const std::string& url, const fs::path& root, std::size_t count, bool styled) {
  const std::string text = format_banner(url, root, count, styled);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once so the banner appears even when standard output is a pipe or file, where
  // output is fully buffered.
  std::fflush(stdout);
}

bool stdout_wants_styles() { return console::styles_wanted(STDOUT_FILENO); }

}  // namespace lumra::serve
