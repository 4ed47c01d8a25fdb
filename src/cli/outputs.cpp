/*
 * Turns utterance ids into TextGrid paths under an output folder, refusing ids that would leave it
 * and renaming duplicates. Every id is checked and mapped to its plain path first. The set of all
 * plain paths is built before any renaming, so a renamed path never takes the plain name of a
 * later utterance. An ordered map from path to utterance index then settles collisions in corpus
 * order.
 */
#include "cli/outputs.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/error.h"
#include "base/files.h"

namespace lumra::cli {
namespace {

// The id as a relative path that stays below its root.
std::filesystem::path checked_relative(const std::string& id, const std::filesystem::path& out_dir) {
  const std::filesystem::path rel(id);
  bool ok = !id.empty() && id.find('\0') == std::string::npos && rel.is_relative() && !id.ends_with('/');
  for (const auto& part : rel) {
    const std::string p = part.string();
    if (p.empty() || p == "." || p == "..") ok = false;
  }
  // Path iteration merges repeated separators, so "a//b" passes the component loop; this raw
  // string check refuses it.
  if (id.find("//") != std::string::npos) ok = false;
  if (!ok) throw base::make_error("utterance id {} does not name a file inside {}", id, base::display(out_dir));
  return rel;
}

}  // namespace

std::vector<OutputPath> assign_textgrid_paths(const std::filesystem::path& out_dir, std::span<const std::string> ids) {
  std::vector<std::filesystem::path> plain;
  plain.reserve(ids.size());
  for (const auto& id : ids) plain.push_back((out_dir / checked_relative(id, out_dir)).replace_extension("TextGrid"));
  const std::set<std::filesystem::path> plain_names(plain.begin(), plain.end());

  std::vector<OutputPath> out;
  out.reserve(ids.size());
  std::map<std::filesystem::path, std::size_t> owner;  // path -> index of the utterance holding it
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto [it, fresh] = owner.emplace(plain[i], i);
    if (fresh) {
      out.push_back({plain[i], std::nullopt});
      continue;
    }
    // Appending rather than replacing the extension keeps the whole id, so "take.new" becomes
    // take.new.TextGrid.
    const std::filesystem::path base = out_dir / checked_relative(ids[i], out_dir);
    std::filesystem::path candidate = base;
    candidate += ".TextGrid";
    // With "take.alt" then "take.new", the second first tries take.new.TextGrid. If that is
    // someone's plain name or already owned, it tries take.new-2.TextGrid, then -3, and so on.
    for (std::size_t n = 2; plain_names.contains(candidate) || owner.contains(candidate); ++n) {
      candidate = base;
      candidate += fmt::format("-{}.TextGrid", n);
    }
    owner.emplace(candidate, i);
    // collided_with names the utterance holding the plain name, not whoever held a rejected
    // candidate.
    out.push_back({candidate, ids[it->second]});
  }
  return out;
}

}  // namespace lumra::cli
