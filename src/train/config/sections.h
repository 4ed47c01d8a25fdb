// Settings of the training stages: the `mono`, `tri`, `lda`, `sat` and `stages`
// sections of a training configuration. Every key is required when read from
// configuration text; the initialisers here are the defaults of `TrainConfig{}`.
//
// For Tri, Lda and Sat schedule entries the driver hands the stage a copy of its
// section in which `num_leaves` and `max_gaussians` (and for Sat also
// `num_iterations` and `quick`) carry the entry's values. The `subset` keys are
// read and kept but never consulted: the entry's `subset` selects the utterances.
//
// Iteration numbers in the lists count from 1.
#pragma once

#include <cstdint>
#include <vector>

#include "kaldi/transform/fmllr_options.h"

namespace lumra::train {

// The monophone stage.
struct MonoConfig {
  std::uint64_t num_iterations = 40;      // after the initial update; mix-up over the first num_iterations - 10
  std::uint64_t initial_gaussians = 135;  // only for the progress plan's estimate
  std::uint64_t max_gaussians = 1000;     // mix-up budget
  float power = 0.25f;                    // mix-up exponent on pdf occupancies
  float boost_silence = 1.25f;            // silence boost of the realignment passes
  float initial_beam = 6.0f;              // beam of the realignment at iteration 1
  double min_gaussian_occupancy = 3.0;    // of the update after the equal alignment
  std::uint64_t subset = 2000;            // not consulted

  bool operator==(const MonoConfig&) const = default;
};

// Triphone stages.
struct TriConfig {
  std::uint64_t num_iterations = 35;
  std::uint64_t num_leaves = 1000;      // replaced by the entry's
  std::uint64_t max_gaussians = 10000;  // replaced by the entry's
  // Leaf clustering after the tree build: < 0 the smallest split gain of the
  // build, 0 no clustering, > 0 the threshold itself.
  double cluster_threshold = -1.0;
  float boost_silence = 1.25f;
  float power = 0.25f;
  std::uint64_t subset = 5000;   // not consulted
  double tree_thresh = 300.0;    // least objective gain of a tree split
  double tree_var_floor = 0.01;  // variance floor of the tree statistics

  bool operator==(const TriConfig&) const = default;
};

// The LDA+MLLT stage.
struct LdaConfig {
  std::uint64_t num_iterations = 35;
  std::uint64_t num_leaves = 2500;      // replaced by the entry's
  std::uint64_t max_gaussians = 15000;  // replaced by the entry's
  std::uint64_t lda_dimension = 40;     // rows of the LDA transform
  std::uint64_t splice_left = 3;        // context frames spliced before the transform
  std::uint64_t splice_right = 3;
  double random_prune = 4.0;  // randomised pruning of posteriors in the MLLT statistics
  float boost_silence = 1.0f;
  float power = 0.25f;
  std::uint64_t subset = 10000;  // not consulted
  std::vector<std::uint64_t> mllt_iterations = {2, 4, 6, 12};
  double tree_thresh = 300.0;
  double cluster_threshold = -1.0;
  double tree_var_floor = 0.01;

  bool operator==(const LdaConfig&) const = default;
};

// Speaker-adaptive stages.
struct SatConfig {
  std::uint64_t num_iterations = 35;    // replaced by the entry's
  std::uint64_t num_leaves = 2500;      // replaced by the entry's
  std::uint64_t max_gaussians = 15000;  // replaced by the entry's
  float power = 0.2f;
  float boost_silence = 1.0f;
  std::uint64_t subset = 10000;  // not consulted
  // fMLLR re-estimation iterations; a quick entry uses 2, 6 and 12 instead.
  std::vector<std::uint64_t> fmllr_iterations = {2, 4, 6, 12};
  bool quick = false;  // replaced by the entry's
  kaldi::FmllrOptions fmllr;
  float silence_weight = 0.0f;  // weight of silence frames in the fMLLR statistics
  double tree_thresh = 300.0;
  double cluster_threshold = -1.0;
  double tree_var_floor = 0.01;

  bool operator==(const SatConfig&) const = default;
};

// Switches that skip every schedule entry of a kind; Mono entries always run.
struct Stages {
  bool tri = true;
  bool lda = true;
  bool sat = true;
  bool pron_probs = true;

  bool operator==(const Stages&) const = default;
};

}  // namespace lumra::train
