/*
 * Imports a model given as a directory or zip archive into a ModelBundle plus an ImportSummary.
 * The members are meta.json, phones.txt, tree and final.mdl, with final.alimdl and lda.mat
 * optional. MfaModelSource reads each member under a per-member and a total byte budget.
 * parse_member runs the Kaldi readers and turns their errors into Parse errors that name the
 * member, while phones.txt gets its own strict checks. The transition model is rebuilt from tree
 * and topology after a size check, matched against final.mdl's counts and given final.mdl's
 * log-probabilities split by tuple. Every failure leaves as a base::Error rooted in an
 * MfaImportError, and the finished bundle must still pass find_inconsistency.
 */
#include "model/mfa_import.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "model/errors.h"
#include "model/kaldi_io/objects.h"
#include "model/kaldi_io/read.h"
#include "model/mfa_meta.h"

namespace lumra::model {

using kaldi::AmDiagGmm;
using kaldi::ContextDependency;
using kaldi::EventMap;
using kaldi::FmllrOptions;
using kaldi::GraphOptions;
using kaldi::MfccOptions;
using kaldi::Topology;
using kaldi::TopologyEntry;
using kaldi::TransitionModel;
using kaldi::Tuple;

namespace {

namespace fs = std::filesystem;

// Bounds on rebuilding the transition model from a tree and topology read from
// outside, far above real models (a few hundred phones, a few topology entries,
// tens of thousands of transition states, trees of tens of thousands of nodes):
// the lookups of a phone's entry, each a pass over the entries (for every phone,
// transition state and transition id); the (phone, state) pairs held; and the
// tree walks (one per phone and pdf class, each at most the whole tree).
constexpr std::uint64_t kMaxEntryLookupWork = 200'000'000;
constexpr std::uint64_t kMaxStatePairs = 1'000'000;
constexpr std::uint64_t kMaxTreeWalkWork = 1'000'000'000;

// Longest line or id shown in a phones.txt message.
constexpr std::size_t kMaxShownBytes = 200;

[[noreturn]] void fail(MfaImportError e) { throw base::Error::from_root(std::move(e)); }

struct ZipCloser {
  // The archive is opened read-only, and zip_discard closes it without writing anything back.
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

// zip_open reports failure only as a code, with no zip_t to ask, so the code is turned into text
// here.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Where the members come from, with the size budget of the import.
class MfaModelSource {
 public:
  // stat follows symbolic links. A directory is read member by member as files; anything else must
  // be a regular file and is opened as an archive.
  MfaModelSource(const fs::path& path, const MfaImportLimits& limits) : shown_(base::display(path)), limits_(limits) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail(MfaImportError::io(shown_, base::text::os_error_text(errno)));
    if (S_ISDIR(st.st_mode)) {
      dir_ = path;
      return;
    }
    // Only a regular file can be an archive; opening anything else (a FIFO) could block.
    if (!S_ISREG(st.st_mode)) fail(MfaImportError::zip(shown_, "not a regular file"));
    // Opened here first so that a file that cannot be opened is an i/o error;
    // libzip then opens it itself (who closes a descriptor handed over on a
    // failure differs between libzip versions).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(MfaImportError::io(shown_, base::text::os_error_text(errno)));
    ::close(fd);
    int code = 0;
    // ZIP_CHECKCONS asks libzip to check the archive's consistency while opening it.
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!z) fail(MfaImportError::zip(shown_, zip_code_text(code)));
    zip_.reset(z);
    const zip_int64_t n = zip_get_num_entries(z, 0);
    // Uses the first entry named like meta.json as the directory of all members. Example:
    // "model/meta.json" sets prefix_ to "model/". With no such entry the prefix stays empty and
    // names are looked up at the archive root.
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
      if (!name) continue;
      std::string_view prefix = name;
      if (!prefix.ends_with("meta.json")) continue;
      while (prefix.ends_with("meta.json")) prefix.remove_suffix(9);
      prefix_ = prefix;
      break;
    }
  }

  const std::string& shown() const { return shown_; }

  std::optional<std::string> read_optional_member(std::string_view name) {
    // zip_ is set only for an archive, so a null zip_ means directory mode.
    return zip_ ? read_entry(name) : read_file(name);
  }

  std::string read_archive_member(std::string_view name) {
    auto bytes = read_optional_member(name);
    if (!bytes) fail(MfaImportError::missing(shown_, std::string(name)));
    return std::move(*bytes);
  }

 private:
  // The most bytes the next member may have: its own cap and what is left of the total.
  std::size_t budget() const { return std::min(limits_.member_bytes, limits_.total_bytes - used_); }

  std::string over_limit(std::uint64_t size) const {
    // The message blames the member cap when the size alone exceeds it, and otherwise blames the
    // running total.
    if (size > limits_.member_bytes)
      return fmt::format("member of {} bytes is larger than the limit of {} bytes", size, limits_.member_bytes);
    return fmt::format("the members read exceed the limit of {} bytes in total", limits_.total_bytes);
  }

  std::optional<std::string> read_file(std::string_view name) {
    const fs::path p = dir_ / fs::path(std::string(name));
    const std::string where = base::display(p);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      // An absent path gives nullopt so that optional members may be missing; any other stat
      // failure is an i/o error.
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      fail(MfaImportError::io(where, base::text::os_error_text(errno)));
    }
    // A regular file's size is checked before any byte is read.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > budget())
      fail(MfaImportError::io(where, over_limit(static_cast<std::uint64_t>(st.st_size))));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) fail(MfaImportError::io(where, "not a regular file"));
    std::string bytes;
    try {
      // The read is capped again because the file may grow after stat; its error text is kept
      // under the member's path.
      bytes = base::read_file(p, budget());
    } catch (const base::Error& e) {
      fail(MfaImportError::io(where, e.message()));
    }
    used_ += bytes.size();
    return bytes;
  }

  std::optional<std::string> read_entry(std::string_view name) {
    zip_t* z = zip_.get();
    const std::string full = prefix_ + std::string(name);
    const zip_int64_t index = zip_name_locate(z, full.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return std::nullopt;
    const auto idx = static_cast<zip_uint64_t>(index);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, idx, 0, &st) != 0) fail(MfaImportError::zip(shown_, zip_strerror(z)));
    // The declared size, checked before anything is read or reserved.
    std::uint64_t declared = budget();
    const bool has_size = (st.valid & ZIP_STAT_SIZE) != 0;
    if (has_size) {
      if (st.size > budget()) fail(MfaImportError::io(full, over_limit(st.size)));
      declared = st.size;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(z, idx, 0));
    if (!file) fail(MfaImportError::zip(shown_, zip_strerror(z)));
    // The streamed size: a member whose data runs past its declared size (a
    // forged header) or past the caps is refused as soon as it does.
    std::string bytes;
    if (has_size) bytes.reserve(static_cast<std::size_t>(declared));
    std::vector<char> chunk(std::size_t(1) << 16);
    for (;;) {
      const zip_int64_t got = zip_fread(file.get(), chunk.data(), chunk.size());
      if (got < 0) fail(MfaImportError::io(full, zip_file_strerror(file.get())));
      if (got == 0) break;
      const std::uint64_t total = bytes.size() + static_cast<std::uint64_t>(got);
      // Both checks run before appending, so bytes never holds more than the declared size or the
      // budget.
      if (has_size && total > declared)
        fail(MfaImportError::io(full, fmt::format("member holds more data than its declared {} bytes", declared)));
      if (total > budget()) fail(MfaImportError::io(full, over_limit(total)));
      bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    used_ += bytes.size();
    return bytes;
  }

  std::string shown_;
  MfaImportLimits limits_;
  // Bytes read so far, in either mode.
  std::size_t used_ = 0;
  // Empty for an archive.
  fs::path dir_;
  std::unique_ptr<zip_t, ZipCloser> zip_;
  // Prepended to every name looked up in the archive.
  std::string prefix_;
};

// Runs a Kaldi reader on a member; its KaldiReadError becomes Parse on the member.
template <class F>
auto parse_member(std::string_view member, F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (const base::Error& e) {
    // Errors rooted in anything other than KaldiReadError are rethrown unchanged.
    if (const auto* root = e.root_as<KaldiReadError>()) fail(MfaImportError::parse(std::string(member), *root));
    throw;
  }
}

// ------------------------------------------------------------------ phones.txt

// Strict UTF-8 check with the usual fault texts; byte offsets from 0.
void check_utf8(std::string_view s) {
  // len 0 marks a sequence cut off by the end of the text; otherwise len counts the bytes read
  // before the faulty one. fail never returns, so the scan stops at the first fault.
  auto bad = [&](std::size_t at, int len) {
    fail(MfaImportError::bad_content(
        "phones.txt", len == 0 ? fmt::format("incomplete utf-8 byte sequence from index {}", at)
                               : fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at)));
  };
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int width = 0;
    // The narrowed second-byte ranges refuse overlong forms (E0, F0), UTF-16 surrogates (ED) and
    // code points above U+10FFFF (F4). Lead bytes C0, C1 and F5 to FF, and stray continuation
    // bytes, fall to the else branch.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      bad(i, 1);
    }
    for (int k = 1; k < width; ++k) {
      if (i + k >= n) bad(i, 0);
      const unsigned char d = b[i + k];
      const bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      // Example: E2 28 fails at k = 1 and is reported as "sequence of 1 bytes".
      if (!ok) bad(i, k);
    }
    i += static_cast<std::size_t>(width);
  }
}

// The text for a message: quoted and escaped, cut when very long.
std::string shown_text(std::string_view s) {
  if (s.size() <= kMaxShownBytes) return base::quoted(s);
  std::size_t cut = kMaxShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return base::quoted(std::string(s.substr(0, cut)) + "\u2026");
}

// Code points of valid UTF-8, for white space at either end.
std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!base::text::is_white_space(base::text::next_code_point(s, i))) break;
    end = start;
  }
  return s.substr(0, end);
}

// The last white-space character: its start and its end, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> last_space(std::string_view s) {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    // next_code_point advances i, and each later hit replaces the earlier one, so the last white
    // space wins.
    if (base::text::is_white_space(base::text::next_code_point(s, i))) found.emplace(start, i);
  }
  return found;
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_id(std::string_view s) {
  // "+" alone and "-1" are refused. The 64-bit value is checked after every digit, so "4294967296"
  // is refused before it can wrap.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

base::SymbolTable parse_phones(std::string_view text) {
  check_utf8(text);
  base::SymbolTable table;
  // "<eps>" is entered before any line is read, so the table holds it even when phones.txt does
  // not list it.
  table.add("<eps>");
  std::size_t line_no = 0, at = 0;
  // The condition is <= so that text after the last newline is read as a line; at then becomes
  // size + 1, which ends the loop.
  while (at <= text.size()) {
    const std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_end(line);
    if (line.empty()) continue;
    // The id follows the last white space, so a symbol may itself contain spaces: "a b 3" gives
    // the symbol "a b" and the id 3.
    const auto space = last_space(line);
    if (!space)
      fail(MfaImportError::bad_content(
          "phones.txt", fmt::format("line {}: expected \"<symbol> <id>\", got {}", line_no, shown_text(line))));
    const std::string_view symbol_part = line.substr(0, space->first);
    const std::string_view id_part = line.substr(space->second);
    const auto id = parse_id(id_part);
    if (!id)
      fail(MfaImportError::bad_content("phones.txt",
                                       fmt::format("line {}: {} is not an integer id", line_no, shown_text(id_part))));
    // The id add returns must equal the listed one, so any id out of step with the order of
    // addition fails.
    const std::uint32_t got = table.add(base::text::trim(symbol_part));
    if (got != *id)
      fail(MfaImportError::bad_content(
          "phones.txt", fmt::format("line {}: symbol {} has id {}, but the table is at {}; phones.txt must list ids "
                                    "densely from 0",
                                    line_no, shown_text(symbol_part), *id, got)));
  }
  return table;
}

// ------------------------------------------------------------------ rebuild

std::size_t count_nodes(const EventMap& root) {
  std::size_t n = 0;
  // An explicit stack keeps deep trees from exhausting the call stack.
  std::vector<const EventMap*> stack{&root};
  while (!stack.empty()) {
    const EventMap* m = stack.back();
    stack.pop_back();
    ++n;
    if (const auto* t = std::get_if<EventMap::Table>(&m->node())) {
      for (const auto& c : t->children)
        if (c) stack.push_back(&*c);
    } else if (const auto* s = std::get_if<EventMap::Split>(&m->node())) {
      stack.push_back(s->yes.get());
      stack.push_back(s->no.get());
    }
  }
  return n;
}

// The most transition states and ids a rebuild may reach before it can no
// longer match final.mdl: room for the usual messages of near misses, memory
// in proportion to final.mdl.
std::size_t max_states_for(const KaldiTransitionModel& mdl) { return 2 * mdl.tuples.size() + 1024; }
std::size_t max_ids_for(const KaldiTransitionModel& mdl) { return 2 * mdl.log_probs.size() + 4096; }

// Refuses a tree and topology whose rebuild would take unbounded time or memory.
void check_rebuild_size(const KaldiTransitionModel& mdl, const EventMap& tree) {
  const Topology& topology = mdl.topology;
  std::uint64_t phones = 0, pairs = 0, lookups = 0;
  for (const auto& e : topology.entries) {
    phones += e.phones.size();
    pairs += e.phones.size() * (e.states.size() + e.num_pdf_classes());
    lookups += e.phones.size() * e.num_pdf_classes();
  }
  const std::uint64_t entries = topology.entries.size();
  const std::uint64_t searches = phones + max_states_for(mdl) + max_ids_for(mdl);
  const std::uint64_t nodes = count_nodes(tree);
  // Each bound is tested by division so that the products of large counts cannot wrap. Example:
  // with 10 entries, searches may reach 20,000,000.
  if ((entries != 0 && searches > kMaxEntryLookupWork / entries) || pairs > kMaxStatePairs ||
      (nodes != 0 && lookups > kMaxTreeWalkWork / nodes))
    fail(MfaImportError::inconsistent(fmt::format(
        "the tree and topology are too large to rebuild: {} phones in {} topology entries, {} pdf-class lookups in a "
        "tree of {} nodes, {} tuples",
        phones, entries, lookups, nodes, mdl.tuples.size())));
}

TransitionModel rebuild(const ContextDependency& ctx, const KaldiTransitionModel& mdl) {
  // The size check runs before any rebuilding starts.
  check_rebuild_size(mdl, ctx.to_pdf());
  const std::size_t c = mdl.tuples.size();
  const std::size_t max_states = max_states_for(mdl);
  const std::size_t max_ids = max_ids_for(mdl);
  try {
    return TransitionModel::checked(ctx, mdl.topology, {.max_states = max_states, .max_ids = max_ids});
  } catch (const base::Error& e) {
    // These two limit messages are recognised so they can be restated with final.mdl's own counts;
    // any other message is passed on as it is.
    if (e.message() == fmt::format("more than {} transition states", max_states))
      fail(MfaImportError::inconsistent(fmt::format(
          "rebuilt more than {} transition states from tree+topology, but final.mdl has {}", max_states, c)));
    if (e.message().starts_with("more than ") && e.message().ends_with(" transition ids"))
      fail(MfaImportError::inconsistent(
          fmt::format("tree+topology yield more than {} transition ids, but final.mdl's <LogProbs> holds {} entries",
                      max_ids, mdl.log_probs.size())));
    fail(MfaImportError::inconsistent(e.message()));
  }
}

// final.mdl's log-probabilities by tuple (step: split by transition state).
std::map<Tuple, std::vector<float>> split_log_probs(const KaldiTransitionModel& mdl) {
  // Each phone's entry: the first entry whose phones hold it.
  std::vector<std::pair<std::uint32_t, std::size_t>> entry_of;
  for (std::size_t e = 0; e < mdl.topology.entries.size(); ++e)
    for (auto p : mdl.topology.entries[e].phones) entry_of.emplace_back(p, e);
  // stable_sort keeps entry order among equal phones, so lower_bound lands on the first entry
  // holding a phone.
  std::stable_sort(entry_of.begin(), entry_of.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<Tuple, std::vector<float>> out;
  // Entry 0 of <LogProbs> goes to no tuple, and tuples take consecutive runs after it. Example:
  // tuples with 2 and 3 transitions take [1, 3) and [3, 6).
  std::size_t m = 1;
  for (const Tuple& t : mdl.tuples) {
    const auto it = std::lower_bound(entry_of.begin(), entry_of.end(), t.phone,
                                     [](const auto& a, std::uint32_t p) { return a.first < p; });
    const TopologyEntry* entry =
        it != entry_of.end() && it->first == t.phone ? &mdl.topology.entries[it->second] : nullptr;
    if (!entry) fail(MfaImportError::inconsistent(fmt::format("phone {} has no topology entry", t.phone)));
    if (t.hmm_state >= entry->states.size())
      fail(MfaImportError::inconsistent(fmt::format("phone {} has no hmm-state {}", t.phone, t.hmm_state)));
    const std::size_t count = entry->states[t.hmm_state].transitions.size();
    // The check is written as a subtraction so that m + count cannot wrap; a tuple listed twice
    // keeps its last run.
    if (mdl.log_probs.size() < m || mdl.log_probs.size() - m < count)
      fail(
          MfaImportError::inconsistent(fmt::format("final.mdl's <LogProbs> holds {} entries, too few for its {} tuples",
                                                   mdl.log_probs.size(), mdl.tuples.size())));
    out[t].assign(mdl.log_probs.begin() + static_cast<std::ptrdiff_t>(m),
                  mdl.log_probs.begin() + static_cast<std::ptrdiff_t>(m + count));
    m += count;
  }
  return out;
}

struct MdlObjects {
  KaldiTransitionModel transitions;
  AmDiagGmm am;
};

MdlObjects read_mdl(std::string_view member, const std::string& bytes) {
  return parse_member(member, [&] {
    // The transition model and the acoustic model are read in sequence from one cursor, so their
    // order matters.
    KaldiReader r = check_binary_header(bytes);
    KaldiTransitionModel tm = read_transition_model(r);
    AmDiagGmm am = read_am_diag_gmm(r);
    return MdlObjects{std::move(tm), std::move(am)};
  });
}

}  // namespace

MfaImport import_mfa_model(const fs::path& path, const MfaImportLimits& limits) {
  MfaModelSource source(path, limits);

  // meta.json is read first, because the silence phone, the OOV phone and every option come from
  // it.
  const nlohmann::json meta = [&] {
    const std::string bytes = source.read_archive_member("meta.json");
    try {
      return parse_meta_json(bytes);
    } catch (const base::Error& e) {
      fail(MfaImportError::bad_content("meta.json", e.message()));
    }
  }();

  base::SymbolTable phones = parse_phones(source.read_archive_member("phones.txt"));
  // The silence and OOV phones found in phones.txt both count as silence; a name that is not found
  // is skipped, and a shared id appears once.
  const auto sil = phones.find(meta_silence_phone(meta));
  const auto oov = phones.find(meta_oov_phone(meta));
  std::vector<std::uint32_t> silence_phones;
  for (const auto& id : {sil, oov})
    if (id) silence_phones.push_back(*id);
  std::sort(silence_phones.begin(), silence_phones.end());
  silence_phones.erase(std::unique(silence_phones.begin(), silence_phones.end()), silence_phones.end());

  ContextDependency ctx = [&] {
    const std::string bytes = source.read_archive_member("tree");
    return parse_member("tree", [&] {
      KaldiReader r = check_binary_header(bytes);
      return read_context_dependency(r);
    });
  }();

  MdlObjects mdl = read_mdl("final.mdl", source.read_archive_member("final.mdl"));
  std::optional<AmDiagGmm> alimdl_am;
  // Only the acoustic model of final.alimdl is kept.
  if (auto bytes = source.read_optional_member("final.alimdl")) alimdl_am = read_mdl("final.alimdl", *bytes).am;

  TransitionModel tm = rebuild(ctx, mdl.transitions);
  // The rebuilt counts must equal final.mdl's before its log-probabilities are imported.
  if (tm.num_transition_states() != mdl.transitions.tuples.size())
    fail(MfaImportError::inconsistent(
        fmt::format("rebuilt {} transition states from tree+topology, but final.mdl has {}", tm.num_transition_states(),
                    mdl.transitions.tuples.size())));
  if (tm.num_pdfs() != mdl.am.num_pdfs())
    fail(MfaImportError::inconsistent(
        fmt::format("tree yields {} pdfs but final.mdl has {} GMMs", tm.num_pdfs(), mdl.am.num_pdfs())));
  const auto imported = split_log_probs(mdl.transitions);
  try {
    tm.import_log_probs(imported);
  } catch (const base::Error& e) {
    fail(MfaImportError::inconsistent(e.message()));
  }

  // A null pointer is passed when meta.json has no "features" object.
  const nlohmann::json* features = meta.is_object() && meta.contains("features") ? &meta["features"] : nullptr;
  // The numbers of meta.json become single-precision options here.
  const auto from_meta = [](auto&& read) {
    try {
      return read();
    } catch (const base::Error& e) {
      fail(MfaImportError::bad_content("meta.json", e.message()));
    }
  };
  const MfccOptions mfcc = from_meta([&] { return mfcc_options_from_meta(features); });
  // Phone id 1 is used when the silence phone is not found in phones.txt.
  const GraphOptions graph = from_meta([&] { return meta_graph_options(meta, sil.value_or(1)); });
  std::optional<base::MatrixF> lda;
  if (auto bytes = source.read_optional_member("lda.mat"))
    lda = parse_member("lda.mat", [&] { return read_matrix_file(*bytes); });
  ImportSummary summary;
  if (lda) summary.lda_shape.emplace(lda->rows(), lda->cols());
  // The acoustic model's dimension is passed so the pipeline can be chosen to match it.
  MetaPipeline pipeline = choose_pipeline(meta, mfcc, std::move(lda), mdl.am.dim());

  std::optional<FmllrOptions> fmllr;
  // The alignment model is kept only when meta.json enables speaker adaptation, and fmllr options
  // are set only then.
  if (!meta_uses_speaker_adaptation(meta)) alimdl_am.reset();
  if (alimdl_am) fmllr = kImportedFmllrOptions;

  summary.num_pdfs = tm.num_pdfs();
  summary.num_gaussians = mdl.am.num_gauss();
  // Entry 0 of id_to_state is no transition id, so the count is the size minus one.
  summary.num_transition_ids = tm.id_to_state().empty() ? 0 : tm.id_to_state().size() - 1;
  summary.num_transition_states = tm.num_transition_states();
  summary.mdl_transition_states = mdl.transitions.tuples.size();
  summary.feature_dim = mdl.am.dim();
  summary.num_phones = phones.size();
  summary.speaker_adapted = alimdl_am.has_value();

  MfaImport out{
      .bundle =
          ModelBundle{
              .origin = kOriginMfaImport,
              .phones = std::move(phones),
              .silence_phones = std::move(silence_phones),
              .position_dependent = meta_position_dependent(meta),
              .mfcc = mfcc,
              .deltas = pipeline.deltas,
              .splice = pipeline.splice,
              .lda = std::move(pipeline.lda),
              .topology = std::move(mdl.transitions.topology),
              .context_dependency = std::move(ctx),
              .transition_model = std::move(tm),
              .am = std::move(mdl.am),
              .alignment_model = std::move(alimdl_am),
              .fmllr = fmllr,
              .graph = graph,
              .pron_probs = std::nullopt,
              .metadata = meta_metadata(meta),
          },
      .summary = summary,
  };
  // The same gate as a model file: nothing inconsistent leaves the import.
  if (auto problem = find_inconsistency(out.bundle)) fail(MfaImportError::inconsistent(*problem));
  return out;
}

}  // namespace lumra::model
