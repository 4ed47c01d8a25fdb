// Batch alignment: the Viterbi aligner on every utterance of a batch against
// its training graph, with the frames' log-likelihoods under the graph's pdfs
// (kaldi/device/cpu.h), in sub-batches of `batch_utts` utterances.
//
// Schedules: on the CPU each utterance is one task of the worker pool that
// scores on demand what its search reads (kaldi/align/viterbi.h,
// LoglikeSource): a block of 16 frames at a time, the pdfs of the tokens
// within the cutoff, each cell once and with the bits the whole matrix would
// hold, so results are those of scoring everything first. The whole batch is
// one range of tasks, the longest utterances first (the sub-batch size does not
// apply: only running tasks hold score matrices). With a GPU every frame of a sub-batch is scored against all
// of each utterance's pdfs first, then searched; with several sub-batches one
// scoring thread scores sub-batch k + 1 while the search of sub-batch k runs,
// handing each scored sub-batch over through a rendezvous (score matrices of at
// most two sub-batches exist at once).
//
// One utterance that cannot be aligned never stops the batch: a feature matrix
// whose dimension differs from the model's or that holds a NaN or infinite value,
// a NaN or +infinity among the frame log-likelihoods the search reads (all of
// them with a GPU), or a search that finds no
// path gives an absent result, a WARN
// "utterance failed to align" {utterance, reason} (target
// "lumra_train::pipeline::align"; the search logs its own reasons) and still one
// tick. Results come back in input order whatever the thread count, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "align/defaults.h"
#include "align/progress.h"
#include "base/matrix.h"
#include "kaldi/align/options.h"
#include "kaldi/align/result.h"
#include "kaldi/device/gpu.h"
#include "kaldi/gmm/am.h"
#include "kaldi/hmm/graph.h"
#include "kaldi/hmm/transition.h"

namespace lumra::align {

inline constexpr const char* kAlignLogTarget = "lumra_train::pipeline::align";

// The graphs of a batch and, per graph, its pdf list (TrainingGraph::pdfs), in
// utterance order; the two lists have equal length.
struct GraphBatch {
  std::vector<kaldi::TrainingGraph> graphs;
  std::vector<std::vector<std::uint32_t>> pdfs;
};

// A contiguous range [start, end) of a GraphBatch, or the whole of one.
struct GraphBatchView {
  std::span<const kaldi::TrainingGraph> graphs;
  std::span<const std::vector<std::uint32_t>> pdfs;

  GraphBatchView(const GraphBatch& b) : graphs(b.graphs), pdfs(b.pdfs) {}  // NOLINT: implicit by design
  GraphBatchView(std::span<const kaldi::TrainingGraph> g, std::span<const std::vector<std::uint32_t>> p)
      : graphs(g), pdfs(p) {}
  // Utterances [start, end) of a batch; a range outside it is a fatal index error.
  static GraphBatchView range(const GraphBatch& b, std::size_t start, std::size_t end);
};

struct BatchAlignment {
  // One entry per utterance in input order; absent when it failed to align.
  std::vector<std::optional<kaldi::AlignResult>> results;
  std::size_t failed = 0;  // the number of absent results
  // Why each absent result failed: (input index, reason), in input order.
  std::vector<std::pair<std::size_t, std::string>> failures;
};

// Which model aligns a batch and how: the models and the silence pdfs are
// borrowed for the calls the record is used in.
struct Aligner {
  const kaldi::TransitionModel& transition_model;
  const kaldi::AmDiagGmm& am;
  kaldi::SharedGpuContext device{};  // null: the CPU worker pool
  kaldi::AlignOptions options{};
  std::uint64_t batch_utts = kDefaultBatchUtts;  // the sub-batch size (with a GPU)
  // The silence pdfs (TransitionModel::pdfs_for_phones of the silence phones)
  // and the factor on their likelihoods: their mixture weights are multiplied
  // by it on a private copy of the model, so every frame log-likelihood of a
  // boosted pdf grows by ln(boost_silence). With a boost of exactly 1 or no
  // silence pdfs the model is used as it is, without a copy.
  std::span<const std::uint32_t> silence_pdfs{};
  float boost_silence = 1.0f;
};

// Throws base::Error "boost_silence must be positive and finite" for a boost of
// 0, below 0, infinite or NaN: the weights it multiplies must stay a model.
void check_boost_silence(float boost_silence);

// Aligns a batch with `aligner`. `features` has one matrix per graph
// (borrowed); `pass` is ticked once per utterance, failures included. Logs
// DEBUG "align_batch phases" {score_ms, viterbi_ms}, the summed scoring and
// search times, for every call (on the CPU score_ms sums the scoring inside
// the tasks over all workers, and viterbi_ms is the wall time of the tasks,
// scoring included). The caller's model is never changed.
//
// Errors: check_boost_silence's, before anything else happens. Fatal errors:
// "graph count must match feature count (left: {}, right: {})"; "one pdf list
// per graph (left: {}, right: {})"; a silence pdf beyond the model; the broken
// invariants of scoring and search (a pdf beyond the model, a transition id
// beyond the transition model); "failed to spawn thread". A fatal error of the
// scoring thread is raised again on the calling thread.
BatchAlignment align_batch(const Aligner& aligner, GraphBatchView graphs, std::span<const base::MatrixF> features,
                           const PassGuard& pass);

namespace detail {

enum class Schedule { Sequential, Overlapped };

// align_batch with the schedule forced (the public entry chooses it from the
// device) and no silence boost; lets the overlapped schedule run on the CPU in
// tests, where it scores whole matrices first as with a GPU.
BatchAlignment align_batch_with(Schedule schedule, const Aligner& aligner, GraphBatchView graphs,
                                std::span<const base::MatrixF> features, const PassGuard& pass);

}  // namespace detail

}  // namespace lumra::align
