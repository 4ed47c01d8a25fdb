/*
 * Reads each utterance's audio through a source, computes its MFCCs in parallel, normalises them
 * by per-speaker cepstral statistics, and derives each stage's features from that base.
 * extract_features first maps utterances to speaker indices, then fills the features, accumulates
 * one CmvnStats per speaker over all of that speaker's utterances, and applies it; the per-speaker
 * fmllr slots start empty. derive_stage_features and apply_stage_transform only read the
 * CorpusFeatures it returns, indexing speaker_of by corpus position. check_audio_not_silent scans
 * the same base features for any dimension that varies.
 */
#include "align/features.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "align/levels.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/text.h"
#include "kaldi/feat/mfcc.h"

namespace lumra::align {

// The index is not used. Resampling comes before quantisation, so the samples lie on the 16-bit
// grid at 16 kHz.
audio::Audio load_utterance_audio(std::size_t /*index*/, const io::Utterance& utterance) {
  return base::with_context("reading audio for utterance " + utterance.id, [&] {
    audio::Audio audio = audio::resample_to_16k(audio::load_audio(utterance.audio_path));
    audio::quantize_to_16bit(audio.samples);
    return audio;
  });
}

// Tracks, per dimension, the smallest and largest value over every frame of every utterance; the
// width is taken from the first matrix with frames, and columns beyond it are ignored.
void check_audio_not_silent(const CorpusFeatures& features) {
  std::vector<float> low, high;
  for (const base::MatrixF& m : features.features) {
    if (m.rows() == 0) continue;
    if (low.empty()) {
      low.assign(m.cols(), std::numeric_limits<float>::infinity());
      high.assign(m.cols(), -std::numeric_limits<float>::infinity());
    }
    for (std::size_t t = 0; t < m.rows(); ++t)
      for (std::size_t d = 0; d < m.cols() && d < low.size(); ++d) {
        const float x = m(t, d);
        low[d] = std::min(low[d], x);
        high[d] = std::max(high[d], x);
      }
  }
  if (low.empty()) return;  // no frames at all: not a question of silence
  for (std::size_t d = 0; d < low.size(); ++d)
    if (!(high[d] - low[d] < kSilentFeatureRange)) return;
  // Reached only when every column varies by less than kSilentFeatureRange; identical frames give
  // a range of 0 in each column.
  throw base::make_error(
      "the audio of all {} utterances is silent: every frame has the same features (digital silence or a constant "
      "signal), so there is no speech to train on",
      features.features.size());
}

CorpusFeatures extract_features(const io::Corpus& corpus, const kaldi::MfccOptions& mfcc_options,
                                const kaldi::DeltaOptions& deltas, std::size_t splice_left, std::size_t splice_right,
                                const ProgressReporter& progress, const AudioSource& source,
                                std::vector<UnreadableAudio>* unreadable) {
  const kaldi::Mfcc mfcc(mfcc_options);
  const auto& utterances = corpus.utterances;
  const std::size_t n = utterances.size();

  // A name listed twice maps to its later position; an unlisted name to 0.
  std::map<std::string, std::size_t> speaker_index;
  for (std::size_t s = 0; s < corpus.speakers.size(); ++s) speaker_index[corpus.speakers[s]] = s;
  CorpusFeatures out;
  // An utterance whose speaker is not listed keeps index 0, so its frames join the statistics of
  // the first listed speaker.
  out.speaker_of.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = speaker_index.find(utterances[i].speaker);
    if (it != speaker_index.end()) out.speaker_of[i] = it->second;
  }

  out.features.resize(n);
  // Per utterance, the audio error that was kept instead of thrown.
  std::vector<std::optional<base::Error>> errors(unreadable ? n : 0);
  {
    // Scoped so that the pass closes before the frames are counted and logged.
    const PassGuard guard = progress.begin_pass("mfcc", n, 0);
    base::parallel_for_each_index(n, [&](std::size_t i) {
      base::check_interrupt();
      try {
        const audio::Audio audio = source(i, utterances[i]);
        out.features[i] = mfcc.compute(audio.samples);
      } catch (const base::Error& e) {
        // Without a list, the error is rethrown. With one, the utterance gets zero frames of
        // num_ceps columns, so the later loops see it as empty.
        if (!unreadable) throw;
        errors[i] = e;
        out.features[i] = base::MatrixF(0, mfcc_options.num_ceps);
      }
      guard.tick(1);
    });
  }

  std::uint64_t frames = 0;
  for (const auto& f : out.features) frames += f.rows();
  // For an empty corpus, dim0 falls back to num_ceps so the statistics still have a width, while
  // dim_for_ram is 0 so the RAM estimate reads 0.
  const std::size_t dim0 = n > 0 ? out.features[0].cols() : mfcc_options.num_ceps;
  const std::uint64_t dim_for_ram = n > 0 ? out.features[0].cols() : 0;
  base::log::debug(kFeaturesLogTarget, "features extracted",
                   {{"utterances", n},
                    {"frames", frames},
                    {"hours", static_cast<double>(frames) / 360000.0},
                    {"est_feature_ram_gb", static_cast<double>(frames * dim_for_ram * 44) / 1e9}});

  // At least one slot, so a corpus without speaker names still has statistics that every utterance
  // (speaker_of 0) falls into.
  out.num_speakers = std::max<std::size_t>(1, corpus.speakers.size());
  out.cmvn.assign(out.num_speakers, kaldi::CmvnStats::zeros(dim0));
  // The statistics sum over all of a speaker's utterances: two utterances of 300 and 200 frames
  // give a count of 500.
  for (std::size_t i = 0; i < n; ++i) out.cmvn[out.speaker_of[i]].accumulate(out.features[i]);

  // A speaker whose utterances gave no frame at all (audio shorter than half a
  // frame shift, or none readable) has nothing to normalise with. When failures
  // are kept, its utterances simply stay without frames.
  for (std::size_t i = 0; i < n && !unreadable; ++i) {
    const kaldi::CmvnStats& stats = out.cmvn[out.speaker_of[i]];
    // Negated so that a NaN count also fails. A speaker whose utterances are all empty (count 0)
    // stops extraction at the first of its utterances in corpus order.
    if (!(stats.count >= 1.0)) {
      const std::size_t s = out.speaker_of[i];
      // The index can only lie past the list when the list is empty (one default speaker); the
      // utterance's own speaker name is used then.
      const std::string name = s < corpus.speakers.size() ? corpus.speakers[s] : utterances[i].speaker;
      throw base::make_error("insufficient stats for cepstral mean normalization: count = {}",
                             base::text::number_text(stats.count))
          .add_context("normalizing the features of speaker " + name);
    }
  }
  base::parallel_for_each_index(n, [&](std::size_t i) {
    const kaldi::CmvnStats& stats = out.cmvn[out.speaker_of[i]];
    // The count test matters only when failures are kept, because otherwise the loop above has
    // already thrown for any such speaker.
    if (stats.count >= 1.0) kaldi::apply_cmvn(out.features[i], stats);
  });
  // Moved in utterance order after normalisation, appended to whatever the list already holds.
  for (std::size_t i = 0; i < errors.size(); ++i)
    if (errors[i]) unreadable->push_back({i, std::move(*errors[i])});

  // One empty slot per speaker; only a speaker with a transform set here is changed by
  // SplicedAdapted.
  out.fmllr.assign(out.num_speakers, std::nullopt);
  out.deltas = deltas;
  out.splice_left = splice_left;
  out.splice_right = splice_right;
  // Milliseconds to seconds: 10 ms gives 0.01.
  out.frame_shift = mfcc_options.frame_shift_ms / 1000.0f;
  out.level_units_per_db = level_units_per_db(mfcc_options);
  return out;
}

std::vector<base::MatrixF> derive_stage_features(const CorpusFeatures& features, std::span<const std::size_t> indices,
                                                 const StageFeatures& stage) {
  std::vector<base::MatrixF> out(indices.size());
  base::parallel_for_each_index(indices.size(), [&](std::size_t j) {
    base::check_interrupt();
    const std::size_t i = indices[j];
    const base::MatrixF& base_feats = base::at(features.features, i);
    // Delta stages use the normalised base features directly, with no splicing and no transform.
    if (stage.kind() == StageFeatures::Kind::Deltas) {
      out[j] = kaldi::compute_deltas(base_feats, features.deltas.order, features.deltas.window);
      return;
    }
    if (base_feats.rows() == 0) {
      // An utterance too short for one frame stays empty in every form
      // (splicing refuses empty input).
      out[j] = base::MatrixF(0, stage.transform().rows());
      return;
    }
    // The order is fixed: splice, then the stage transform, then the speaker's fMLLR on the
    // transformed features. A speaker without fMLLR keeps the stage output.
    const base::MatrixF spliced = kaldi::SpliceFrames(base_feats, features.splice_left, features.splice_right);
    base::MatrixF transformed = kaldi::apply_transform(spliced, stage.transform());
    if (stage.kind() == StageFeatures::Kind::SplicedAdapted) {
      const auto& fmllr = base::at(features.fmllr, base::at(features.speaker_of, i));
      if (fmllr) transformed = kaldi::apply_transform(transformed, *fmllr);
    }
    out[j] = std::move(transformed);
  });
  return out;
}

void apply_stage_transform(std::vector<base::MatrixF>& chunk, const CorpusFeatures& features,
                           std::span<const std::size_t> utterances,
                           std::span<const std::optional<base::MatrixF>> transforms) {
  // Pairs chunk[k] with utterances[k], so the two lists must have the same length.
  base::check_eq(chunk.size(), utterances.size(), "one feature matrix per utterance");
  base::parallel_for_each_index(chunk.size(), [&](std::size_t k) {
    const std::size_t speaker = base::at(features.speaker_of, utterances[k]);
    // Leaves untouched a speaker past the end of the list, a speaker with no transform, and an
    // utterance with no frames.
    if (speaker >= transforms.size() || !transforms[speaker] || chunk[k].rows() == 0) return;
    chunk[k] = kaldi::apply_transform(chunk[k], transforms[speaker]->view());
  });
}

}  // namespace lumra::align
