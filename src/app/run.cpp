/*
 * Hands each request to the pipeline inside base::with_context, so a training or alignment failure
 * carries its own context to the command or Python.
 */
#include "app/run.h"

#include "align/full_pass.h"
#include "base/error.h"

namespace lumra::app {

train::TrainOutput train_corpus(const TrainRequest& request) {
  return base::with_context("training failed", [&] {
    return train::run_training(request.corpus, request.config, request.device, request.work_dir, request.options);
  });
}

std::vector<std::optional<io::UtteranceIntervals>> align_corpus(const AlignRequest& request) {
  // An unset source becomes load_utterance_audio, and the const reference keeps that temporary
  // alive for the whole pass.
  const align::AudioSource& audio = request.audio ? request.audio : align::AudioSource(align::load_utterance_audio);
  return base::with_context("alignment failed", [&] {
    return align::run_full_pass(request.corpus, request.bundle, request.device, request.settings.align_options(),
                                request.settings.pass_options(), audio, nullptr, request.unreadable);
  });
}

}  // namespace lumra::app
