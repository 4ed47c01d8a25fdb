// The acoustic model: one diagonal GMM per pdf (the list index is the pdf id),
// a version number, and a cache of the packed scoring form.
//
// Versions come from one process-wide atomic counter that starts at 1: every
// construction, copy (also a move's target and source) and change of a model
// takes a fresh one, so no two models, nor two states of one model, share a
// version within a process, and 0 is never a version. Holders of derived data (a
// GPU copy of the pack) compare versions to know when to rebuild.
//
// Every change of a mixture goes through invalidate_cache (directly, or through
// get_pdf_mut, add_pdf, compute_gconsts), which renews the version and drops the
// cached pack. packed_model builds the pack at most once per version, under a
// mutex, and shares it by reference; packs handed out earlier stay valid and
// unchanged.
//
// Threads: the read operations (get_pdf, log_likelihood, num_pdfs, dim,
// num_gauss, packed_model) may run concurrently on one model; changes need
// exclusive access. A pdf id beyond the model is a fatal index error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kaldi/gmm/diag.h"
#include "kaldi/gmm/packed.h"

namespace lumra::kaldi {

// A fresh model version (one sequentially consistent fetch-and-add on the
// process-wide counter; the first is 1).
std::uint64_t next_model_version() noexcept;

class AmDiagGmm {
 public:
  // An empty model (no pdfs).
  AmDiagGmm();
  // A model owning `densities` (as the model-file reader builds it). Mixture
  // dimensions are not checked here.
  explicit AmDiagGmm(std::vector<DiagGmm> densities);
  // A model holding copies of `gmms`, in order.
  static AmDiagGmm from_gmms(std::span<const DiagGmm> gmms);
  // `n` copies of `gmm`; fatal "AmDiagGmm::init needs at least one pdf" for n = 0.
  static AmDiagGmm init(const DiagGmm& gmm, std::size_t n);

  // Copies take a fresh version and start with an empty cache; a moved-from model
  // is left empty with a fresh version.
  AmDiagGmm(const AmDiagGmm& other);
  AmDiagGmm& operator=(const AmDiagGmm& other);
  AmDiagGmm(AmDiagGmm&& other) noexcept;
  AmDiagGmm& operator=(AmDiagGmm&& other) noexcept;
  ~AmDiagGmm() = default;
  AmDiagGmm clone() const { return *this; }

  // Appends a mixture as the last pdf. Fatal "AmDiagGmm::add_pdf: dimension
  // mismatch" when the model has pdfs of another dimension.
  void add_pdf(DiagGmm gmm);

  std::size_t num_pdfs() const { return densities_.size(); }
  // The dimension of pdf 0's mixture; 0 for an empty model.
  std::size_t dim() const { return densities_.empty() ? 0 : densities_[0].dim(); }
  // The total number of Gaussians.
  std::size_t num_gauss() const;
  const std::vector<DiagGmm>& densities() const { return densities_; }
  const DiagGmm& get_pdf(std::size_t pdf) const;
  // Write access; the version is renewed and the cache dropped first. Changes made
  // through the reference after a later packed_model call are not seen by it.
  DiagGmm& get_pdf_mut(std::size_t pdf);
  std::uint64_t version() const { return version_; }

  // The frame's total log-likelihood under one pdf (DiagGmm::log_likelihood);
  // meant for occasional frames, not bulk scoring.
  float log_likelihood(std::uint32_t pdf, std::span<const float> frame) const;

  // Recomputes every mixture's constants, logs WARN "found bad Gaussian
  // components" (num_bad) when some are minus infinity, and renews the version.
  void compute_gconsts();

  // Renews the version and drops the cached pack.
  void invalidate_cache();

  // The pack of the current version, built on first use after a change.
  std::shared_ptr<const PackedModel> packed_model() const;

  // Compares the mixtures only (versions differ between any two models).
  bool operator==(const AmDiagGmm& o) const { return densities_ == o.densities_; }

 private:
  struct Cached {
    std::uint64_t version = 0;
    std::shared_ptr<const PackedModel> pack;
  };
  PackedModel build_pack() const;

  std::vector<DiagGmm> densities_;
  std::uint64_t version_;
  mutable std::mutex packed_mutex_;
  mutable Cached packed_;  // guarded by packed_mutex_; empty when pack is null
};

}  // namespace lumra::kaldi
