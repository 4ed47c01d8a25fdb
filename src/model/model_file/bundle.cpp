/*
 * Checks that a ModelBundle is internally consistent, returning the first problem found as a
 * message or nullopt. find_inconsistency works through the phones, the feature pipeline, the
 * topology and transition model, the tree, the Gaussian mixtures, and finally fMLLR, graph and
 * pronunciation options. The order matters: earlier checks bound counts and contexts that later
 * steps dereference or multiply, and pipeline_dim gives the dimension the mixtures are measured
 * against. The mul and add helpers report 64-bit overflow as an empty optional. The tree is walked
 * with an explicit stack instead of recursion.
 */
#include "model/model_file/bundle.h"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "base/text.h"
#include "model/errors.h"

namespace lumra::model {

using kaldi::AmDiagGmm;
using kaldi::ContextDependency;
using kaldi::DiagGmm;
using kaldi::EventMap;
using kaldi::GraphOptions;
using kaldi::MfccOptions;
using kaldi::TopologyEntry;
using kaldi::TransitionModel;

namespace {

std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  // A zero factor gives 0. Any product that would wrap is empty, for example 2^32 * 2^32.
  if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return std::nullopt;
  return a * b;
}

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  // Empty when a + b would wrap past the 64-bit maximum.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

// The width of spliced frames, num_ceps * (left + right + 1).
std::optional<std::uint64_t> splice_width(const ModelBundle& b) {
  // Precondition: `b.splice` is set, because it is dereferenced without a check.
  const auto [left, right] = *b.splice;
  const auto frames = add(left, right);
  if (!frames) return std::nullopt;
  const auto frames1 = add(*frames, 1);
  if (!frames1) return std::nullopt;
  return mul(b.mfcc.num_ceps, *frames1);
}

// The problem of a NaN or infinite value `v`, described as `what`.
std::string not_finite(std::string_view what, double v) {
  return fmt::format("{} is {}, but it must be finite", what, base::text::number_text(v));
}

// The first non-finite value of a list of named values, each described as
// "{prefix}{name}{suffix}".
std::optional<std::string> check_options(std::string_view prefix,
                                         std::initializer_list<std::pair<std::string_view, double>> values,
                                         std::string_view suffix = "") {
  // The first non-finite value in list order wins, and the rest are not examined.
  for (const auto& [name, v] : values)
    if (!std::isfinite(v)) return not_finite(fmt::format("{}{}{}", prefix, name, suffix), v);
  return std::nullopt;
}

std::optional<std::string> check_mfcc(const MfccOptions& m) {
  // Covers only the floating-point MFCC options. The integer counts are bounded in
  // find_inconsistency itself.
  return check_options("the MFCC option ", {{"frame_length_ms", m.frame_length_ms},
                                            {"frame_shift_ms", m.frame_shift_ms},
                                            {"dither", m.dither},
                                            {"preemph", m.preemph},
                                            {"low_freq", m.low_freq},
                                            {"high_freq", m.high_freq},
                                            {"energy_floor", m.energy_floor},
                                            {"cepstral_lifter", m.cepstral_lifter},
                                            {"vtln_warp", m.vtln_warp},
                                            {"blackman_coeff", m.blackman_coeff},
                                            {"vtln_low", m.vtln_low},
                                            {"vtln_high", m.vtln_high}});
}

std::optional<std::string> check_graph(const GraphOptions& g) {
  return check_options("the graph option ", {{"transition_scale", g.transition_scale},
                                             {"self_loop_scale", g.self_loop_scale},
                                             {"silence_prob", g.silence_prob},
                                             {"initial_silence_prob", g.initial_silence_prob},
                                             {"final_silence_correction", g.final_silence_correction},
                                             {"final_non_silence_correction", g.final_non_silence_correction}});
}

std::optional<std::string> check_pron_probs(const PronProbs& pp) {
  // The four global numbers are checked before any word. In the message, `i` is the
  // pronunciation's index within its word's list.
  if (auto problem = check_options("the pronunciation probabilities' ",
                                   {{"silence_prob", pp.silence_prob},
                                    {"initial_silence_prob", pp.initial_silence_prob},
                                    {"final_silence_correction", pp.final_silence_correction},
                                    {"final_non_silence_correction", pp.final_non_silence_correction}}))
    return problem;
  for (const auto& [word, entries] : pp.by_word)
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const PronProbEntry& e = entries[i];
      if (auto problem = check_options("the ",
                                       {{"pron_prob", e.pron_prob},
                                        {"silence_after_prob", e.silence_after_prob},
                                        {"silence_before_correction", e.silence_before_correction},
                                        {"non_silence_before_correction", e.non_silence_before_correction}},
                                       fmt::format(" of pronunciation {} of word {}", i, base::quoted(word))))
        return problem;
    }
  return std::nullopt;
}

// The log-probabilities of the transition model (the placeholders at index 0
// included: they are always 0).
std::optional<std::string> check_log_probs(const TransitionModel& tm) {
  // Index 0 is checked as well, and its value is 0.
  const auto& log_probs = tm.log_probs();
  for (std::size_t id = 0; id < log_probs.size(); ++id)
    if (!std::isfinite(log_probs[id]))
      return not_finite(fmt::format("the log-probability of transition id {}", id), log_probs[id]);
  const auto& non_self = tm.non_self_loop_log_probs();
  for (std::size_t s = 0; s < non_self.size(); ++s)
    if (!std::isfinite(non_self[s]))
      return not_finite(fmt::format("the non-self-loop log-probability of transition state {}", s), non_self[s]);
  return std::nullopt;
}

// The first parameter of a mixture that scoring cannot use: a weight or an
// inverse variance that is not positive and finite, a mean term that is not
// finite, or a constant that is NaN or plus infinity (minus infinity marks a bad
// component and is kept).
// Such values would only surface later as a fatal error in scoring that cannot
// say which file they came from.
std::optional<std::string> check_parameters(const DiagGmm& g) {
  // Rejects zero, negative values, NaN and both infinities.
  const auto positive = [](float v) { return v > 0.0f && std::isfinite(v); };
  for (std::size_t k = 0; k < g.num_gauss(); ++k) {
    if (!positive(g.weights[k]))
      return fmt::format("weight {} at component {}, but weights must be positive and finite",
                         base::text::number_text(g.weights[k]), k);
    // Rejects NaN and plus infinity but lets minus infinity through.
    if (std::isnan(g.gconsts[k]) || g.gconsts[k] == std::numeric_limits<float>::infinity())
      return fmt::format("gconst {} at component {}, but gconsts must be finite or minus infinity",
                         base::text::number_text(g.gconsts[k]), k);
    for (std::size_t d = 0; d < g.dim(); ++d) {
      if (!positive(g.inv_vars(k, d)))
        return fmt::format(
            "inverse variance {} at component {}, dimension {}, but inverse variances must be positive and finite",
            base::text::number_text(g.inv_vars(k, d)), k, d);
      if (!std::isfinite(g.means_invvars(k, d)))
        return fmt::format("mean term {} at component {}, dimension {}, but mean terms must be finite",
                           base::text::number_text(g.means_invvars(k, d)), k, d);
    }
  }
  return std::nullopt;
}

// The first problem of one acoustic model: shapes of its mixtures and their
// dimension against the features.
std::optional<std::string> check_gmms(const AmDiagGmm& am, std::string_view name, std::uint64_t feature_dim) {
  for (std::size_t p = 0; p < am.num_pdfs(); ++p) {
    const DiagGmm& g = am.get_pdf(p);
    const std::size_t n = g.weights.size();
    // The shapes are checked before check_parameters, which indexes the weights, gconsts and both
    // matrices by component and dimension.
    if (g.gconsts.size() != n || g.means_invvars.rows() != n || g.inv_vars.rows() != n)
      return fmt::format("pdf {} of {} has {} weights, {} gconsts, {} rows of means_invvars and {} rows of inv_vars", p,
                         name, n, g.gconsts.size(), g.means_invvars.rows(), g.inv_vars.rows());
    if (g.means_invvars.cols() != g.inv_vars.cols())
      return fmt::format("pdf {} of {} has {} columns of means_invvars but {} of inv_vars", p, name,
                         g.means_invvars.cols(), g.inv_vars.cols());
    // Each pdf must match the pipeline's dimension, not merely the other pdfs.
    if (g.dim() != feature_dim)
      return fmt::format("pdf {} of {} has dimension {}, but the features have dimension {}", p, name, g.dim(),
                         feature_dim);
    if (auto problem = check_parameters(g)) return fmt::format("pdf {} of {} has {}", p, name, *problem);
  }
  return std::nullopt;
}

// The first problem of the tree: its depth, missing branches, unsorted yes-sets
// and leaves outside the pdfs. Walked with an explicit stack, so a tree built in
// memory of any depth is examined safely.
std::optional<std::string> check_tree(const EventMap& root, std::size_t num_pdfs) {
  struct Item {
    const EventMap* node;
    std::size_t depth;
  };
  // The root counts as depth 1. Depth is checked when a node is popped, not when it is pushed.
  std::vector<Item> stack{{&root, 1}};
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (it.depth > kMaxEventMapDepth) return fmt::format("the tree is nested deeper than {} levels", kMaxEventMapDepth);
    const auto& node = it.node->node();
    if (const auto* c = std::get_if<EventMap::Constant>(&node)) {
      // Leaves must name a pdf below num_pdfs. For example, with 100 pdfs, the answer 100 is
      // refused.
      if (c->answer >= num_pdfs)
        return fmt::format("the tree answers pdf {}, but the model has {} pdfs", c->answer, num_pdfs);
    } else if (const auto* t = std::get_if<EventMap::Table>(&node)) {
      // Children are pushed in reverse so they are popped in forward order and the first problem
      // is reported in child order. Empty table slots are skipped.
      for (auto child = t->children.rbegin(); child != t->children.rend(); ++child)
        if (*child) stack.push_back({&**child, it.depth + 1});
    } else {
      const auto& s = std::get<EventMap::Split>(node);
      if (!s.yes || !s.no) return std::string("a split of the tree lacks its yes or no branch");
      // A yes-set must be non-decreasing. Equal neighbours pass this check.
      for (std::size_t i = 1; i < s.yes_set.size(); ++i)
        if (s.yes_set[i - 1] > s.yes_set[i])
          return fmt::format("a split of the tree on key {} has a yes-set out of order", s.key);
      stack.push_back({s.no.get(), it.depth + 1});
      // The yes branch is pushed last, so it is examined before the no branch.
      stack.push_back({s.yes.get(), it.depth + 1});
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t ModelBundle::feature_dim() const { return am.dim(); }

std::optional<std::uint64_t> pipeline_dim(const ModelBundle& b) {
  // With deltas the dimension is num_ceps * (order + 1), for example 13 * 3 = 39. With splicing it
  // is the LDA's row count, or the splice width when there is no LDA. Otherwise it is num_ceps.
  // Overflow yields nullopt.
  if (b.deltas) return mul(b.mfcc.num_ceps, std::uint64_t{b.deltas->order} + 1);
  if (b.splice) {
    if (b.lda) return b.lda->rows();
    return splice_width(b);
  }
  return b.mfcc.num_ceps;
}

std::optional<std::string> find_inconsistency(const ModelBundle& b) {
  // Phones.
  const auto& symbols = b.phones.symbols();
  // An empty table is refused as well, and entry 0 must be "<eps>".
  if (symbols.empty() || symbols[0] != "<eps>") return std::string("the phone table does not start with \"<eps>\"");
  const std::size_t num_phones = symbols.size();
  for (auto p : b.silence_phones)
    if (p >= num_phones) return fmt::format("silence phone {} is not in the phone table of {} phones", p, num_phones);
  if (b.graph.silence_phone >= num_phones)
    return fmt::format("the graph's silence phone {} is not in the phone table of {} phones", b.graph.silence_phone,
                       num_phones);

  // Feature pipeline.
  if (b.deltas && b.splice) return std::string("the model has both deltas and a splice context");
  // splice_width below dereferences `splice`, so an LDA without a splice context must be refused
  // first.
  if (b.lda && !b.splice) return std::string("the model has an LDA matrix but no splice context");
  const MfccOptions& mfcc = b.mfcc;
  if (mfcc.num_ceps == 0) return std::string("the MFCC options ask for 0 cepstra");
  if (mfcc.num_ceps > mfcc.num_mel_bins)
    return fmt::format("the MFCC options ask for {} cepstra from {} mel bins", mfcc.num_ceps, mfcc.num_mel_bins);
  if (mfcc.num_mel_bins > kMaxFeatureDim)
    return fmt::format("the MFCC options ask for {} mel bins, more than {}", mfcc.num_mel_bins, kMaxFeatureDim);
  if (b.deltas && b.deltas->order > kMaxDeltaOrder)
    return fmt::format("the delta order {} is larger than {}", b.deltas->order, kMaxDeltaOrder);
  if (b.deltas && (b.deltas->window == 0 || b.deltas->window > kMaxDeltaWindow))
    return fmt::format("the delta window {} is outside 1..{}", b.deltas->window, kMaxDeltaWindow);
  // Together with the num_ceps and mel-bin checks above, this bound is what the dereference of
  // splice_width below relies on.
  if (b.splice && (b.splice->first > kMaxContext || b.splice->second > kMaxContext))
    return fmt::format("the splice context ({}, {}) is larger than {} frames", b.splice->first, b.splice->second,
                       kMaxContext);
  if (b.lda) {
    const std::uint64_t w = *splice_width(b);  // bounded by the checks above
    // A w + 1 column count is accepted as well as w.
    if (b.lda->cols() != w && b.lda->cols() != w + 1)
      return fmt::format("the LDA matrix has {} columns, but spliced frames have {} values", b.lda->cols(), w);
    if (b.lda->rows() == 0) return std::string("the LDA matrix has no rows");
    for (std::size_t r = 0; r < b.lda->rows(); ++r)
      for (std::size_t c = 0; c < b.lda->cols(); ++c)
        if (!std::isfinite((*b.lda)(r, c)))
          return not_finite(fmt::format("the LDA matrix's value at row {}, column {}", r, c), (*b.lda)(r, c));
  }
  if (auto problem = check_mfcc(mfcc)) return problem;
  // An overflow in pipeline_dim and an oversized result give the same message.
  const auto dim = pipeline_dim(b);
  if (!dim || *dim > kMaxFeatureDim)
    return fmt::format("the feature pipeline produces more than {} dimensions", kMaxFeatureDim);

  // Topology and transition model.
  for (std::size_t e = 0; e < b.topology.entries.size(); ++e) {
    const TopologyEntry& entry = b.topology.entries[e];
    for (auto p : entry.phones)
      if (p >= num_phones) return fmt::format("the topology covers phone {}, beyond the {} phones", p, num_phones);
    // Each topology entry needs at least one state and only finite transition probabilities.
    if (entry.states.empty()) return fmt::format("topology entry {} has no states", e);
    for (std::size_t j = 0; j < entry.states.size(); ++j) {
      if (entry.states[j].pdf_class >= kMaxPdfClasses)
        return fmt::format("topology entry {} state {} has pdf class {}, but an HMM has at most {} pdf classes", e, j,
                           entry.states[j].pdf_class, kMaxPdfClasses);
      for (const auto& [to, p] : entry.states[j].transitions)
        if (!std::isfinite(p))
          return not_finite(
              fmt::format("the probability of the transition from state {} to state {} of topology entry {}", j, to, e),
              p);
    }
  }
  const TransitionModel& tm = b.transition_model;
  // The bundle's topology must equal the one stored in the transition model.
  if (!(b.topology == tm.topology())) return std::string("the topology differs from the transition model's");
  if (tm.num_pdfs() != b.am.num_pdfs())
    return fmt::format("the transition model has {} pdfs, but the acoustic model has {}", tm.num_pdfs(),
                       b.am.num_pdfs());
  // Every transition id must map to a pdf that exists, which is checked here before the
  // log-probabilities.
  for (std::size_t id = 0; id < tm.id_to_pdf().size(); ++id)
    if (tm.id_to_pdf()[id] >= tm.num_pdfs())
      return fmt::format("transition id {} has pdf {}, but the model has {} pdfs", id, tm.id_to_pdf()[id],
                         tm.num_pdfs());
  if (auto problem = check_log_probs(tm)) return problem;

  // Tree.
  const ContextDependency& ctx = b.context_dependency;
  // A context width of 0 is refused along with anything above kMaxContext.
  if (ctx.context_width() == 0 || ctx.context_width() > kMaxContext)
    return fmt::format("the context width {} is outside 1..{}", ctx.context_width(), kMaxContext);
  // The tree is checked against the acoustic model's pdf count, which the transition model has
  // just been shown to match.
  if (auto problem = check_tree(ctx.to_pdf(), b.am.num_pdfs())) return problem;

  // Gaussian mixtures.
  if (auto problem = check_gmms(b.am, "the acoustic model", *dim)) return problem;
  // An alignment model must have the same pdf count and the same feature dimension as the acoustic
  // model.
  if (b.alignment_model) {
    if (b.alignment_model->num_pdfs() != b.am.num_pdfs())
      return fmt::format("the alignment model has {} pdfs, but the acoustic model has {}",
                         b.alignment_model->num_pdfs(), b.am.num_pdfs());
    if (auto problem = check_gmms(*b.alignment_model, "the alignment model", *dim)) return problem;
  }

  // fMLLR options are checked only when present, covering the iteration cap and a finite
  // min_count.
  if (b.fmllr && b.fmllr->num_iters > kMaxFmllrIters)
    return fmt::format("the fMLLR options ask for {} iterations, more than {}", b.fmllr->num_iters, kMaxFmllrIters);
  if (b.fmllr && !std::isfinite(b.fmllr->min_count))
    return not_finite("the fMLLR option min_count", b.fmllr->min_count);
  if (auto problem = check_graph(b.graph)) return problem;
  // Pronunciation probabilities are optional and are checked last, only when present.
  if (b.pron_probs)
    if (auto problem = check_pron_probs(*b.pron_probs)) return problem;
  return std::nullopt;
}

}  // namespace lumra::model
