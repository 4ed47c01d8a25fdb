/*
 * Compiles a sequence of words, each with alternative pronunciations, into a training graph of
 * states and labelled arcs. compile keeps a frontier of open ends; each entry remembers the last
 * phone and whether it was reached through silence. For every word it links each frontier entry to
 * copies of each pronunciation, expanding every phone into its HMM with its neighbours as context,
 * and leaves through optional silence into the next frontier. finish then adds self-loops and
 * transition probabilities. The file also gives a lower bound on the frames a phone needs and
 * counts how many leading words fit in a number of frames.
 */
#include "kaldi/hmm/graph.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>

#include "base/error.h"
#include "base/log.h"
#include "kaldi/hmm/context.h"
#include "kaldi/hmm/selfloops.h"
#include "kaldi/hmm/transition.h"

namespace lumra::kaldi {
namespace {

constexpr const char* kTarget = "lumra_kaldi::hmm::graph";
constexpr float kInf = std::numeric_limits<float>::infinity();

// -ln x, +infinity when x <= 0 (or NaN).
float neg_log_or_inf(float x) { return x > 0.0f ? -std::log(x) : kInf; }

// Cost of a silence-before or non-silence-before correction factor: absent or
// exactly 0 costs nothing, a negative factor forbids, otherwise -ln f.
float correction_cost(const std::optional<float>& f) {
  // For example, f = 0.5 costs about 0.693, and f above 1 gives a negative cost.
  if (!f || *f == 0.0f) return 0.0f;
  if (*f < 0.0f) return kInf;
  return -std::log(*f);
}

// An open end of the graph built so far.
struct FrontierEntry {
  std::uint32_t state;
  // The left context for the next word's first phone; 0 at the utterance start.
  std::uint32_t prev_phone;
  bool without_silence;  // reached without passing a silence
};

struct Start {
  // A state where a copy of the next phone begins, with the phone to its left.
  std::uint32_t state;
  std::uint32_t prev_phone;
};

struct Exit {
  // The right context of the word's last phone. For a silence exit it is the silence phone.
  std::uint32_t next_phone;
  bool silence;
};

class Compiler {
 public:
  // The window starts all zero. Its width and central position come from the tree and fix where
  // add_phone_hmm writes the neighbours.
  Compiler(const TransitionModel& model, const ContextDependency& ctx, const GraphOptions& options)
      : model_(model),
        ctx_(ctx),
        options_(options),
        window_(ctx.context_width(), 0),
        central_(ctx.central_position()) {}

  TrainingGraph compile(std::span<const std::vector<GraphPronunciation>> words,
                        std::span<const std::uint32_t> no_silence_after);

 private:
  std::uint32_t new_state() {
    // Most states end with two or three arcs (forward arcs plus the self-loop
    // added last): room for them up front saves a reallocation per state.
    graph_.states.emplace_back().reserve(3);
    return static_cast<std::uint32_t>(graph_.states.size() - 1);
  }
  void add_epsilon(std::uint32_t from, std::uint32_t to, float cost) {
    // Epsilon arc: input label 0 and no word or pronunciation label; both weight fields get the
    // cost.
    graph_.states[from].push_back(GraphArc{0, -1, -1, to, cost, cost});
  }
  // Expands `phone` (with its neighbours `prev` and `next`) between two existing
  // states; the arcs leaving HMM state 0 carry `word` and `pron`.
  void add_phone_hmm(std::uint32_t prev, std::uint32_t phone, std::uint32_t next, std::uint32_t from, std::uint32_t to,
                     std::int32_t word, std::int32_t pron);
  TrainingGraph silence_graph();
  TrainingGraph finish();

  // What expanding a phone in the current window needs: its topology entry and
  // the first transition id of each HMM state (0 for non-emitting states).
  // Windows repeat within an utterance, so they are worked out once per call.
  struct Expansion {
    const TopologyEntry* entry;
    std::vector<std::uint32_t> first_ids;
  };
  const Expansion& expansion_of(std::uint32_t phone);
  // Keyed by the whole window, which holds the phone at the central position, so one entry serves
  // every later copy in the same window.
  std::map<std::vector<std::uint32_t>, Expansion> expansions_;

  const TransitionModel& model_;
  const ContextDependency& ctx_;
  const GraphOptions& options_;
  std::vector<std::uint32_t> window_;
  std::size_t central_;
  TrainingGraph graph_;
  // Scratch of add_phone_hmm, reused.
  std::vector<std::uint32_t> hmm_to_graph_;
};

// Looks the window up first. On a miss it asks the tree for every pdf class, then maps each
// emitting HMM state to the first transition id of its (phone, state, pdf, pdf) transition state.
// std::map references stay valid across inserts, so the returned reference survives later windows.
const Compiler::Expansion& Compiler::expansion_of(std::uint32_t phone) {
  if (const auto it = expansions_.find(window_); it != expansions_.end()) return it->second;
  const TopologyEntry& entry = model_.topology().topology_for_phone(phone);
  if (entry.states.empty()) base::fatal("topology entry of phone {} has no states", phone);
  const std::size_t num_classes = entry.num_pdf_classes();
  std::vector<std::uint32_t> pdfs;
  for (std::size_t c = 0; c < num_classes; ++c) {
    const auto pdf = ctx_.compute(window_, static_cast<std::int32_t>(c));
    // A window the tree cannot answer ends the process, with the window in the message.
    if (!pdf)
      base::fatal("context-dependency object produced no answer for pdf-class {}, window [{}]", c,
                  fmt::join(window_, ", "));
    pdfs.push_back(*pdf);
  }
  Expansion expansion{&entry, std::vector<std::uint32_t>(entry.states.size(), 0)};
  for (std::size_t o = 0; o < entry.states.size(); ++o) {
    const std::int32_t pdf_class = entry.states[o].pdf_class;
    // Non-emitting states keep 0; their arcs get no input label.
    if (pdf_class < 0) continue;
    const std::uint32_t pdf = pdfs[static_cast<std::size_t>(pdf_class)];
    expansion.first_ids[o] = model_.state_to_id()[TupleToTransitionState(model_, phone, o, pdf, pdf)];
  }
  return expansions_.emplace(window_, std::move(expansion)).first->second;
}

void Compiler::add_phone_hmm(std::uint32_t prev, std::uint32_t phone, std::uint32_t next, std::uint32_t from,
                             std::uint32_t to, std::int32_t word, std::int32_t pron) {
  // Positions other than the phone and its two neighbours stay 0. With a width of 1, only the
  // phone is set.
  std::fill(window_.begin(), window_.end(), 0u);
  window_[central_] = phone;
  if (central_ > 0) window_[central_ - 1] = prev;
  if (central_ + 1 < window_.size()) window_[central_ + 1] = next;

  const Expansion& expansion = expansion_of(phone);
  const TopologyEntry& entry = *expansion.entry;
  const std::size_t num_hmm = entry.states.size();
  // HMM state 0 becomes the given from state and the last HMM state the given to state; only the
  // states between get fresh graph states.
  hmm_to_graph_.assign(num_hmm, 0);
  hmm_to_graph_[0] = from;
  for (std::size_t o = 1; o + 1 < num_hmm; ++o) hmm_to_graph_[o] = new_state();
  hmm_to_graph_[num_hmm - 1] = to;

  const float transition_scale = options_.transition_scale;
  for (std::size_t o = 0; o < num_hmm; ++o) {
    const HmmState& hmm_state = entry.states[o];
    const std::uint32_t src = hmm_to_graph_[o];
    const std::int32_t arc_word = o == 0 ? word : -1;
    const std::int32_t arc_pron = o == 0 ? pron : -1;
    const std::uint32_t first_id = expansion.first_ids[o];
    for (std::size_t k = 0; k < hmm_state.transitions.size(); ++k) {
      const auto [dest, prob] = hmm_state.transitions[k];
      // Self-loops are skipped here; finish adds them through add_self_loops.
      if (dest == o) continue;
      const std::uint32_t nextstate = base::at(hmm_to_graph_, dest);
      GraphArc arc{0, arc_word, arc_pron, nextstate, 0.0f, 0.0f};
      if (hmm_state.pdf_class < 0) {
        // Arcs leaving non-emitting states carry no input label, so their probability goes in now
        // as a scaled cost: prob 0.5 with scale 1 gives about 0.693.
        arc.base_weight = -transition_scale * std::log(prob);
      } else {
        // The k-th transition of an emitting state gets the first id plus k; its cost stays 0
        // here.
        arc.ilabel = first_id + static_cast<std::uint32_t>(k);
      }
      arc.weight = arc.base_weight;
      graph_.states[src].push_back(arc);
    }
  }
}

TrainingGraph Compiler::finish() {
  add_self_loops(graph_, model_);
  add_transition_probs(graph_, model_, options_.transition_scale, options_.self_loop_scale);
  return std::move(graph_);
}

TrainingGraph Compiler::silence_graph() {
  // Discards any partly built graph. The expansion cache is kept, since it depends only on the
  // window.
  graph_ = TrainingGraph{};
  new_state();
  const std::uint32_t end = new_state();
  // One silence HMM with 0, the utterance end, on both sides. Its final cost is infinite when the
  // correction is not positive.
  add_phone_hmm(0, options_.silence_phone, 0, 0, end, -1, -1);
  graph_.finals.emplace_back(end, neg_log_or_inf(options_.final_silence_correction));
  return finish();
}

// The distinct first phones of a word's pronunciations, ascending.
std::vector<std::uint32_t> right_context(const std::vector<GraphPronunciation>& prons) {
  // For example, pronunciations [5 2], [3], [5 9] and an empty one give {3, 5}.
  std::vector<std::uint32_t> out;
  for (const auto& p : prons)
    if (!p.phones.empty()) out.push_back(p.phones.front());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TrainingGraph Compiler::compile(std::span<const std::vector<GraphPronunciation>> words,
                                std::span<const std::uint32_t> no_silence_after) {
  // 1. Usable words: those with at least one pronunciation that has phones.
  std::vector<std::size_t> usable;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (std::any_of(words[w].begin(), words[w].end(), [](const auto& p) { return !p.phones.empty(); }))
      usable.push_back(w);
  }
  // With no word to align, the silence-only graph is returned.
  if (usable.empty()) {
    if (base::log::enabled(base::log::Level::Debug, kTarget))
      base::log::debug(kTarget, "no word with a pronunciation; compiling the silence graph", {{"words", words.size()}});
    return silence_graph();
  }

  const std::uint32_t sil = options_.silence_phone;
  // 2. The start state.
  new_state();

  // 3. Optional initial silence.
  std::vector<FrontierEntry> frontier;
  const float p = options_.initial_silence_prob;
  // State 0 branches through epsilons: without silence at -ln(1-p) and through a silence HMM at
  // -ln p. For example, p = 0.25 gives about 0.288 and 1.386.
  if (p > 0.0f) {
    const std::uint32_t no_sil = new_state();
    add_epsilon(0, no_sil, neg_log_or_inf(1.0f - p));
    frontier.push_back({no_sil, 0, true});
    const std::uint32_t sil_start = new_state();
    add_epsilon(0, sil_start, -std::log(p));
    const std::uint32_t sil_end = new_state();
    // The initial silence sees only the smallest first phone of the first word as its right
    // context. front() exists because that word is usable.
    add_phone_hmm(0, sil, right_context(words[usable.front()]).front(), sil_start, sil_end, -1, -1);
    frontier.push_back({sil_end, sil, false});
  } else {
    // Without initial silence, the first word starts straight from state 0 with the utterance
    // start as left context.
    frontier.push_back({0, 0, true});
  }

  // 4. Global costs of silence (and of no silence) after a word.
  const float q = options_.silence_prob;
  float global_sil, global_nosil;
  // q = 0.5 gives about 0.693 for each. q of 1 or more forbids going on without silence; q of 0 or
  // less forbids silence and makes the no-silence path free.
  if (q >= 1.0f) {
    global_sil = -std::log(q);
    global_nosil = kInf;
  } else if (q <= 0.0f) {
    global_sil = kInf;
    global_nosil = 0.0f;
  } else {
    global_sil = -std::log(q);
    global_nosil = -std::log(1.0f - q);
  }

  // 5. The words.
  std::vector<FrontierEntry> next_frontier;
  std::vector<Start> starts;
  std::vector<Exit> exits;
  std::vector<std::uint32_t> exit_states;
  for (std::size_t u = 0; u < usable.size(); ++u) {
    const std::size_t w = usable[u];
    const bool last_word = u + 1 == usable.size();
    const std::vector<std::uint32_t> next_context =
        last_word ? std::vector<std::uint32_t>{0} : right_context(words[usable[u + 1]]);
    // The silence after this word sees only the smallest first phone of the next word.
    const std::uint32_t next_after_silence = last_word ? 0 : next_context.front();
    next_frontier.clear();
    for (std::size_t j = 0; j < words[w].size(); ++j) {
      const GraphPronunciation& pron = words[w][j];
      if (pron.phones.empty()) continue;

      // 5.1 Costs.
      const float g = pron.pron_prob ? std::fabs(std::log(std::fmax(*pron.pron_prob, 0.01f))) : 0.0f;
      const float h = correction_cost(pron.silence_before_correction);
      const float o = correction_cost(pron.non_silence_before_correction);
      float sil_cost = global_sil, nosil_cost = global_nosil;
      // A nonzero per-pronunciation silence probability replaces the global costs: 0.2 gives about
      // 1.609 for silence and 0.223 for no silence.
      if (pron.silence_after_prob && *pron.silence_after_prob != 0.0f) {
        const float t = *pron.silence_after_prob;
        sil_cost = neg_log_or_inf(t);
        nosil_cost = neg_log_or_inf(1.0f - t);
      }
      // Words listed in no_silence_after lose the silence exit only when the no-silence exit
      // exists, so at least one exit remains. The list holds indices into words.
      if (std::isfinite(nosil_cost) &&
          std::find(no_silence_after.begin(), no_silence_after.end(), w) != no_silence_after.end())
        sil_cost = kInf;

      // 5.2 Starts, one per frontier entry whose entry cost is finite.
      starts.clear();
      for (const auto& entry : frontier) {
        // Entering after a silence pays h and entering without one pays o, each on top of g. An
        // infinite cost drops that frontier entry for this pronunciation.
        const float c = g + (entry.without_silence ? o : h);
        if (!std::isfinite(c)) continue;
        const std::uint32_t s = new_state();
        add_epsilon(entry.state, s, c);
        starts.push_back({s, entry.prev_phone});
      }
      // A pronunciation with no reachable start adds nothing; the word fails only if all its
      // pronunciations do.
      if (starts.empty()) continue;

      // 5.3 Exits: silence first, then one per phone that may follow.
      exits.clear();
      // The silence exit comes first; its copy of the last phone sees silence as right context.
      if (std::isfinite(sil_cost)) exits.push_back({sil, true});
      if (std::isfinite(nosil_cost))
        for (auto next : next_context) exits.push_back({next, false});
      if (exits.empty()) continue;

      // 5.4 The phones; the first phone's expansions carry the labels.
      const auto phones = pron.phones;
      const auto word_label = static_cast<std::int32_t>(w);
      const auto pron_label = static_cast<std::int32_t>(j);
      // Each phone before the last is expanded once per start into one shared end state, after
      // which a single start remains. Only the first phone fans out over left contexts: three
      // frontier entries and phones [a b c] give three copies of a and one of b.
      for (std::size_t i = 0; i + 1 < phones.size(); ++i) {
        const std::uint32_t e = new_state();
        for (const auto& st : starts)
          add_phone_hmm(st.prev_phone, phones[i], phones[i + 1], st.state, e, i == 0 ? word_label : -1,
                        i == 0 ? pron_label : -1);
        starts.assign(1, Start{e, phones[i]});
      }
      const std::uint32_t last = phones.back();
      const bool single = phones.size() == 1;
      exit_states.clear();
      for (std::size_t x = 0; x < exits.size(); ++x) exit_states.push_back(new_state());
      // The last phone gets one copy per start and exit. One start with exits {sil, 3, 5} gives
      // three copies, each ending in its own exit state, so the following context stays known.
      for (const auto& st : starts)
        for (std::size_t x = 0; x < exits.size(); ++x)
          add_phone_hmm(st.prev_phone, last, exits[x].next_phone, st.state, exit_states[x], single ? word_label : -1,
                        single ? pron_label : -1);

      // 5.5 Leaving the word, with or without silence.
      for (std::size_t x = 0; x < exits.size(); ++x) {
        // The frontier entry keeps the last phone as left context and is marked as reached without
        // silence.
        if (!exits[x].silence) {
          const std::uint32_t s = new_state();
          add_epsilon(exit_states[x], s, nosil_cost);
          next_frontier.push_back({s, last, true});
        } else {
          const std::uint32_t s1 = new_state();
          add_epsilon(exit_states[x], s1, sil_cost);
          const std::uint32_t s2 = new_state();
          // After paying sil_cost, a silence HMM runs between the last phone and the next word's
          // smallest first phone. The next word then starts with silence as left context.
          add_phone_hmm(last, sil, next_after_silence, s1, s2, -1, -1);
          next_frontier.push_back({s2, sil, false});
        }
      }
    }
    // If no pronunciation of a word can be entered and left, the whole utterance falls back to the
    // silence-only graph.
    if (next_frontier.empty()) {
      if (base::log::enabled(base::log::Level::Debug, kTarget))
        base::log::debug(kTarget, "a word leaves no open end; compiling the silence graph", {{"word", w}});
      return silence_graph();
    }
    // The swap keeps both vectors' storage; next_frontier is cleared at the start of the next
    // word.
    std::swap(frontier, next_frontier);
  }

  // 6. Final states.
  const float u_cost = neg_log_or_inf(options_.final_silence_correction);
  const float v_cost = neg_log_or_inf(options_.final_non_silence_correction);
  for (const auto& entry : frontier) {
    const float cost = entry.without_silence ? v_cost : u_cost;
    if (std::isinf(cost)) continue;
    graph_.finals.emplace_back(entry.state, cost);
  }
  return finish();
}

}  // namespace

std::vector<std::uint32_t> TrainingGraph::pdfs(std::span<const std::uint32_t> id_to_pdf) const {
  std::vector<std::uint32_t> out;
  for (const auto& arcs : states)
    for (const auto& arc : arcs)
      if (arc.ilabel != 0) out.push_back(base::at(id_to_pdf, arc.ilabel));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TrainingGraph compile_training_graph(std::span<const std::vector<GraphPronunciation>> words,
                                     const TransitionModel& model, const ContextDependency& ctx,
                                     const GraphOptions& options, std::span<const std::uint32_t> no_silence_after) {
  // Uses a fresh compiler per call, so the expansion cache lasts only for one graph.
  return Compiler(model, ctx, options).compile(words, no_silence_after);
}

// Fewest frames needed to go from state 0 to a state without transitions, counting one frame for
// each emitting state left.
std::size_t min_phone_frames(const TopologyEntry& entry) {
  const std::size_t n = entry.states.size();
  if (n == 0) return 0;
  // 0-1 breadth-first search: leaving an emitting state takes a frame.
  constexpr std::size_t kUnseen = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> dist(n, kUnseen);
  // 0-1 breadth-first search: zero-cost steps go to the front of the deque and one-frame steps to
  // the back.
  std::deque<std::size_t> queue{0};
  dist[0] = 0;
  std::size_t best = kUnseen;
  while (!queue.empty()) {
    const std::size_t s = queue.front();
    queue.pop_front();
    const HmmState& state = entry.states[s];
    if (state.transitions.empty()) best = std::min(best, dist[s]);
    const std::size_t step = state.pdf_class >= 0 ? 1 : 0;
    for (const auto& [next, prob] : state.transitions) {
      // Out-of-range destinations are ignored. The >= test also drops self-loops, since dist +
      // step is never below dist.
      if (next >= n || dist[s] + step >= dist[next]) continue;
      dist[next] = dist[s] + step;
      if (step == 0)
        queue.push_front(next);
      else
        queue.push_back(next);
    }
  }
  // For example, emitting states 0 and 1 followed by a non-emitting final state 2 give distance 1
  // at state 1 and 2 at state 2, so 2 frames. With no reachable final state the result is 0.
  return best == kUnseen ? 0 : best;
}

// Adds, word by word, the fewest frames any of the word's pronunciations needs. It returns how
// many leading words it took to go past num_frames, counting the word that went past, or every
// word if the sum never exceeds it. For example, num_frames 10 and word minimums 4, 5, 3 give sums
// 4, 9, 12, so the result is 3.
std::size_t words_worth_compiling(std::span<const std::vector<GraphPronunciation>> words, const TransitionModel& model,
                                  std::size_t num_frames) {
  const Topology& topology = model.topology();
  std::map<std::uint32_t, std::size_t> per_phone;
  std::size_t needed = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::optional<std::size_t> least;
    for (const GraphPronunciation& p : words[w]) {
      if (p.phones.empty()) continue;
      std::size_t frames = 0;
      for (const std::uint32_t phone : p.phones) {
        auto it = per_phone.find(phone);
        if (it == per_phone.end())
          it = per_phone.emplace(phone, min_phone_frames(topology.topology_for_phone(phone))).first;
        frames += it->second;
      }
      least = std::min(least.value_or(frames), frames);
    }
    // A word without phones adds 0.
    needed += least.value_or(0);
    if (needed > num_frames) return w + 1;
  }
  return words.size();
}

}  // namespace lumra::kaldi
