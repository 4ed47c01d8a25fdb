/*
 * Estimates pronunciation and silence probabilities from forced alignments. train_pron_probs
 * aligns the running subset with the current model and turns each alignment into phone and word
 * intervals. estimate_pron_probs rewrites each utterance as a token sequence (Start, words,
 * silences, End), counts silence before and after each token and between word pairs, and smooths
 * the counts into per-pronunciation entries and global silence values. The results are written
 * into the graph settings and the state's pronunciation probabilities, along with the new
 * alignments.
 */
#include "train/stages/pronprob.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "align/intervals.h"
#include "align/pass.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "train/pipeline/inputs.h"

namespace lumra::train {
namespace {

// Map key for one sequence position; word and pron only matter for Word tokens, and ordering is by
// kind, then word, then pron.
struct Token {
  enum class Kind : std::uint8_t { Start, End, Word, Sil };
  Kind kind = Kind::Start;
  std::int32_t word = 0;
  std::int32_t pron = 0;

  static Token word_token(std::int32_t w, std::int32_t p) { return Token{Kind::Word, w, p}; }
  bool operator<(const Token& o) const { return std::tie(kind, word, pron) < std::tie(o.kind, o.word, o.pron); }
  bool operator==(const Token& o) const { return std::tie(kind, word, pron) == std::tie(o.kind, o.word, o.pron); }
};

// Counts for a pair of non-silence tokens: with_silence when exactly one Sil token separates them,
// without_silence when they are adjacent.
struct BigramCount {
  float with_silence = 0.0f;
  float without_silence = 0.0f;
};

// Nearest hundredth, halves away from zero.
float two(float x) { return std::round(100.0f * x) / 100.0f; }
// Rounds first, then clamps, so 0.004 becomes 0.01 and 0.996 becomes 0.99.
float clamp_prob(float x) { return std::min(0.99f, std::max(0.01f, two(x))); }
// A correction that rounds to zero (a ratio below 0.005) becomes 0.01 so it stays positive.
float correction(float x) {
  const float v = two(x);
  return v <= 0.0f ? 0.01f : v;
}

// Absent keys count as zero.
float get(const std::map<Token, float>& m, const Token& t) {
  const auto it = m.find(t);
  return it == m.end() ? 0.0f : it->second;
}

// Runs of silence intervals that start outside every word, neighbours merged.
std::vector<std::pair<std::uint32_t, std::uint32_t>> silence_segments(const io::UtteranceIntervals& iv,
                                                                      std::uint32_t silence_phone) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> segments;
  for (const io::PhoneInterval& ph : iv.phones) {
    if (ph.phone != silence_phone) continue;
    // A silence whose start lies in any word's half-open span belongs to that word and is skipped.
    const bool inside = std::any_of(iv.words.begin(), iv.words.end(),
                                    [&](const io::WordInterval& w) { return ph.start >= w.start && ph.start < w.end; });
    if (inside) continue;
    // Contiguous silences (previous end equals this start) merge into one segment; this assumes
    // the phones are in time order.
    if (!segments.empty() && segments.back().second == ph.start)
      segments.back().second = ph.end;
    else
      segments.emplace_back(ph.start, ph.end);
  }
  return segments;
}

}  // namespace

model::PronProbs estimate_pron_probs(std::span<const io::Utterance> utterances, std::uint32_t silence_phone,
                                     std::span<const std::size_t> subset,
                                     std::span<const std::optional<io::UtteranceIntervals>> intervals) {
  // Dense word ids in order of first appearance in the alignments; word_texts is the inverse
  // mapping.
  std::map<std::string, std::int32_t, std::less<>> word_ids;
  std::vector<std::string> word_texts;
  std::vector<std::vector<Token>> sequences;
  const std::size_t m = std::min(subset.size(), intervals.size());
  for (std::size_t i = 0; i < m; ++i) {
    if (!intervals[i]) continue;
    const io::UtteranceIntervals& iv = *intervals[i];
    const io::Utterance& u = utterances[subset[i]];
    const auto segments = silence_segments(iv, silence_phone);
    std::size_t next = 0;
    std::vector<Token> tokens{Token{Token::Kind::Start}};
    for (const io::WordInterval& w : iv.words) {
      // Every silence segment starting before this word's start becomes a Sil token ahead of it.
      // For example, segments at 0 and 50 with words at 10 and 60 give Start Sil w Sil w End.
      for (; next < segments.size() && segments[next].first < w.start; ++next) tokens.push_back({Token::Kind::Sil});
      // A word index outside the utterance's words adds no token, but the silences before it are
      // still emitted.
      if (w.word >= u.words.size()) continue;
      const std::string& text = u.words[w.word];
      auto [it, added] = word_ids.try_emplace(text, static_cast<std::int32_t>(word_texts.size()));
      if (added) word_texts.push_back(text);
      tokens.push_back(Token::word_token(it->second, static_cast<std::int32_t>(w.pron)));
    }
    for (; next < segments.size(); ++next) tokens.push_back({Token::Kind::Sil});
    tokens.push_back({Token::Kind::End});
    sequences.push_back(std::move(tokens));
  }

  std::map<Token, float> sil_before, nonsil_before, sil_after, nonsil_after;
  std::map<std::pair<std::int32_t, std::int32_t>, float> pron_counts;
  std::map<std::pair<Token, Token>, BigramCount> bigrams;
  for (const auto& seq : sequences) {
    for (std::size_t j = 0; j < seq.size(); ++j) {
      const Token& t = seq[j];
      // Every token after Start, Sil and End included, counts once into either sil_before or
      // nonsil_before. These totals later give the global silence probability.
      if (j >= 1) (seq[j - 1].kind == Token::Kind::Sil ? sil_before : nonsil_before)[t] += 1.0f;
      if (t.kind == Token::Kind::Sil) continue;
      if (t.kind == Token::Kind::Word) pron_counts[{t.word, t.pron}] += 1.0f;
      // Every token that is not a silence, the first and last word included.
      if (j + 1 >= seq.size()) continue;
      if (seq[j + 1].kind == Token::Kind::Sil) {
        sil_after[t] += 1.0f;
        // The with_silence bigram links this token to the one after the silence, if there is one.
        if (j + 2 < seq.size()) bigrams[{t, seq[j + 2]}].with_silence += 1.0f;
      } else {
        bigrams[{t, seq[j + 1]}].without_silence += 1.0f;
        nonsil_after[t] += 1.0f;
      }
    }
  }

  float s = 0.0f, n = 0.0f;
  for (const auto& [t, c] : sil_before) s += c;
  for (const auto& [t, c] : nonsil_before) n += c;
  model::PronProbs out;
  // Only reached with no sequences, because every sequence contributes at least End; the default
  // PronProbs is returned.
  if (s + n == 0.0f) return out;
  // Share of tokens preceded by silence. For example, s = 3 and n = 9 give 0.25.
  const float p = std::min(0.99f, std::max(0.01f, two(s / (s + n))));

  // Every dictionary pronunciation of the words seen, in corpus order.
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  std::map<std::int32_t, std::size_t> recorded;
  // Scans the whole corpus, not only the subset; the first occurrence of each word fixes its
  // number of dictionary pronunciations.
  for (const io::Utterance& u : utterances) {
    const std::size_t words = std::min(u.words.size(), u.prons.size());
    for (std::size_t j = 0; j < words; ++j) {
      const auto it = word_ids.find(u.words[j]);
      if (it == word_ids.end() || recorded.count(it->second)) continue;
      recorded[it->second] = u.prons[j].size();
      for (std::size_t k = 0; k < u.prons[j].size(); ++k) pairs.emplace_back(it->second, static_cast<std::int32_t>(k));
    }
  }
  // Add-one smoothing, so a pronunciation never seen in the alignments still has count 1.
  for (const auto& [id, count] : recorded)
    for (std::size_t k = 0; k < count; ++k) pron_counts[{id, static_cast<std::int32_t>(k)}] += 1.0f;
  std::map<std::int32_t, float> largest;
  for (const auto& [key, c] : pron_counts) largest[key.first] = std::max(largest[key.first], c);

  std::map<Token, float> silence_after_prob;
  for (const auto& [id, pron] : pairs) {
    const Token t = Token::word_token(id, pron);
    const float a = get(sil_after, t), b = get(nonsil_after, t);
    // Smoothed toward p with weight 2. For example, a = 3, b = 1 and p = 0.5 give 4 / 6, which
    // rounds to 0.67.
    silence_after_prob[t] = clamp_prob((a + 2.0f * p) / (a + b + 2.0f));
  }
  std::map<Token, float> expected_sil, expected_nonsil;
  for (const auto& [pair, c] : bigrams) {
    const auto it = silence_after_prob.find(pair.first);
    // Start, and any token without a dictionary pair, is assumed to be followed by silence with
    // probability 0.01.
    const float q = it == silence_after_prob.end() ? 0.01f : it->second;
    const float total = c.with_silence + c.without_silence;
    // Each bigram's total splits by the left token's silence probability into the silence and
    // non-silence expected before the right token.
    expected_sil[pair.second] += total * q;
    expected_nonsil[pair.second] += total * (1.0f - q);
  }

  for (const auto& [id, pron] : pairs) {
    const Token t = Token::word_token(id, pron);
    // Observed over expected, both plus 2. For example, 4 observed and 2.0 expected give 6 / 4 =
    // 1.5.
    const float sb = correction((get(sil_before, t) + 2.0f) / (get(expected_sil, t) + 2.0f));
    const float nb = correction((get(nonsil_before, t) + 2.0f) / (get(expected_nonsil, t) + 2.0f));
    auto& records = out.by_word[word_texts[static_cast<std::size_t>(id)]];
    const auto index = static_cast<std::size_t>(pron);
    while (records.size() <= index) records.push_back(model::PronProbEntry{1.0f, p, 1.0f, 1.0f});
    const float largest_count = std::max(1.0f, largest[id]);
    const auto count = pron_counts.find({id, pron});
    // Relative to the word's most frequent pronunciation. For example, counts 5 and 1 give 1.0
    // (clamped to 0.99) and 0.2.
    const float prob = count == pron_counts.end() ? 1.0f : clamp_prob(count->second / largest_count);
    records[index] = model::PronProbEntry{prob, silence_after_prob.at(t), sb, nb};
  }

  const Token start{Token::Kind::Start}, end{Token::Kind::End};
  out.silence_prob = p;
  const float start_sil = get(sil_after, start);
  // Start's after-counts, smoothed like the per-word silence_after_prob.
  out.initial_silence_prob = clamp_prob((start_sil + 2.0f * p) / (start_sil + get(nonsil_after, start) + 2.0f));
  // End's before-counts against the expected values give the sentence-final corrections.
  out.final_silence_correction = correction((get(sil_before, end) + 2.0f) / (get(expected_sil, end) + 2.0f));
  out.final_non_silence_correction = correction((get(nonsil_before, end) + 2.0f) / (get(expected_nonsil, end) + 2.0f));
  return out;
}

void train_pron_probs(TrainState& state, std::string_view key) {
  const console::ProgressReporter& reporter = *state.reporter;
  const std::vector<std::size_t> subset = select_subset(state);
  const std::size_t n = subset.size();
  reporter.start_stage(key, fmt::format("{} utterances", n));
  const TrainedModel& model = state.require_model();

  base::check_interrupt();
  // The alignment model is preferred over the acoustic model when present; LDA is passed only if
  // the model has one.
  const align::AlignModels models{.transition_model = model.transition_model,
                                  .tree = model.context_dependency,
                                  .am = model.alignment_model ? *model.alignment_model : model.am,
                                  .lda = model.lda ? &*model.lda : nullptr};
  // graphs_once is set in the options passed to the two-pass alignment.
  align::TwoPassResult aligned =
      align::align_two_pass(state, subset, models, align::TwoPassOptions{.graphs_once = true});
  std::vector<align::AlignmentSlot> results = std::move(aligned.slots);
  if (!aligned.failures.empty()) {
    std::vector<std::string> failures;
    for (const align::PassFailure& f : aligned.failures)
      failures.push_back(fmt::format("{} ({})", state.corpus->utterances[f.utterance].id, f.reason));
    reporter.warn(fmt::format("{} of {} utterances failed to align for pronunciation probabilities: {}",
                              failures.size(), n, base::text::capped_list(failures)));
  }

  // Indexed by position in the subset; failed alignments stay empty and contribute no sequence.
  std::vector<std::optional<io::UtteranceIntervals>> intervals(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!results[i]) continue;
    intervals[i] = align::alignment_to_phone_intervals(model.transition_model, *results[i],
                                                       align::utterance_pronunciations(state, subset[i]), 0.01f);
  }
  model::PronProbs estimate =
      estimate_pron_probs(state.corpus->utterances, state.graph.silence_phone, subset, intervals);

  state.graph.silence_prob = estimate.silence_prob;
  state.graph.initial_silence_prob = estimate.initial_silence_prob;
  state.graph.final_silence_correction = estimate.final_silence_correction;
  state.graph.final_non_silence_correction = estimate.final_non_silence_correction;
  const std::size_t words = estimate.by_word.size();
  // Captured before the move, since estimate is unusable afterwards.
  const float silence = estimate.silence_prob, initial = estimate.initial_silence_prob;
  state.pron_probs = std::move(estimate);
  // The new alignments for the subset replace the state's alignments.
  state.alignments = store_batch_alignments(state.corpus->utterances.size(), subset, std::move(results));
  reporter.finish_stage(key, fmt::format("{} words · silence p={:.3f} initial={:.3f}", words, silence, initial));
}

}  // namespace lumra::train
