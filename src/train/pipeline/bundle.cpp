/*
 * Builds the bundle a model file stores from a training state. It gathers corpus and model counts
 * as text metadata. It copies the phone table, graph options, learned pronunciation probabilities
 * and configuration sections. It clones the tree, the transition model and the acoustic model. It
 * then fills exactly one feature pipeline, and adds the alignment model and fMLLR options only for
 * a speaker-adapted model.
 */
#include "train/pipeline/bundle.h"

#include <string>
#include <utility>

#include "base/version.h"

namespace lumra::train {

model::ModelBundle build_model_bundle(const TrainState& state) {
  // Fetched first, so a state without a model throws before any part of the bundle is built.
  const TrainedModel& model = state.require_model();
  const TrainConfig& config = *state.config;
  const io::Corpus& corpus = *state.corpus;

  std::map<std::string, std::string> metadata;
  // All values are stored as decimal strings; the std::map keeps the keys sorted regardless of
  // insertion order.
  metadata.emplace("lumra_version", base::kVersion);
  metadata.emplace("num_utterances", std::to_string(corpus.utterances.size()));
  metadata.emplace("num_speakers", std::to_string(corpus.speakers.size()));
  metadata.emplace("num_gaussians", std::to_string(model.am.num_gauss()));
  metadata.emplace("num_pdfs", std::to_string(model.am.num_pdfs()));

  model::ModelBundle bundle{
      .origin = model::kOriginTrained,
      .phones = corpus.phones,
      .silence_phones = state.silence_phones,
      .position_dependent = config.graph.position_dependent,
      .mfcc = config.mfcc,
      .deltas = std::nullopt,
      .splice = std::nullopt,
      .lda = std::nullopt,
      .topology = model.topology,
      .context_dependency = model.context_dependency.clone(),
      .transition_model = model.transition_model.clone(),
      // Copies draw fresh versions: the bundle never shares a scoring cache.
      .am = model.am.clone(),
      .alignment_model = std::nullopt,
      .fmllr = std::nullopt,
      .graph = state.graph,
      .pron_probs = state.pron_probs,
      .metadata = std::move(metadata),
  };
  // One feature pipeline: deltas, or splice and matrix.
  if (model.lda) {
    // The pair is (left, right) context frames, taken from the configuration while the matrix
    // itself comes from the trained model.
    bundle.splice = std::pair(config.lda.splice_left, config.lda.splice_right);
    bundle.lda = *model.lda;
  } else {
    bundle.deltas = config.deltas;
  }
  // Having an alignment model is what marks a speaker-adapted model here, so fMLLR options appear
  // only alongside it.
  if (model.alignment_model) {
    bundle.alignment_model = model.alignment_model->clone();
    bundle.fmllr = config.sat.fmllr;
  }
  return bundle;
}

}  // namespace lumra::train
