#include "app/outputs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "app/corpus.h"
#include "base/error.h"
#include "base/files.h"
#include "base/interrupt.h"
#include "base/parallel.h"
#include "io/ctm.h"

namespace lumra::app {
namespace {

// The id as a relative path that stays below its root.
std::filesystem::path checked_relative(const std::string& id, const std::filesystem::path& out_dir) {
  const std::filesystem::path rel(id);
  bool ok = !id.empty() && id.find('\0') == std::string::npos && rel.is_relative() && !id.ends_with('/');
  for (const auto& part : rel) {
    const std::string p = part.string();
    if (p.empty() || p == "." || p == "..") ok = false;
  }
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

  // Plain names go first to the utterances whose id is the name's stem, then to
  // the first of the others in order.
  std::map<std::filesystem::path, std::size_t> owner;  // path -> index of the utterance holding it
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::filesystem::path whole = out_dir / checked_relative(ids[i], out_dir);
    whole += ".TextGrid";
    if (whole == plain[i]) owner.emplace(plain[i], i);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) owner.emplace(plain[i], i);

  std::vector<OutputPath> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::size_t holder = owner.at(plain[i]);
    if (holder == i) {
      out.push_back({plain[i], std::nullopt});
      continue;
    }
    const std::filesystem::path base = out_dir / checked_relative(ids[i], out_dir);
    std::filesystem::path candidate = base;
    candidate += ".TextGrid";
    for (std::size_t n = 2; plain_names.contains(candidate) || owner.contains(candidate); ++n) {
      candidate = base;
      candidate += fmt::format("-{}.TextGrid", n);
    }
    owner.emplace(candidate, i);
    out.push_back({candidate, ids[holder]});
  }
  return out;
}

void refuse_overwriting_inputs(std::span<const std::filesystem::path> outputs, const io::Corpus& corpus,
                               std::span<const InputFile> others) {
  // Only outputs that exist can be inputs; a run into a fresh folder stats
  // nothing else.
  using FileId = std::pair<dev_t, ino_t>;
  std::map<FileId, std::filesystem::path> existing;
  for (const auto& path : outputs) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) existing.emplace(FileId{st.st_dev, st.st_ino}, path);
  }
  if (existing.empty()) return;
  const auto check = [&](const std::filesystem::path& input, const auto& role) {
    if (input.empty()) return;
    struct stat st {};
    if (::stat(input.c_str(), &st) != 0) return;
    const auto it = existing.find(FileId{st.st_dev, st.st_ino});
    if (it != existing.end())
      throw base::make_error("{} is an input of this run ({}); write to another folder", base::display(it->second),
                             role());
  };
  for (const InputFile& f : others) check(f.path, [&] { return f.role; });
  for (const io::Utterance& u : corpus.utterances) {
    check(u.transcript_path, [&] { return "the transcript of utterance " + u.id; });
    check(u.audio_path, [&] { return "the audio of utterance " + u.id; });
  }
}

std::vector<std::filesystem::path> alignment_output_files(const std::filesystem::path& out_dir,
                                                          const io::Corpus& corpus, bool ctm) {
  std::vector<std::string> ids;
  ids.reserve(corpus.utterances.size());
  for (const auto& u : corpus.utterances) ids.push_back(u.id);
  std::vector<std::filesystem::path> files;
  files.reserve(ids.size() + 2);
  for (OutputPath& p : assign_textgrid_paths(out_dir, ids)) files.push_back(std::move(p.path));
  if (ctm) {
    files.push_back(out_dir / "alignment.ctm");
    files.push_back(io::ctm_word_path(files.back()));
  }
  return files;
}

void write_textgrid(const io::TextGrid& grid, const std::filesystem::path& path) {
  base::create_dirs_named(path.parent_path());
  const std::string text = io::write_textgrid_text(grid);
  base::with_context(fmt::format("failed to write {}", base::display(path)),
                     [&] { base::write_file_atomic(path, text, base::Sync::Deferred); });
}

WrittenAlignments write_alignment_outputs(const std::filesystem::path& out_dir, const io::Corpus& corpus,
                                          const model::ModelBundle& bundle,
                                          std::span<const std::optional<io::UtteranceIntervals>> results, bool ctm,
                                          std::span<const InputFile> others, const RenamedOutput& renamed) {
  const auto& utterances = corpus.utterances;
  if (results.size() != utterances.size())
    throw base::make_error("aligner returned {} results for {} utterances", results.size(), utterances.size());
  std::vector<std::string> ids;
  ids.reserve(utterances.size());
  for (const auto& u : utterances) ids.push_back(u.id);
  const std::vector<OutputPath> paths = assign_textgrid_paths(out_dir, ids);
  refuse_overwriting_inputs(alignment_output_files(out_dir, corpus, ctm), corpus, others);

  base::create_dirs_named(out_dir);
  const auto& symbols = bundle.phones.symbols();
  base::FolderSync sync(out_dir);
  WrittenAlignments out;
  // Folders first, one by one (each error names its folder), so that the
  // files, rendered and written in parallel, never race to create one; an
  // interrupt before any file creates none of them.
  base::check_interrupt();
  {
    std::set<std::filesystem::path> folders;
    for (std::size_t i = 0; i < utterances.size(); ++i)
      if (results[i]) folders.insert(paths[i].path.parent_path());
    for (const auto& folder : folders) base::create_dirs_named(folder);
  }
  // Every file stands alone: the longest recordings start first so that no
  // long one is left to write at the end; an interrupt stops the remaining
  // files, and each written file is complete.
  const std::vector<std::size_t> order =
      base::longest_first(utterances.size(), [&](std::size_t i) { return results[i] ? results[i]->phones.size() : 0; });
  // Every file is tried, and of those that failed the first in corpus order
  // is the one reported, whatever order they ran in: the same error at any
  // thread count.
  std::vector<std::exception_ptr> errors(utterances.size());
  base::parallel_for_each_index(order.size(), [&](std::size_t k) {
    const std::size_t i = order[k];
    if (!results[i]) return;
    base::check_interrupt();
    const io::Utterance& u = utterances[i];
    try {
      const io::TextGrid grid =
          io::TextGrid::from_alignment(*results[i], symbols, u.words, aligned_file_seconds(u.audio_path, *results[i]));
      write_textgrid(grid, paths[i].path);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
  std::vector<io::CtmUtterance> ctm_entries;
  for (std::size_t i = 0; i < utterances.size(); ++i) {
    const io::Utterance& u = utterances[i];
    if (!results[i]) {
      out.failed.push_back(u.id);
      continue;
    }
    ++out.written;
    if (paths[i].collided_with && renamed) renamed(u.id, paths[i]);
    if (ctm) ctm_entries.push_back(io::CtmUtterance{*results[i], u.words});
  }
  if (ctm) {
    base::check_interrupt();
    const std::filesystem::path ctm_path = out_dir / "alignment.ctm";
    base::with_context(fmt::format("failed to write {}", base::display(ctm_path)),
                       [&] { io::write_ctm(ctm_path, ctm_entries, symbols); });
    out.ctm = ctm_path;
  }
  sync.finish();
  return out;
}

}  // namespace lumra::app
