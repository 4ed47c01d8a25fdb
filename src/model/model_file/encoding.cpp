/*
 * Turns a ModelBundle and its parts into codec bytes and back, choosing the encoding by C++ type
 * alone. `Encoder::put` and `Decoder::get` dispatch at compile time: scalars, strings and matrices
 * go straight to the Writer or Reader, containers recurse per element, and any other record is
 * walked member by member in its `kFields` order, so both sides depend on the same list. Types
 * given a `Stored<T>` record, such as the phone table, the context dependency and the transition
 * model, are converted to that record; its `from` checks the decoded contents and throws "invalid
 * model" errors. Event maps nest, so both directions count levels with `DepthGuard` and stop at
 * kMaxEventMapDepth.
 */
#include "model/model_file/encoding.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "model/errors.h"
#include "model/model_file/fields.h"

namespace lumra::model::encoding {

using codec::CodecError;
using codec::Reader;
using codec::Writer;
using kaldi::AmDiagGmm;

// Every model-level check below throws through here, so its messages share one prefix and the
// codec's error type.
void invalid(const std::string& what) { throw CodecError("invalid model: " + what); }

namespace {

// These traits let `put` and `get` choose the container branch for any element type; each matches
// only the std template with its default comparator and allocator.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
// True for types with a `Stored<T>` specialisation; these are encoded through that record instead
// of their own fields.
template <class T>
concept HasStored = requires {
  typename Stored<T>::Record;
};

[[noreturn]] void too_deep() {
  throw CodecError(fmt::format("event map nested deeper than {} levels", kMaxEventMapDepth));
}

// Counts tree levels on the way down; deeper than kMaxEventMapDepth is refused
// on both sides, so neither recurses further.
class DepthGuard {
 public:
  // A throwing constructor runs no destructor, so the failing path undoes its own increment;
  // otherwise the shared counter would stay one too high. With 1000 levels counted, the next level
  // reaches 1001, is put back to 1000 and throws.
  explicit DepthGuard(std::size_t& depth) : depth_(depth) {
    if (++depth_ > kMaxEventMapDepth) {
      --depth_;
      too_deep();
    }
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::size_t& depth_;
};

// Writes values by their type; records through their field lists.
class Encoder {
 public:
  Encoder(Writer& w, std::size_t depth) : w_(w), depth_(depth) {}

  // Writes the variant's index and then the node's fields. The decoder reads 0 as a constant, 1 as
  // a table and 2 as a split, so the variant must hold its alternatives in that order. The guard
  // lives while the children, reached through the fields, are written.
  void put(const EventMap& map) {
    DepthGuard guard(depth_);
    std::visit(
        [&](const auto& node) {
          w_.enum_index(static_cast<std::uint32_t>(map.node().index()));
          put_record(node);
        },
        map.node());
  }

  // Only the pdfs are written, as a counted sequence; nothing else about the acoustic model goes
  // into the file.
  void put(const AmDiagGmm& am) {
    w_.length(am.num_pdfs());
    for (std::size_t p = 0; p < am.num_pdfs(); ++p) put(am.get_pdf(p));
  }

  // The order of branches matters: `std::vector<float>` comes before the generic vector so floats
  // go out as one raw block. An enum is written as its value, which must be below
  // `EnumInfo<T>::kCount` for the decoder to accept it. Anything not caught earlier is treated as
  // a record with a `kFields` list.
  template <class T>
  void put(const T& x) {
    if constexpr (std::is_same_v<T, bool>) {
      w_.boolean(x);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      w_.varint_u32(x);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      w_.varint_u64(x);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      w_.zigzag_i32(x);
    } else if constexpr (std::is_same_v<T, float>) {
      w_.f32(x);
    } else if constexpr (std::is_same_v<T, double>) {
      w_.f64(x);
    } else if constexpr (std::is_enum_v<T>) {
      w_.enum_index(static_cast<std::uint32_t>(x));
    } else if constexpr (std::is_same_v<T, std::string>) {
      w_.string(x);
    } else if constexpr (std::is_same_v<T, base::MatrixF>) {
      w_.matrix(x);
    } else if constexpr (std::is_same_v<T, std::vector<float>>) {
      w_.f32_seq(x);
    } else if constexpr (IsVector<T>::value) {
      w_.length(x.size());
      for (const auto& e : x) put(e);
    } else if constexpr (IsOptional<T>::value) {
      w_.option_tag(x.has_value());
      if (x) put(*x);
    } else if constexpr (IsPair<T>::value) {
      put(x.first);
      put(x.second);
    } else if constexpr (IsMap<T>::value) {
      w_.length(x.size());
      for (const auto& [k, v] : x) {
        put(k);
        put(v);
      }
    } else if constexpr (std::is_same_v<T, std::unique_ptr<EventMap>>) {
      if (!x) throw CodecError("event map split without a yes or no branch");
      put(*x);
    } else if constexpr (HasStored<T>) {
      put_record(Stored<T>::to(x));
    } else {
      put_record(x);
    }
  }

 private:
  template <class T>
  void put_record(const T& record) {
    // The fold visits the member pointers in `kFields<T>` order, and that order is the record's
    // byte layout in the file.
    std::apply([&](auto... member) { (put(record.*member), ...); }, kFields<T>);
  }

  Writer& w_;
  std::size_t depth_;
};

// Reads values by their type; records through their field lists.
class Decoder {
 public:
  Decoder(Reader& r, std::size_t depth) : r_(r), depth_(depth) {}

  template <class T>
  T get() {
    if constexpr (std::is_same_v<T, bool>) {
      return r_.boolean();
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return r_.varint_u32();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return r_.varint_u64();
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return r_.zigzag_i32();
    } else if constexpr (std::is_same_v<T, float>) {
      return r_.f32();
    } else if constexpr (std::is_same_v<T, double>) {
      return r_.f64();
    } else if constexpr (std::is_enum_v<T>) {
      return static_cast<T>(r_.enum_index(EnumInfo<T>::kCount, EnumInfo<T>::kName));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return r_.string();
    } else if constexpr (std::is_same_v<T, base::MatrixF>) {
      return r_.matrix();
    } else if constexpr (std::is_same_v<T, std::vector<float>>) {
      return r_.f32_seq();
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      // The count comes from the file and is not trusted, so the reservation is capped by
      // `reserve_hint`.
      const std::size_t n = r_.length();
      T out;
      // Every element takes at least one byte, so the loop ends at the data's end
      // whatever the count says. No room is reserved for a tree's children:
      // nested tables would each reserve against the same remaining bytes, a
      // thousand levels deep; they grow as children actually arrive.
      if constexpr (!std::is_same_v<E, std::optional<EventMap>>) out.reserve(r_.reserve_hint(n, sizeof(E)));
      for (std::size_t i = 0; i < n; ++i) out.push_back(get<E>());
      return out;
    } else if constexpr (IsOptional<T>::value) {
      // A tag of 0 ends the value here; a tag above 1 throws in the reader.
      if (!r_.option_tag()) return std::nullopt;
      return T(get<typename T::value_type>());
    } else if constexpr (IsPair<T>::value) {
      return T{get<typename T::first_type>(), get<typename T::second_type>()};  // in order
    } else if constexpr (IsMap<T>::value) {
      // A repeated key keeps the last pair's value.
      const std::size_t n = r_.length();
      T out;
      for (std::size_t i = 0; i < n; ++i) {
        auto key = get<typename T::key_type>();
        auto value = get<typename T::mapped_type>();
        // `insert_or_assign` makes the later pair win, so the map can end up with fewer than `n`
        // entries.
        out.insert_or_assign(std::move(key), std::move(value));
      }
      return out;
    } else if constexpr (std::is_same_v<T, std::unique_ptr<EventMap>>) {
      // A decoded branch is never null, so a file cannot produce the empty split branch that the
      // encoder refuses.
      return std::make_unique<EventMap>(get<EventMap>());
    } else if constexpr (std::is_same_v<T, EventMap>) {
      // The guard is taken before the index is read, so each nested map, reached through its
      // record's fields, counts one more level.
      DepthGuard guard(depth_);
      switch (r_.enum_index(3, "EventMap")) {
        case 0:
          return EventMap(get_record<EventMap::Constant>());
        case 1:
          return EventMap(get_record<EventMap::Table>());
        default:
          return EventMap(get_record<EventMap::Split>());
      }
    } else if constexpr (std::is_same_v<T, AmDiagGmm>) {
      // The pdfs are decoded as a vector and passed to AmDiagGmm's constructor; nothing else about
      // the model is read.
      return AmDiagGmm(get<std::vector<DiagGmm>>());
    } else if constexpr (HasStored<T>) {
      return Stored<T>::from(get_record<typename Stored<T>::Record>());
    } else {
      return get_record<T>();
    }
  }

 private:
  // Default-constructible records are filled by a comma fold, which runs left to right. The others
  // are built by braced initialisation, which assigns by declaration position, so for those types
  // `kFields` must list members in declaration order.
  template <class T>
  T get_record() {
    return std::apply(
        [&](auto... member) {
          if constexpr (std::is_default_constructible_v<T>) {
            T record{};
            ((record.*member = get<std::remove_cvref_t<decltype(record.*member)>>()), ...);
            return record;
          } else {
            // Braced initialisation evaluates its elements in order.
            return T{get<std::remove_cvref_t<decltype(std::declval<T&>().*member)>>()...};
          }
        },
        kFields<T>);
  }

  Reader& r_;
  std::size_t depth_;
};

// `depth` is the number of levels already counted above `value`, so a map nested in an outer walk
// gets only the remaining budget.
template <class T>
void encode(Writer& w, const T& value, std::size_t depth = 0) {
  Encoder(w, depth).put(value);
}

template <class T>
T decode(Reader& r, std::size_t depth = 0) {
  return Decoder(r, depth).get<T>();
}

}  // namespace

// ---------------------------------------------------------------------------
// The classes stored through plain records

StoredPhones Stored<base::SymbolTable>::to(const base::SymbolTable& phones) {
  // The index is derived from the symbols, and `emplace` keeps the first id of a repeated symbol.
  // So symbols <eps>, a, a give a two-entry index, which `from` refuses because the counts differ.
  StoredPhones s{.symbols = phones.symbols(), .index = {}};
  for (std::size_t id = 0; id < s.symbols.size(); ++id) s.index.emplace(s.symbols[id], static_cast<std::uint32_t>(id));
  return s;
}

base::SymbolTable Stored<base::SymbolTable>::from(StoredPhones&& s) {
  // The table keeps one symbol per id, each at its own position; the index must
  // say exactly that.
  const auto& symbols = s.symbols;
  if (symbols.empty() || symbols[0] != "<eps>") invalid("the phone table does not start with \"<eps>\"");
  if (symbols.size() > std::size_t(1) << 32) invalid("the phone table has more symbols than 32-bit ids");
  // With as many distinct keys as symbols, and each key pointing at a position that holds it,
  // every symbol appears exactly once.
  if (s.index.size() != symbols.size())
    invalid(fmt::format("the phone table has {} symbols but {} index entries", symbols.size(), s.index.size()));
  for (const auto& [symbol, id] : s.index)
    if (id >= symbols.size() || symbols[id] != symbol)
      invalid(fmt::format("the phone index maps {} to id {}, which holds another symbol", base::quoted(symbol), id));
  base::SymbolTable table;
  for (const auto& symbol : symbols) table.add(symbol);
  return table;
}

StoredContext Stored<ContextDependency>::to(const ContextDependency& ctx) {
  // The stored record holds a copy of the tree, and copying recurses once per
  // level: a tree the encoder would refuse is refused before it is copied.
  struct Item {
    const EventMap* node;
    std::size_t depth;
  };
  // An explicit stack walks the tree without recursion, so a tree too deep for the encoder fails
  // here before the recursive copy below; the root counts as depth 1, as it does in DepthGuard.
  std::vector<Item> stack{{&ctx.to_pdf(), 1}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (it.depth > kMaxEventMapDepth) too_deep();
    if (const auto* t = std::get_if<EventMap::Table>(&it.node->node())) {
      for (const auto& child : t->children)
        if (child) stack.push_back({&*child, it.depth + 1});
    } else if (const auto* sp = std::get_if<EventMap::Split>(&it.node->node())) {
      if (sp->yes) stack.push_back({sp->yes.get(), it.depth + 1});
      if (sp->no) stack.push_back({sp->no.get(), it.depth + 1});
    }
  }
  return {.context_width = ctx.context_width(), .central_position = ctx.central_position(), .to_pdf = ctx.to_pdf()};
}

ContextDependency Stored<ContextDependency>::from(StoredContext&& s) {
  // Both values come from the file as 64-bit numbers; bounding them by kMaxContext first makes the
  // int32 casts below exact. For example, position 1 in width 3 passes, and position 3 in width 3
  // is refused.
  if (s.context_width == 0 || s.context_width > kMaxContext)
    invalid(fmt::format("the context width {} is outside 1..{}", s.context_width, kMaxContext));
  if (s.central_position >= s.context_width)
    invalid(fmt::format("the central position {} lies outside the context window of width {}", s.central_position,
                        s.context_width));
  return ContextDependency(static_cast<std::int32_t>(s.context_width), static_cast<std::int32_t>(s.central_position),
                           std::move(s.to_pdf));
}

StoredTransitions Stored<TransitionModel>::to(const TransitionModel& tm) {
  return {.topology = tm.topology(),
          .tuples = tm.tuples(),
          .state_to_id = tm.state_to_id(),
          .id_to_state = tm.id_to_state(),
          .id_to_pdf = tm.id_to_pdf(),
          .log_probs = tm.log_probs(),
          .non_self_loop_log_probs = tm.non_self_loop_log_probs(),
          .num_pdfs = tm.num_pdfs()};
}

TransitionModel Stored<TransitionModel>::from(StoredTransitions&& s) {
  // The transition model checks its own tables against its topology and tuples.
  try {
    return TransitionModel::from_fields(std::move(s.topology), std::move(s.tuples), std::move(s.state_to_id),
                                        std::move(s.id_to_state), std::move(s.id_to_pdf), std::move(s.log_probs),
                                        std::move(s.non_self_loop_log_probs), static_cast<std::size_t>(s.num_pdfs));
  } catch (const base::Error& e) {
    // Errors from the transition model's own checks become CodecErrors, so a bad file always
    // surfaces as one error type.
    invalid(e.message());
  }
}

// ---------------------------------------------------------------------------
// The parts, for tests and tools

void put_phones(Writer& w, const base::SymbolTable& phones) { encode(w, phones); }
base::SymbolTable get_phones(Reader& r) { return decode<base::SymbolTable>(r); }
void put_mfcc(Writer& w, const MfccOptions& o) { encode(w, o); }
MfccOptions get_mfcc(Reader& r) { return decode<MfccOptions>(r); }
void put_topology(Writer& w, const Topology& topology) { encode(w, topology); }
Topology get_topology(Reader& r) { return decode<Topology>(r); }
// `depth` is the level of `map` itself, 1 for a root; the encoder starts from the levels above it,
// and DepthGuard then adds this one.
void put_event_map(Writer& w, const EventMap& map, std::size_t depth) { encode(w, map, depth - 1); }
EventMap get_event_map(Reader& r, std::size_t depth) { return decode<EventMap>(r, depth - 1); }
void put_context_dependency(Writer& w, const ContextDependency& ctx) { encode(w, ctx); }
ContextDependency get_context_dependency(Reader& r) { return decode<ContextDependency>(r); }
void put_transition_model(Writer& w, const TransitionModel& tm) { encode(w, tm); }
TransitionModel get_transition_model(Reader& r) { return decode<TransitionModel>(r); }
void put_gmms(Writer& w, const AmDiagGmm& am) { encode(w, am); }
std::vector<DiagGmm> get_gmms(Reader& r) { return decode<std::vector<DiagGmm>>(r); }
void put_graph(Writer& w, const GraphOptions& g) { encode(w, g); }
GraphOptions get_graph(Reader& r) { return decode<GraphOptions>(r); }
void put_pron_probs(Writer& w, const PronProbs& pp) { encode(w, pp); }
PronProbs get_pron_probs(Reader& r) { return decode<PronProbs>(r); }
void put_bundle(Writer& w, const ModelBundle& b) { encode(w, b); }
// Versions are drawn in file order: `am` first, then the alignment model.
ModelBundle get_bundle(Reader& r) { return decode<ModelBundle>(r); }

// An estimate for `Writer::reserve`, not an exact size. It counts the floats of both mixture sets
// and the LDA matrix, and three per transition log-probability, then adds 64 KiB for everything
// else. For example, 1000 pdfs, each with 16 weights, 16 gconsts, and 16 × 39 values in both
// means_invvars and inv_vars, give 1,280,000 floats, about 5.1 MB.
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

}  // namespace lumra::model::encoding
