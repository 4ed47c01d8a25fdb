// The base features of a run and the per-stage features derived from them.
//
// `extract_features` decodes every utterance through an `AudioSource`, computes
// its MFCCs in parallel and normalises them by the cepstral mean of the
// utterance's speaker. The result stays in memory for the whole run; stages ask
// `derive_stage_features` for the features of a chunk of utterances in the form
// they need (deltas, or spliced frames through the stage's transform, with or
// without the speaker's fMLLR transform).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "align/progress.h"
#include "audio/audio.h"
#include "base/error.h"
#include "base/matrix.h"
#include "io/corpus.h"
#include "kaldi/feat/options.h"
#include "kaldi/feat/transform.h"

namespace lumra::align {

// Log target of feature extraction.
inline constexpr const char* kFeaturesLogTarget = "lumra_train::pipeline::features";

// Supplies the samples of one utterance at 16 kHz on the 16-bit grid, given its
// index in the corpus and the utterance. Called from many worker threads at
// once, each call for a different utterance; throws base::Error.
using AudioSource = std::function<audio::Audio(std::size_t index, const io::Utterance& utterance)>;

// The file source: `load_audio` of the utterance's audio path, `resample_to_16k`,
// then quantisation. Errors carry the context "reading audio for utterance {id}".
audio::Audio load_utterance_audio(std::size_t index, const io::Utterance& utterance);

struct CorpusFeatures {
  std::vector<base::MatrixF> features;              // per utterance, [frames, num_ceps], mean-normalised
  std::vector<std::size_t> speaker_of;              // per utterance, its speaker index
  std::vector<kaldi::CmvnStats> cmvn;               // per speaker
  std::vector<std::optional<base::MatrixF>> fmllr;  // per speaker; set by speaker adaptation
  kaldi::DeltaOptions deltas;
  std::size_t splice_left = 0;
  std::size_t splice_right = 0;
  std::size_t num_speakers = 1;  // at least 1
  float frame_shift = 0.01f;     // seconds per frame
  // Units of column 0 (the frames' level) per decibel; 0: unknown, and no
  // decision reads the level.
  double level_units_per_db = 0.0;
};

// An utterance whose audio could not be read, with the source's error.
struct UnreadableAudio {
  std::size_t utterance = 0;
  base::Error error;
};

// Computes the base features of a corpus. Options that `kaldi::Mfcc` refuses
// stop before any audio is read. The first error of the audio source stops
// extraction and is rethrown unchanged, and a speaker whose utterances have no
// frames at all cannot be normalised and is an error too; unless `unreadable`
// is given: then each audio error is listed there (in utterance order) and the
// utterance gets an empty [0, num_ceps] matrix, and a speaker without frames
// leaves its (empty) matrices as they are, so extraction always completes.
// Opens the pass "mfcc" with one unit per utterance and ticks it once per
// utterance.
CorpusFeatures extract_features(const io::Corpus& corpus, const kaldi::MfccOptions& mfcc,
                                const kaldi::DeltaOptions& deltas, std::size_t splice_left, std::size_t splice_right,
                                const ProgressReporter& progress, const AudioSource& source,
                                std::vector<UnreadableAudio>* unreadable = nullptr);

// Training needs audio whose features vary: when every frame of every
// utterance has the same features within kSilentFeatureRange in every
// dimension (digital silence, a constant signal), no model can be estimated and
// later stages would stop on degenerate statistics. Throws base::Error "the
// audio of all {n} utterances is silent: ..." then; a corpus with some speech
// passes.
inline constexpr float kSilentFeatureRange = 1e-3f;
void check_audio_not_silent(const CorpusFeatures& features);

// How a stage wants its features. The transform is borrowed.
class StageFeatures {
 public:
  enum class Kind { Deltas, Spliced, SplicedAdapted };

  // Base features and their delta orders.
  static StageFeatures deltas() { return StageFeatures(Kind::Deltas, {}); }
  // Spliced base features through `transform` (the stage's LDA+MLLT matrix).
  static StageFeatures spliced(base::MatrixView<const float> transform) {
    return StageFeatures(Kind::Spliced, transform);
  }
  // As `spliced`, then the speaker's fMLLR transform when it has one.
  static StageFeatures spliced_adapted(base::MatrixView<const float> transform) {
    return StageFeatures(Kind::SplicedAdapted, transform);
  }

  Kind kind() const { return kind_; }
  base::MatrixView<const float> transform() const { return transform_; }

 private:
  StageFeatures(Kind kind, base::MatrixView<const float> transform) : kind_(kind), transform_(transform) {}
  Kind kind_;
  base::MatrixView<const float> transform_;
};

// One feature matrix per listed utterance index, in the order of the list,
// computed in parallel. An index outside the corpus is a fatal error.
std::vector<base::MatrixF> derive_stage_features(const CorpusFeatures& features, std::span<const std::size_t> indices,
                                                 const StageFeatures& stage);

// Replaces, in parallel, the features of every listed utterance (chunk[k] is
// utterance utterances[k]) whose speaker has a transform in `transforms` (one
// optional affine or square transform per speaker) by the transformed
// features; the others are left as they are. A speaker without an entry in
// `transforms` has no transform.
void apply_stage_transform(std::vector<base::MatrixF>& chunk, const CorpusFeatures& features,
                           std::span<const std::size_t> utterances,
                           std::span<const std::optional<base::MatrixF>> transforms);

}  // namespace lumra::align
