#include "kaldi/align/viterbi.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace lumra::kaldi {
namespace {

constexpr const char* kTarget = "lumra_kaldi::align::viterbi";
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kNoToken = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The graph's arcs in one table, per state its emitting arcs first, then its
// epsilon arcs (each group in the state's arc order). The fields the search
// touches per frame sit in `arcs`; the labels only the traceback reads sit apart.
struct FlatGraph {
  struct Arc {
    std::uint32_t nextstate;
    float weight;
    std::uint32_t column;  // column of the arc's pdf; 0 for epsilon arcs
  };
  std::vector<Arc> arcs;
  std::vector<std::uint32_t> ilabel;
  std::vector<std::int32_t> word;
  std::vector<std::int32_t> pron;
  // Per state s: emitting arcs [first[s], first_eps[s]), epsilon arcs
  // [first_eps[s], first[s + 1]).
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> first_eps;
  // Per state: its final cost, +infinity when it is not final.
  std::vector<float> final_cost;

  std::size_t num_states() const { return first_eps.size(); }
};

FlatGraph flatten(const TrainingGraph& graph, std::span<const std::uint32_t> id_to_pdf,
                  base::MatrixView<const float> loglikes, std::span<const std::size_t> column_map) {
  FlatGraph flat;
  const std::size_t n = graph.states.size();
  std::size_t total = 0;
  for (const auto& arcs : graph.states) total += arcs.size();
  if (total >= std::numeric_limits<std::uint32_t>::max())
    base::fatal("viterbi_align: a graph of {} arcs is too large", total);
  flat.arcs.reserve(total);
  flat.ilabel.reserve(total);
  flat.word.reserve(total);
  flat.pron.reserve(total);
  flat.first.reserve(n + 1);
  flat.first_eps.reserve(n);
  const auto push = [&](const GraphArc& arc, std::uint32_t column) {
    if (arc.nextstate >= n) base::index_out_of_bounds(n, arc.nextstate);
    flat.arcs.push_back({arc.nextstate, arc.weight, column});
    flat.ilabel.push_back(arc.ilabel);
    flat.word.push_back(arc.word);
    flat.pron.push_back(arc.pron);
  };
  for (const auto& arcs : graph.states) {
    flat.first.push_back(static_cast<std::uint32_t>(flat.arcs.size()));
    for (const auto& arc : arcs) {
      if (arc.ilabel == 0) continue;
      const std::uint32_t pdf = base::at(id_to_pdf, arc.ilabel);
      const std::size_t column = pdf_column(column_map, pdf);
      if (column == kNoColumn) base::fatal("viterbi_align: pdf {} has no column", pdf);
      if (column >= loglikes.cols())
        base::fatal("viterbi_align: column {} outside a matrix of {} columns", column, loglikes.cols());
      push(arc, static_cast<std::uint32_t>(column));
    }
    flat.first_eps.push_back(static_cast<std::uint32_t>(flat.arcs.size()));
    for (const auto& arc : arcs)
      if (arc.ilabel == 0) push(arc, 0);
  }
  flat.first.push_back(static_cast<std::uint32_t>(flat.arcs.size()));

  flat.final_cost.assign(n, std::numeric_limits<float>::infinity());
  std::vector<bool> seen(n, false);
  for (const auto& [state, cost] : graph.finals) {
    if (state >= n) base::index_out_of_bounds(n, state);
    if (seen[state]) continue;  // at most one entry per state: the first counts
    seen[state] = true;
    flat.final_cost[state] = cost;
  }
  return flat;
}

// The fewest emitting arcs on a path from state 0 to a final state with a finite
// final cost, over arcs of finite weight; nothing when no such path exists. A
// search can only succeed when this many frames or more are given.
std::optional<std::size_t> shortest_emitting_path(const FlatGraph& flat) {
  const std::size_t n = flat.num_states();
  if (n == 0) return std::nullopt;
  constexpr std::size_t kUnseen = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> dist(n, kUnseen);
  std::deque<std::uint32_t> queue;  // 0-1 breadth-first search
  dist[0] = 0;
  queue.push_back(0);
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (std::uint32_t a = flat.first[s]; a < flat.first[s + 1]; ++a) {
      const auto& arc = flat.arcs[a];
      if (!std::isfinite(arc.weight)) continue;
      const std::size_t step = a < flat.first_eps[s] ? 1 : 0;
      if (dist[s] + step >= dist[arc.nextstate]) continue;
      dist[arc.nextstate] = dist[s] + step;
      if (step == 0)
        queue.push_front(arc.nextstate);
      else
        queue.push_back(arc.nextstate);
    }
  }
  std::optional<std::size_t> best;
  for (std::size_t s = 0; s < n; ++s)
    if (dist[s] != kUnseen && std::isfinite(flat.final_cost[s]) && (!best || dist[s] < *best)) best = dist[s];
  return best;
}

// Whether some cycle of epsilon arcs has a negative total cost: the epsilon
// closure would then lower costs around it without end. Compiled graphs have no
// epsilon cycles at all, so the usual cost is one pass that peels off the states
// outside cycles; only what remains gets the Bellman-Ford check.
bool has_negative_epsilon_cycle(const FlatGraph& flat) {
  const std::size_t n = flat.num_states();
  std::vector<std::uint32_t> indegree(n, 0);
  for (std::size_t s = 0; s < n; ++s)
    for (std::uint32_t a = flat.first_eps[s]; a < flat.first[s + 1]; ++a) ++indegree[flat.arcs[a].nextstate];
  std::vector<std::uint32_t> ready;
  for (std::uint32_t s = 0; s < n; ++s)
    if (indegree[s] == 0) ready.push_back(s);
  std::vector<bool> removed(n, false);
  std::size_t left = n;
  while (!ready.empty()) {
    const std::uint32_t s = ready.back();
    ready.pop_back();
    removed[s] = true;
    --left;
    for (std::uint32_t a = flat.first_eps[s]; a < flat.first[s + 1]; ++a)
      if (--indegree[flat.arcs[a].nextstate] == 0) ready.push_back(flat.arcs[a].nextstate);
  }
  if (left == 0) return false;
  // Bellman-Ford from a virtual source joined to every remaining state.
  std::vector<double> dist(n, 0.0);
  for (std::size_t round = 0; round <= left; ++round) {
    bool changed = false;
    for (std::size_t s = 0; s < n; ++s) {
      if (removed[s]) continue;
      for (std::uint32_t a = flat.first_eps[s]; a < flat.first[s + 1]; ++a) {
        const auto& arc = flat.arcs[a];
        if (removed[arc.nextstate] || !std::isfinite(arc.weight)) continue;
        const double d = dist[s] + static_cast<double>(arc.weight);
        if (d < dist[arc.nextstate]) {
          dist[arc.nextstate] = d;
          changed = true;
        }
      }
    }
    if (!changed) return false;
  }
  return true;
}

// Doubles as integers in the IEEE total order (negative NaN < -inf < ... < +inf <
// NaN), so selecting order statistics never meets an inconsistent comparison.
std::int64_t total_order_key(double d) {
  auto i = std::bit_cast<std::int64_t>(d);
  i ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
  return i;
}
double from_total_order_key(std::int64_t i) {
  i ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
  return std::bit_cast<double>(i);
}

struct Token {
  double cost = kInf;
  std::uint64_t backptr = kNoToken;
};

struct TokenTable {
  std::vector<Token> tokens;
  std::vector<std::uint32_t> active;  // states holding a token, in order of first token

  // Costs are left as they are: clearing costs the number of tokens.
  void clear() {
    for (const std::uint32_t s : active) tokens[s].backptr = kNoToken;
    active.clear();
  }
};

// One step of a path. The acoustic cost of an emitting step is not stored: the
// traceback recomputes it from the arc's column and the frame, bit for bit, which
// halves the memory of the list. Entry 0 is the start.
struct BackPointer {
  std::uint32_t prev;  // entry this token was extended from
  std::uint32_t arc;   // arc index in the flat graph
};
// The list is indexed by 32 bits; a pass that would outgrow that fails.
constexpr std::size_t kMaxBackPointers = std::numeric_limits<std::uint32_t>::max();

enum class Failure { None, EmptyGraph, Pruned, NoFinal, WrongLength, TooLarge, Source };

// Working memory of one call, shared by the first pass and the retry.
struct Search {
  TokenTable tables[2];
  std::vector<BackPointer> backptrs;
  std::vector<std::int64_t> keys;    // cutoff order statistics
  std::vector<std::uint32_t> stack;  // epsilon closure
  Failure failure = Failure::None;
  std::size_t failure_frame = 0;
  std::string source_failure;  // the reason a LoglikeSource gave
  // Per column, the mark of the block in which it was last asked for, the
  // current block's mark, and the columns a frame asks for.
  std::vector<std::uint32_t> column_mark;
  std::uint32_t mark = 0;
  std::vector<std::uint32_t> columns;
};

inline void record(TokenTable& table, std::vector<BackPointer>& backptrs, std::uint32_t state, std::uint64_t prev,
                   std::uint32_t arc, double cost) {
  backptrs.push_back({static_cast<std::uint32_t>(prev), arc});
  table.tokens[state] = {cost, backptrs.size() - 1};
}

void process_epsilons(TokenTable& table, std::vector<BackPointer>& backptrs, std::vector<std::uint32_t>& stack,
                      const FlatGraph& flat, double cutoff) {
  // Only states with epsilon arcs have anything to do when popped.
  stack.clear();
  for (const std::uint32_t s : table.active)
    if (flat.first_eps[s] != flat.first[s + 1]) stack.push_back(s);
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    const Token tok = table.tokens[s];
    if (tok.backptr == kNoToken || tok.cost > cutoff) continue;
    for (std::uint32_t a = flat.first_eps[s], end = flat.first[s + 1]; a < end; ++a) {
      const auto& arc = flat.arcs[a];
      const double cost = tok.cost + static_cast<double>(arc.weight);
      if (cost > cutoff) continue;
      Token& dest = table.tokens[arc.nextstate];
      if (dest.backptr == kNoToken) {
        table.active.push_back(arc.nextstate);
      } else if (!(dest.cost > cost)) {
        continue;
      }
      record(table, backptrs, arc.nextstate, tok.backptr, a, cost);
      if (flat.first_eps[arc.nextstate] != flat.first[arc.nextstate + 1]) stack.push_back(arc.nextstate);
    }
  }
}

// The cutoff of one frame and the beam that goes with it.
std::pair<double, float> frame_cutoff(const TokenTable& table, double best, float beam, const AlignOptions& options,
                                      std::vector<std::int64_t>& keys) {
  const std::uint64_t max_active = options.max_active;
  const std::uint64_t min_active = options.min_active;
  const double beam_cutoff = best + static_cast<double>(beam);
  if (max_active == kUnlimited && min_active == 0) return {beam_cutoff, beam};
  const std::size_t n = table.active.size();

  const auto nth = [&](std::size_t k) {
    keys.clear();
    for (const std::uint32_t s : table.active) keys.push_back(total_order_key(table.tokens[s].cost));
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
    return from_total_order_key(keys[k]);
  };

  if (n > max_active) {
    const double cmax = nth(static_cast<std::size_t>(max_active));
    if (cmax < beam_cutoff) return {cmax, static_cast<float>((cmax - best) + static_cast<double>(options.beam_delta))};
  }
  double cmin;
  if (n <= min_active || min_active >= max_active) {
    cmin = kInf;
  } else if (min_active == 0) {
    cmin = best;
  } else {
    // When more than min_active tokens lie within the beam, the order statistic
    // lies within it too and cannot widen the cutoff: skip the selection.
    std::uint64_t within = 0;
    for (const std::uint32_t s : table.active) {
      if (table.tokens[s].cost <= beam_cutoff && ++within > min_active) break;
    }
    cmin = within > min_active ? best : nth(static_cast<std::size_t>(min_active));
  }
  if (cmin > beam_cutoff) return {cmin, static_cast<float>((cmin - best) + static_cast<double>(options.beam_delta))};
  return {beam_cutoff, beam};
}

// One pass of the search. With a source, loglikes is source->loglikes() and
// each block of frames is filled before it is read.
std::optional<AlignResult> viterbi_pass(const FlatGraph& flat, base::MatrixView<const float> loglikes,
                                        LoglikeSource* source, const AlignOptions& options, float beam,
                                        Search& search) {
  search.failure = Failure::None;
  const std::size_t n = flat.num_states();
  if (n == 0) {
    search.failure = Failure::EmptyGraph;
    return std::nullopt;
  }
  for (auto& table : search.tables) {
    table.tokens.assign(n, Token{});
    table.active.clear();
  }
  auto& backptrs = search.backptrs;
  backptrs.clear();
  const std::size_t num_frames = loglikes.rows();
  // A first guess of the list's size, capped so a long utterance does not claim
  // more than it is likely to use; the list grows from there.
  constexpr std::size_t kMaxReserve = std::size_t{1} << 22;
  backptrs.reserve(std::min(kMaxReserve, 64 + num_frames * std::min<std::size_t>(n, 32)));
  backptrs.push_back({0, 0});

  TokenTable* cur = &search.tables[0];
  TokenTable* next_table = &search.tables[1];
  cur->tokens[0] = {0.0, 0};
  cur->active.push_back(0);
  process_epsilons(*cur, backptrs, search.stack, flat, kInf);

  const float acoustic_scale = options.acoustic_scale;
  const FlatGraph::Arc* arcs = flat.arcs.data();
  const std::uint32_t* first = flat.first.data();
  const std::uint32_t* first_eps = flat.first_eps.data();
  const std::size_t block = source ? std::max<std::size_t>(1, source->block_frames()) : 0;
  std::size_t block_start = 0;
  for (std::size_t t = 0; t < num_frames; ++t) {
    const float* row = loglikes.row(t).data();

    // 1. The best token and the cutoff.
    double best = kInf;
    std::uint32_t best_state = cur->active.front();
    for (const std::uint32_t s : cur->active) {
      const double c = cur->tokens[s].cost;
      if (c < best) {
        best = c;
        best_state = s;
      }
    }
    const auto [cutoff, adaptive_beam] = frame_cutoff(*cur, best, beam, options, search.keys);
    const double adaptive = static_cast<double>(adaptive_beam);

    // The columns steps 2 and 3 read that this block has not asked for yet.
    if (source) {
      if (t % block == 0) {
        block_start = t;
        if (search.column_mark.size() != loglikes.cols() || search.mark == std::numeric_limits<std::uint32_t>::max()) {
          search.column_mark.assign(loglikes.cols(), 0);
          search.mark = 0;
        }
        ++search.mark;
      }
      auto& columns = search.columns;
      columns.clear();
      const auto ask = [&](std::uint32_t s) {
        for (std::uint32_t a = first[s], end = first_eps[s]; a < end; ++a) {
          const std::uint32_t c = arcs[a].column;
          if (search.column_mark[c] == search.mark) continue;
          search.column_mark[c] = search.mark;
          columns.push_back(c);
        }
      };
      ask(best_state);
      for (const std::uint32_t s : cur->active)
        if (cur->tokens[s].cost < cutoff) ask(s);
      if (!columns.empty()) {
        std::sort(columns.begin(), columns.end());
        std::string why = source->fill(block_start, columns);
        if (!why.empty()) {
          search.failure = Failure::Source;
          search.source_failure = std::move(why);
          return std::nullopt;
        }
      }
    }

    // 2. A first bound for the next frame from the best token's arcs.
    double next_cutoff = kInf;
    for (std::uint32_t a = first[best_state], end = first_eps[best_state]; a < end; ++a) {
      const float acoustic = -acoustic_scale * row[arcs[a].column];
      next_cutoff =
          std::min(next_cutoff, best + static_cast<double>(arcs[a].weight) + static_cast<double>(acoustic) + adaptive);
    }

    // 3. Emitting arcs into the other table.
    for (const std::uint32_t s : cur->active) {
      const Token tok = cur->tokens[s];
      if (!(tok.cost < cutoff)) continue;
      for (std::uint32_t a = first[s], end = first_eps[s]; a < end; ++a) {
        const FlatGraph::Arc arc = arcs[a];
        const float acoustic = -acoustic_scale * row[arc.column];
        const double cost = static_cast<double>(arc.weight) + tok.cost + static_cast<double>(acoustic);
        if (cost >= next_cutoff) continue;
        Token& dest = next_table->tokens[arc.nextstate];
        if (dest.backptr == kNoToken) {
          next_table->active.push_back(arc.nextstate);
          record(*next_table, backptrs, arc.nextstate, tok.backptr, a, cost);
        } else if (dest.cost > cost) {
          record(*next_table, backptrs, arc.nextstate, tok.backptr, a, cost);
        }
        next_cutoff = std::min(next_cutoff, cost + adaptive);
      }
    }

    // 4. Swap and close over epsilon arcs.
    cur->clear();
    std::swap(cur, next_table);
    process_epsilons(*cur, backptrs, search.stack, flat, next_cutoff);
    if (backptrs.size() > kMaxBackPointers) {
      search.failure = Failure::TooLarge;
      return std::nullopt;
    }

    // 5. Nothing left.
    if (cur->active.empty()) {
      base::log::warn(kTarget, "all tokens pruned away", {{"frame", t}});
      search.failure = Failure::Pruned;
      search.failure_frame = t;
      return std::nullopt;
    }
  }

  // The best final token.
  std::uint64_t chosen = kNoToken;
  double chosen_final = 0.0;
  double best_total = kInf;
  for (const std::uint32_t s : cur->active) {
    const double cost = cur->tokens[s].cost;
    const double final_cost = static_cast<double>(flat.final_cost[s]);
    const double total = cost + final_cost;
    if (!std::isfinite(cost) || !std::isfinite(total)) continue;
    if (chosen == kNoToken || total < best_total) {
      chosen = cur->tokens[s].backptr;
      chosen_final = final_cost;
      best_total = total;
    }
  }
  if (chosen == kNoToken) {
    search.failure = Failure::NoFinal;
    return std::nullopt;
  }

  // Traceback.
  AlignResult result;
  result.alignment.reserve(num_frames);
  double acoustic_sum = 0.0;
  double graph_sum = chosen_final;
  std::size_t frame = num_frames;  // emitting steps come out last frame first
  for (std::uint64_t e = chosen; e != 0;) {
    const BackPointer& bp = backptrs[e];
    if (flat.ilabel[bp.arc] != 0 && frame > 0) {
      --frame;
      const float acoustic = -acoustic_scale * loglikes(frame, arcs[bp.arc].column);
      acoustic_sum += static_cast<double>(acoustic);
    }
    graph_sum += static_cast<double>(arcs[bp.arc].weight);
    if (flat.ilabel[bp.arc] != 0) result.alignment.push_back(flat.ilabel[bp.arc]);
    if (flat.word[bp.arc] != -1) {
      result.words.push_back(static_cast<std::uint32_t>(flat.word[bp.arc]));
      result.prons.push_back(flat.pron[bp.arc]);
    }
    e = bp.prev;
  }
  std::reverse(result.alignment.begin(), result.alignment.end());
  std::reverse(result.words.begin(), result.words.end());
  std::reverse(result.prons.begin(), result.prons.end());
  if (result.alignment.size() != num_frames) {
    base::log::warn(kTarget, "best path has the wrong number of emitting arcs",
                    {{"got", result.alignment.size()}, {"want", num_frames}});
    search.failure = Failure::WrongLength;
    return std::nullopt;
  }
  const double total = acoustic_sum + graph_sum;
  const double score = acoustic_scale != 0.0f ? -total / static_cast<double>(acoustic_scale) : -total;
  result.score = static_cast<float>(score);
  return result;
}

std::string failure_reason(const Search& search) {
  switch (search.failure) {
    case Failure::EmptyGraph:
      return "the graph has no states";
    case Failure::Pruned:
      return fmt::format("all tokens pruned away at frame {}", search.failure_frame);
    case Failure::NoFinal:
      return "no final state reached at the last frame";
    case Failure::WrongLength:
      return "best path has the wrong number of emitting arcs";
    case Failure::TooLarge:
      return "the search outgrew its back-pointer list";
    case Failure::Source:
      return search.source_failure;
    case Failure::None:
      break;
  }
  return "unknown";
}

void warn_failed(std::size_t frames, std::string reason) {
  base::log::warn(kTarget, "utterance failed to align", {{"reason", std::move(reason)}, {"frames", frames}});
}

}  // namespace

std::vector<std::size_t> build_column_map(std::span<const std::uint32_t> pdfs) {
  std::size_t len = 1;
  for (const auto pdf : pdfs) len = std::max<std::size_t>(len, static_cast<std::size_t>(pdf) + 1);
  std::vector<std::size_t> map(len, kNoColumn);
  for (std::size_t j = 0; j < pdfs.size(); ++j) map[pdfs[j]] = j;
  return map;
}

std::size_t pdf_column(std::span<const std::size_t> column_map, std::uint32_t pdf) {
  if (pdf >= column_map.size())
    base::fatal("pdf_column: pdf {} outside a column map of {} entries", pdf, column_map.size());
  return column_map[pdf];
}

std::optional<AlignResult> viterbi_align(const TrainingGraph& graph, std::span<const std::uint32_t> id_to_pdf,
                                         base::MatrixView<const float> loglikes,
                                         std::span<const std::size_t> column_map, const AlignOptions& options) {
  std::string failure;
  auto result = viterbi_align(graph, id_to_pdf, loglikes, column_map, options, failure);
  if (!result) warn_failed(loglikes.rows(), std::move(failure));
  return result;
}

namespace {

std::optional<AlignResult> align_with(const TrainingGraph& graph, std::span<const std::uint32_t> id_to_pdf,
                                      base::MatrixView<const float> loglikes, LoglikeSource* source,
                                      std::span<const std::size_t> column_map, const AlignOptions& options,
                                      std::string& failure) {
  const FlatGraph flat = flatten(graph, id_to_pdf, loglikes, column_map);
  const std::size_t frames = loglikes.rows();
  const auto fail = [&](std::string reason) { failure = std::move(reason); };

  // Graphs no search can get through fail at once, without a retry.
  if (flat.num_states() == 0) {
    fail("the graph has no states");
    return std::nullopt;
  }
  const auto shortest = shortest_emitting_path(flat);
  if (!shortest) {
    fail("no final state can be reached from the start state");
    return std::nullopt;
  }
  if (*shortest > frames) {
    fail(fmt::format("the utterance has fewer frames than the shortest path through its graph ({})", *shortest));
    return std::nullopt;
  }

  if (has_negative_epsilon_cycle(flat)) {
    fail("the graph has a cycle of epsilon arcs with a negative cost");
    return std::nullopt;
  }

  Search search;
  if (auto result = viterbi_pass(flat, loglikes, source, options, options.beam, search)) return result;
  if (options.retry_beam > options.beam && search.failure != Failure::Source) {
    if (base::log::enabled(base::log::Level::Debug, kTarget))
      base::log::debug(kTarget, "alignment did not reach a final state; retrying with the retry beam",
                       {{"beam", options.beam}, {"retry_beam", options.retry_beam}});
    if (auto result = viterbi_pass(flat, loglikes, source, options, options.retry_beam, search)) return result;
  }
  fail(failure_reason(search));
  return std::nullopt;
}

}  // namespace

std::optional<AlignResult> viterbi_align(const TrainingGraph& graph, std::span<const std::uint32_t> id_to_pdf,
                                         base::MatrixView<const float> loglikes,
                                         std::span<const std::size_t> column_map, const AlignOptions& options,
                                         std::string& failure) {
  return align_with(graph, id_to_pdf, loglikes, nullptr, column_map, options, failure);
}

std::optional<AlignResult> viterbi_align(const TrainingGraph& graph, std::span<const std::uint32_t> id_to_pdf,
                                         LoglikeSource& source, std::span<const std::size_t> column_map,
                                         const AlignOptions& options, std::string& failure) {
  return align_with(graph, id_to_pdf, source.loglikes(), &source, column_map, options, failure);
}

}  // namespace lumra::kaldi
