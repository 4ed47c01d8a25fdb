#include "serve/banner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"

namespace lumra::serve {
namespace fs = std::filesystem;

std::string format_banner(const std::string& url, const fs::path& root, std::size_t count, bool styled) {
  const char* bold = styled ? "\x1b[1m" : "";
  const char* dim = styled ? "\x1b[2m" : "";
  const char* cyan = styled ? "\x1b[36m" : "";
  const char* reset = styled ? "\x1b[0m" : "";
  std::string out = "\n";
  out += fmt::format("  {}lumra{} {}viewer{}\n", bold, reset, dim, reset);
  out += fmt::format("  {}{}{}  {} file(s)\n", dim, base::display(root), reset, count);
  out += fmt::format("  {}{}{}{}\n", bold, cyan, url, reset);
  out += fmt::format("  {}Ctrl-C to stop{}\n", dim, reset);
  out += "\n";
  return out;
}

void print_banner(const std::string& url, const fs::path& root, std::size_t count, bool styled) {
  const std::string text = format_banner(url, root, count, styled);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool stdout_wants_styles() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

}  // namespace lumra::serve
