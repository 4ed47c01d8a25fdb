/*
 * Writes a model bundle through a codec Writer and reads it back through a Reader, field by field
 * in one fixed order. Each put_* has a get_* that consumes exactly what it wrote, so a change to
 * one side must be mirrored in the other or every later field is misread. Sequences are a length
 * followed by their elements, and optional parts are an option_tag followed by a body only when
 * present. Decoding checks the phone table, the context window and event map depth itself, and
 * turns the transition model's own errors into CodecError through invalid. size_hint estimates the
 * encoded size from the float arrays.
 */
#include "kaldi/model_file/encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/error.h"
#include "kaldi/errors.h"

namespace lumra::kaldi::encoding {

using codec::CodecError;
using codec::Reader;
using codec::Writer;

// Every structural check in the decoders reports through this, so each such failure is a
// CodecError whose message starts with "invalid model: ".
void invalid(const std::string& what) { throw CodecError("invalid model: " + what); }

namespace {

// A sequence whose elements `read_one` decodes. Every element takes at least one
// byte, so the loop ends at the data's end whatever the count says.
template <class T, class F>
std::vector<T> get_seq(Reader& r, F&& read_one) {
  // The count is read before any element; the reservation goes through reserve_hint with sizeof(T)
  // instead of reserving n outright, while the loop still calls read_one exactly n times.
  const std::size_t n = r.length();
  std::vector<T> out;
  out.reserve(r.reserve_hint(n, sizeof(T)));
  for (std::size_t i = 0; i < n; ++i) out.push_back(read_one());
  return out;
}

// Same layout as get_u32_seq below: a length, then each value as a varint.
void put_u32_seq(Writer& w, const std::vector<std::uint32_t>& v) {
  w.length(v.size());
  for (auto x : v) w.varint_u32(x);
}

std::vector<std::uint32_t> get_u32_seq(Reader& r) {
  return get_seq<std::uint32_t>(r, [&] { return r.varint_u32(); });
}

// Shared by put_event_map and get_event_map, so writing and reading refuse the same depth with the
// same message.
[[noreturn]] void too_deep() {
  throw CodecError(fmt::format("event map nested deeper than {} levels", kMaxEventMapDepth));
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoding

void put_topology(Writer& w, const Topology& topology) {
  // Layout: entry count; per entry its phones (length plus varints, as get_u32_seq reads them),
  // then its states, each a zigzag pdf_class and a list of (varint destination, f32 probability)
  // pairs.
  w.length(topology.entries.size());
  for (const auto& entry : topology.entries) {
    w.length(entry.phones.size());
    for (auto p : entry.phones) w.varint_u32(p);
    w.length(entry.states.size());
    for (const auto& state : entry.states) {
      w.zigzag_i32(state.pdf_class);
      w.length(state.transitions.size());
      for (const auto& [dest, prob] : state.transitions) {
        w.varint_u64(dest);
        w.f32(prob);
      }
    }
  }
}

// Recursion is bounded by kMaxEventMapDepth, so a tree the reader would refuse is
// never written.
void put_event_map(Writer& w, const EventMap& map, std::size_t depth) {
  // The root comes in at depth 1, so a tree exactly kMaxEventMapDepth levels deep is written and
  // one level more throws before anything of it is written.
  if (depth > kMaxEventMapDepth) too_deep();
  // Tags are 0 for Constant, 1 for Table and 2 for Split; get_event_map reads any index other than
  // 0 or 1 as a split.
  if (const auto* c = std::get_if<EventMap::Constant>(&map.node())) {
    w.enum_index(0);
    w.varint_u32(c->answer);
  } else if (const auto* t = std::get_if<EventMap::Table>(&map.node())) {
    w.enum_index(1);
    w.zigzag_i32(t->key);
    w.length(t->children.size());
    for (const auto& child : t->children) {
      // Each table slot is an option tag followed by its subtree only when the slot is filled,
      // which keeps empty slots in their positions.
      w.option_tag(child.has_value());
      if (child) put_event_map(w, *child, depth + 1);
    }
  } else {
    const auto& s = std::get<EventMap::Split>(map.node());
    // The reader always reads two subtrees after a split's yes_set, so a split lacking either
    // branch has no encoding and is refused here.
    if (!s.yes || !s.no) throw CodecError("event map split without a yes or no branch");
    w.enum_index(2);
    w.zigzag_i32(s.key);
    w.length(s.yes_set.size());
    for (auto v : s.yes_set) w.zigzag_i32(v);
    // yes before no, the order get_event_map reads them in.
    put_event_map(w, *s.yes, depth + 1);
    put_event_map(w, *s.no, depth + 1);
  }
}

// Per pdf: weights, means_invvars, inv_vars, gconsts, in the order get_gmms reads them.
void put_gmms(Writer& w, const AmDiagGmm& am) {
  w.length(am.num_pdfs());
  for (std::size_t p = 0; p < am.num_pdfs(); ++p) {
    const DiagGmm& g = am.get_pdf(p);
    w.f32_seq(g.weights);
    w.matrix(g.means_invvars);
    w.matrix(g.inv_vars);
    w.f32_seq(g.gconsts);
  }
}

void put_mfcc(Writer& w, const MfccOptions& o) {
  w.varint_u32(o.sample_rate);
  w.f32(o.frame_length_ms);
  w.f32(o.frame_shift_ms);
  w.f32(o.dither);
  w.f32(o.preemph);
  w.boolean(o.remove_dc_offset);
  // Stored as an index; get_mfcc accepts only indices below 6 before casting back to WindowType.
  w.enum_index(static_cast<std::uint32_t>(o.window));
  w.boolean(o.round_to_power_of_two);
  w.boolean(o.snip_edges);
  w.varint_u32(o.num_mel_bins);
  w.f32(o.low_freq);
  w.f32(o.high_freq);
  w.varint_u32(o.num_ceps);
  w.boolean(o.use_energy);
  w.f32(o.energy_floor);
  w.boolean(o.raw_energy);
  w.f32(o.cepstral_lifter);
  w.boolean(o.htk_compat);
  w.f32(o.vtln_warp);
  w.f32(o.blackman_coeff);
  w.f32(o.vtln_low);
  w.f32(o.vtln_high);
}

void put_graph(Writer& w, const GraphOptions& g) {
  w.f32(g.transition_scale);
  w.f32(g.self_loop_scale);
  w.varint_u32(g.silence_phone);
  w.f32(g.silence_prob);
  w.f32(g.initial_silence_prob);
  w.f32(g.final_silence_correction);
  w.f32(g.final_non_silence_correction);
  w.boolean(g.position_dependent);
}

void put_phones(Writer& w, const SymbolTable& phones) {
  // Symbols, then the index. The index pairs go out sorted by symbol so that a
  // bundle always gives the same bytes.
  const auto& symbols = phones.symbols();
  w.length(symbols.size());
  for (const auto& s : symbols) w.string(s);
  // order holds the ids 0..n-1 sorted by symbol text: symbols ["<eps>", "b", "a"] give order [0,
  // 2, 1], so the pairs go out as ("<eps>", 0), ("a", 2), ("b", 1).
  std::vector<std::uint32_t> order(symbols.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](auto x, auto y) { return symbols[x] < symbols[y]; });
  // The index has as many pairs as there are symbols, which get_phones requires.
  w.length(order.size());
  for (auto id : order) {
    w.string(symbols[id]);
    w.varint_u32(id);
  }
}

void put_context_dependency(Writer& w, const ContextDependency& ctx) {
  // Both go out as u64; the reader accepts a width in 1..kMaxContext and a central position below
  // the width.
  w.varint_u64(ctx.context_width());
  w.varint_u64(ctx.central_position());
  // The root of the tree is depth 1, matching get_context_dependency.
  put_event_map(w, ctx.to_pdf(), 1);
}

// Topology, tuples (phone, hmm_state, forward_pdf, self_loop_pdf), three u32 tables, two f32
// arrays and num_pdfs, the order get_transition_model reads.
void put_transition_model(Writer& w, const TransitionModel& tm) {
  put_topology(w, tm.topology());
  w.length(tm.tuples().size());
  for (const auto& t : tm.tuples()) {
    w.varint_u32(t.phone);
    w.varint_u64(t.hmm_state);
    w.varint_u32(t.forward_pdf);
    w.varint_u32(t.self_loop_pdf);
  }
  put_u32_seq(w, tm.state_to_id());
  put_u32_seq(w, tm.id_to_state());
  put_u32_seq(w, tm.id_to_pdf());
  w.f32_seq(tm.log_probs());
  w.f32_seq(tm.non_self_loop_log_probs());
  w.varint_u64(tm.num_pdfs());
}

// get_pron_probs reads exactly four f32 per entry, so the bytes only line up when values() yields
// four floats.
void put_pron_probs(Writer& w, const PronProbs& pp) {
  w.length(pp.by_word.size());
  for (const auto& [word, entries] : pp.by_word) {
    w.string(word);
    w.length(entries.size());
    for (const auto& e : entries)
      for (float v : e.values()) w.f32(v);
  }
  w.f32(pp.silence_prob);
  w.f32(pp.initial_silence_prob);
  w.f32(pp.final_silence_correction);
  w.f32(pp.final_non_silence_correction);
}

// The section order here is the order get_bundle reads; each optional section is an option_tag
// followed by its body only when present.
void put_bundle(Writer& w, const ModelBundle& b) {
  w.varint_u32(b.origin);

  put_phones(w, b.phones);
  put_u32_seq(w, b.silence_phones);
  w.boolean(b.position_dependent);
  put_mfcc(w, b.mfcc);

  w.option_tag(b.deltas.has_value());
  if (b.deltas) {
    w.varint_u32(b.deltas->order);
    w.varint_u32(b.deltas->window);
  }
  w.option_tag(b.splice.has_value());
  if (b.splice) {
    w.varint_u64(b.splice->first);
    w.varint_u64(b.splice->second);
  }
  w.option_tag(b.lda.has_value());
  if (b.lda) w.matrix(*b.lda);

  put_topology(w, b.topology);

  put_context_dependency(w, b.context_dependency);
  put_transition_model(w, b.transition_model);
  put_gmms(w, b.am);
  w.option_tag(b.alignment_model.has_value());
  if (b.alignment_model) put_gmms(w, *b.alignment_model);

  w.option_tag(b.fmllr.has_value());
  if (b.fmllr) {
    w.enum_index(static_cast<std::uint32_t>(b.fmllr->update_type));
    w.f64(b.fmllr->min_count);
    w.varint_u64(b.fmllr->num_iters);
  }

  put_graph(w, b.graph);

  w.option_tag(b.pron_probs.has_value());
  if (b.pron_probs) put_pron_probs(w, *b.pron_probs);

  // Metadata pairs go out in the map's key order.
  w.length(b.metadata.size());
  for (const auto& [k, v] : b.metadata) {
    w.string(k);
    w.string(v);
  }
}

// An estimate, not an exact size: the float arrays of both GMM sets, the LDA matrix and three
// times the transition log_probs count as 4 bytes each, plus 64 KiB for everything else. Example:
// 1000 floats give 4000 + 65536 = 69536 bytes.
std::size_t size_hint(const ModelBundle& b) {
  std::size_t floats = 0;
  auto count = [&](const AmDiagGmm& am) {
    for (std::size_t p = 0; p < am.num_pdfs(); ++p) {
      const DiagGmm& g = am.get_pdf(p);
      floats += g.weights.size() + g.gconsts.size() + g.means_invvars.size() + g.inv_vars.size();
    }
  };
  count(b.am);
  if (b.alignment_model) count(*b.alignment_model);
  if (b.lda) floats += b.lda->size();
  floats += b.transition_model.log_probs().size() * 3;
  return floats * sizeof(float) + 64 * 1024;
}

// ---------------------------------------------------------------------------
// Decoding

Topology get_topology(Reader& r) {
  // Nested get_seq calls mirror put_topology's layout level by level.
  Topology topology;
  topology.entries = get_seq<TopologyEntry>(r, [&] {
    TopologyEntry entry;
    entry.phones = get_u32_seq(r);
    entry.states = get_seq<HmmState>(r, [&] {
      HmmState state;
      state.pdf_class = r.zigzag_i32();
      state.transitions = get_seq<std::pair<std::size_t, float>>(r, [&] {
        const auto dest = static_cast<std::size_t>(r.varint_u64());
        const float prob = r.f32();
        return std::pair<std::size_t, float>(dest, prob);
      });
      return state;
    });
    return entry;
  });
  return topology;
}

// The depth check comes before the tag is read, so a too-deep subtree fails without consuming its
// bytes.
EventMap get_event_map(Reader& r, std::size_t depth) {
  if (depth > kMaxEventMapDepth) too_deep();
  // enum_index(3, ...) bounds the tag; the default case therefore handles tag 2, Split.
  switch (r.enum_index(3, "EventMap")) {
    case 0:
      return EventMap::constant(r.varint_u32());
    case 1: {
      const std::int32_t key = r.zigzag_i32();
      // No room is reserved from the count here: nested tables would each reserve
      // against the same remaining bytes, a thousand levels deep. The children
      // list grows as children actually arrive.
      const std::size_t n = r.length();
      std::vector<std::optional<EventMap>> children;
      // Absent children are kept as nullopt so each child stays at its own table position.
      for (std::size_t i = 0; i < n; ++i) {
        if (r.option_tag())
          children.emplace_back(get_event_map(r, depth + 1));
        else
          children.emplace_back(std::nullopt);
      }
      return EventMap::table(key, std::move(children));
    }
    default: {
      // Key, yes_set, then the yes and the no subtree, as put_event_map wrote them.
      const std::int32_t key = r.zigzag_i32();
      auto yes_set = get_seq<std::int32_t>(r, [&] { return r.zigzag_i32(); });
      EventMap yes = get_event_map(r, depth + 1);
      EventMap no = get_event_map(r, depth + 1);
      return EventMap::split(key, std::move(yes_set), std::move(yes), std::move(no));
    }
  }
}

// Returns the bare pdf list; get_bundle wraps it in AmDiagGmm.
std::vector<DiagGmm> get_gmms(Reader& r) {
  return get_seq<DiagGmm>(r, [&] {
    DiagGmm g;
    g.weights = r.f32_seq();
    g.means_invvars = r.matrix();
    g.inv_vars = r.matrix();
    g.gconsts = r.f32_seq();
    return g;
  });
}

// Field order must match put_mfcc exactly; every field is read unconditionally.
MfccOptions get_mfcc(Reader& r) {
  MfccOptions o;
  o.sample_rate = r.varint_u32();
  o.frame_length_ms = r.f32();
  o.frame_shift_ms = r.f32();
  o.dither = r.f32();
  o.preemph = r.f32();
  o.remove_dc_offset = r.boolean();
  o.window = static_cast<WindowType>(r.enum_index(6, "WindowType"));
  o.round_to_power_of_two = r.boolean();
  o.snip_edges = r.boolean();
  o.num_mel_bins = r.varint_u32();
  o.low_freq = r.f32();
  o.high_freq = r.f32();
  o.num_ceps = r.varint_u32();
  o.use_energy = r.boolean();
  o.energy_floor = r.f32();
  o.raw_energy = r.boolean();
  o.cepstral_lifter = r.f32();
  o.htk_compat = r.boolean();
  o.vtln_warp = r.f32();
  o.blackman_coeff = r.f32();
  o.vtln_low = r.f32();
  o.vtln_high = r.f32();
  return o;
}

// Mirrors put_graph field for field.
GraphOptions get_graph(Reader& r) {
  GraphOptions g;
  g.transition_scale = r.f32();
  g.self_loop_scale = r.f32();
  g.silence_phone = r.varint_u32();
  g.silence_prob = r.f32();
  g.initial_silence_prob = r.f32();
  g.final_silence_correction = r.f32();
  g.final_non_silence_correction = r.f32();
  g.position_dependent = r.boolean();
  return g;
}

SymbolTable get_phones(Reader& r) {
  auto symbols = get_seq<std::string>(r, [&] { return r.string(); });
  // A repeated key keeps the last pair's value.
  const std::size_t n = r.length();
  std::unordered_map<std::string, std::uint32_t> index;
  // Each entry is counted as a pair plus two pointers when asking reserve_hint for room.
  index.reserve(r.reserve_hint(n, sizeof(std::pair<std::string, std::uint32_t>) + 2 * sizeof(void*)));
  for (std::size_t i = 0; i < n; ++i) {
    std::string key = r.string();
    const std::uint32_t id = r.varint_u32();
    index.insert_or_assign(std::move(key), id);
  }
  // The table keeps one symbol per id, each at its own position; the index must
  // say exactly that.
  if (symbols.empty() || symbols[0] != "<eps>") invalid("the phone table does not start with \"<eps>\"");
  if (symbols.size() > std::size_t(1) << 32) invalid("the phone table has more symbols than 32-bit ids");
  // Index keys are distinct and each must point at its own symbol, so equal sizes also rule out a
  // symbol listed twice: ["<eps>", "a", "a"] can give at most two keys against three symbols.
  if (index.size() != symbols.size())
    invalid(fmt::format("the phone table has {} symbols but {} index entries", symbols.size(), index.size()));
  for (const auto& [symbol, id] : index)
    if (id >= symbols.size() || symbols[id] != symbol)
      invalid(fmt::format("the phone index maps {} to id {}, which holds another symbol", kaldi::quoted(symbol), id));
  SymbolTable table;
  // The table is rebuilt from the symbol list alone, in file order; the index served only as a
  // check.
  for (const auto& s : symbols) table.add(s);
  return table;
}

ContextDependency get_context_dependency(Reader& r) {
  const std::uint64_t context_width = r.varint_u64();
  const std::uint64_t central_position = r.varint_u64();
  // The event map is read before the width checks, so a bad width is reported only after the whole
  // tree has been read.
  EventMap to_pdf = get_event_map(r, 1);
  // Example: width 3 with central position 1 passes; central position 3 fails the next check, and
  // width 0 fails this one.
  if (context_width == 0 || context_width > kMaxContext)
    invalid(fmt::format("the context width {} is outside 1..{}", context_width, kMaxContext));
  if (central_position >= context_width)
    invalid(fmt::format("the central position {} lies outside the context window of width {}", central_position,
                        context_width));
  return ContextDependency(static_cast<std::int32_t>(context_width), static_cast<std::int32_t>(central_position),
                           std::move(to_pdf));
}

// Reads in put_transition_model's order and leaves consistency checks to from_fields.
TransitionModel get_transition_model(Reader& r) {
  Topology tm_topology = get_topology(r);
  auto tuples = get_seq<Tuple>(r, [&] {
    Tuple t;
    t.phone = r.varint_u32();
    t.hmm_state = static_cast<std::size_t>(r.varint_u64());
    t.forward_pdf = r.varint_u32();
    t.self_loop_pdf = r.varint_u32();
    return t;
  });
  auto state_to_id = get_u32_seq(r);
  auto id_to_state = get_u32_seq(r);
  auto id_to_pdf = get_u32_seq(r);
  auto log_probs = r.f32_seq();
  auto non_self_loop = r.f32_seq();
  const auto num_pdfs = static_cast<std::size_t>(r.varint_u64());
  // The transition model checks its own tables against its topology and tuples.
  try {
    return TransitionModel::from_fields(std::move(tm_topology), std::move(tuples), std::move(state_to_id),
                                        std::move(id_to_state), std::move(id_to_pdf), std::move(log_probs),
                                        std::move(non_self_loop), num_pdfs);
  } catch (const base::Error& e) {
    // base::Error from from_fields becomes a CodecError with the "invalid model: " prefix, so a
    // bad transition model surfaces like any other codec failure.
    invalid(e.message());
  }
}

// A word that appears twice keeps the entries of its last occurrence.
PronProbs get_pron_probs(Reader& r) {
  PronProbs pp;
  const std::size_t n = r.length();
  for (std::size_t i = 0; i < n; ++i) {
    std::string word = r.string();
    auto entries = get_seq<PronProbEntry>(r, [&] {
      std::array<float, 4> v;
      for (auto& x : v) x = r.f32();
      return PronProbEntry::from_values(v);
    });
    pp.by_word.insert_or_assign(std::move(word), std::move(entries));
  }
  pp.silence_prob = r.f32();
  pp.initial_silence_prob = r.f32();
  pp.final_silence_correction = r.f32();
  pp.final_non_silence_correction = r.f32();
  return pp;
}

// Reads every section into locals in put_bundle's order, then builds the bundle at the end.
ModelBundle get_bundle(Reader& r) {
  const std::uint32_t origin = r.varint_u32();
  SymbolTable phones = get_phones(r);
  auto silence_phones = get_u32_seq(r);
  const bool position_dependent = r.boolean();
  const MfccOptions mfcc = get_mfcc(r);
  std::optional<DeltaOptions> deltas;
  if (r.option_tag()) {
    DeltaOptions d;
    d.order = r.varint_u32();
    d.window = r.varint_u32();
    deltas = d;
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> splice;
  if (r.option_tag()) {
    const std::uint64_t left = r.varint_u64();
    const std::uint64_t right = r.varint_u64();
    splice.emplace(left, right);
  }
  std::optional<base::MatrixF> lda;
  if (r.option_tag()) lda = r.matrix();
  Topology topology = get_topology(r);

  ContextDependency context_dependency = get_context_dependency(r);
  TransitionModel tm = get_transition_model(r);

  // Versions are drawn in file order: `am` first, then the alignment model.
  AmDiagGmm am = AmDiagGmm(get_gmms(r));
  std::optional<AmDiagGmm> alignment_model;
  if (r.option_tag()) alignment_model.emplace(AmDiagGmm(get_gmms(r)));

  std::optional<FmllrOptions> fmllr;
  if (r.option_tag()) {
    FmllrOptions f;
    // Only indices below 4 are accepted before the cast to FmllrUpdateType.
    f.update_type = static_cast<FmllrUpdateType>(r.enum_index(4, "FmllrUpdateType"));
    f.min_count = r.f64();
    f.num_iters = r.varint_u64();
    fmllr = f;
  }
  const GraphOptions graph = get_graph(r);

  std::optional<PronProbs> pron_probs;
  if (r.option_tag()) pron_probs = get_pron_probs(r);

  // A repeated metadata key keeps its last value.
  std::map<std::string, std::string> metadata;
  const std::size_t n_meta = r.length();
  for (std::size_t i = 0; i < n_meta; ++i) {
    std::string key = r.string();
    std::string value = r.string();
    metadata.insert_or_assign(std::move(key), std::move(value));
  }

  // Designated initializers must follow ModelBundle's member declaration order, or this does not
  // compile.
  return ModelBundle{
      .origin = origin,
      .phones = std::move(phones),
      .silence_phones = std::move(silence_phones),
      .position_dependent = position_dependent,
      .mfcc = mfcc,
      .deltas = deltas,
      .splice = splice,
      .lda = std::move(lda),
      .topology = std::move(topology),
      .context_dependency = std::move(context_dependency),
      .transition_model = std::move(tm),
      .am = std::move(am),
      .alignment_model = std::move(alignment_model),
      .fmllr = fmllr,
      .graph = graph,
      .pron_probs = std::move(pron_probs),
      .metadata = std::move(metadata),
  };
}

}  // namespace lumra::kaldi::encoding
