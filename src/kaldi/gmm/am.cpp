/*
 * Owns the per-pdf mixtures, together with a version from a global counter and a lazily built
 * packed copy. Every constructor and assignment takes a new version, and every write path ends in
 * invalidate_cache, which also empties the cache slot. packed_model rebuilds through build_pack
 * whenever the slot's version differs from the model's. build_pack lays each Gaussian out as one
 * row and records where each pdf's rows begin.
 */
#include "kaldi/gmm/am.h"

#include <atomic>
#include <limits>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace lumra::kaldi {
namespace {

// Starting at 1 means an emptied slot, whose version is 0, can never match a model.
std::atomic<std::uint64_t> version_counter{1};

}  // namespace

// fetch_add returns the value held before the increment, so the first call yields 1.
std::uint64_t next_model_version() noexcept { return version_counter.fetch_add(1, std::memory_order_seq_cst); }

AmDiagGmm::AmDiagGmm() : version_(next_model_version()) {}

AmDiagGmm::AmDiagGmm(std::vector<DiagGmm> densities)
    : densities_(std::move(densities)), version_(next_model_version()) {}

AmDiagGmm AmDiagGmm::from_gmms(std::span<const DiagGmm> gmms) {
  return AmDiagGmm(std::vector<DiagGmm>(gmms.begin(), gmms.end()));
}

AmDiagGmm AmDiagGmm::init(const DiagGmm& gmm, std::size_t n) {
  if (n == 0) base::fatal("AmDiagGmm::init needs at least one pdf");
  return AmDiagGmm(std::vector<DiagGmm>(n, gmm));
}

// Only the mixtures are copied; the mutex cannot be copied, and the cache starts empty.
AmDiagGmm::AmDiagGmm(const AmDiagGmm& other) : densities_(other.densities_), version_(next_model_version()) {}

AmDiagGmm& AmDiagGmm::operator=(const AmDiagGmm& other) {
  if (this != &other) {
    densities_ = other.densities_;
    invalidate_cache();
  }
  return *this;
}

AmDiagGmm::AmDiagGmm(AmDiagGmm&& other) noexcept
    : densities_(std::move(other.densities_)), version_(next_model_version()) {
  // The source is cleared explicitly, because a moved-from vector is only left in a valid but
  // unspecified state.
  other.densities_.clear();
  other.invalidate_cache();
}

AmDiagGmm& AmDiagGmm::operator=(AmDiagGmm&& other) noexcept {
  if (this != &other) {
    densities_ = std::move(other.densities_);
    other.densities_.clear();
    other.invalidate_cache();
    invalidate_cache();
  }
  return *this;
}

void AmDiagGmm::add_pdf(DiagGmm gmm) {
  // An empty model skips the check, so its first pdf fixes the dimension. For example, adding a
  // 40-dimensional mixture to a model of 39-dimensional pdfs is fatal.
  if (!densities_.empty() && gmm.dim() != dim())
    base::fatal("AmDiagGmm::add_pdf: dimension mismatch (left: {}, right: {})", gmm.dim(), dim());
  densities_.push_back(std::move(gmm));
  invalidate_cache();
}

std::size_t AmDiagGmm::num_gauss() const {
  std::size_t n = 0;
  for (const auto& g : densities_) n += g.num_gauss();
  return n;
}

const DiagGmm& AmDiagGmm::get_pdf(std::size_t pdf) const { return base::at(densities_, pdf); }

DiagGmm& AmDiagGmm::get_pdf_mut(std::size_t pdf) {
  DiagGmm& g = base::at(densities_, pdf);
  invalidate_cache();
  return g;
}

float AmDiagGmm::log_likelihood(std::uint32_t pdf, std::span<const float> frame) const {
  return base::at(densities_, pdf).log_likelihood(frame);
}

void AmDiagGmm::compute_gconsts() {
  std::size_t bad = 0;
  try {
    // Each mixture returns its count of bad components; the counts are summed for a single
    // warning.
    for (auto& g : densities_) bad += g.compute_gconsts();
  } catch (...) {
    // The mixtures before the failing one already hold new constants: the old
    // version and its pack no longer describe the model.
    invalidate_cache();
    throw;
  }
  if (bad > 0) base::log::warn("lumra_kaldi::gmm::am", "found bad Gaussian components", {{"num_bad", bad}});
  invalidate_cache();
}

void AmDiagGmm::invalidate_cache() {
  version_ = next_model_version();
  std::shared_ptr<const PackedModel> old;
  {
    std::lock_guard lock(packed_mutex_);
    old = std::move(packed_.pack);
    // Resetting to Cached{} sets the slot's version to 0 and its pack to null.
    packed_ = Cached{};
  }
  // The old pack (if this was its last holder) is freed outside the lock.
}

std::shared_ptr<const PackedModel> AmDiagGmm::packed_model() const {
  std::lock_guard lock(packed_mutex_);
  // The lock is held through the build, so a second caller waits and reuses the pack instead of
  // building another.
  if (packed_.pack && packed_.version == version_) return packed_.pack;
  // Built under the lock so that concurrent first users share one pack. If the
  // build throws, the slot is left as it was.
  auto pack = std::make_shared<const PackedModel>(build_pack());
  packed_ = Cached{version_, pack};
  return pack;
}

PackedModel AmDiagGmm::build_pack() const {
  const std::size_t n_gauss = num_gauss(), d = dim();
  // Row layout: column 0 is the gconst, then d values of means_invvars, then d values of -0.5
  // inv_vars. For example, d = 39 gives a width of 79.
  const std::size_t width = 2 * d + 1;
  // Offsets are uint32, so the Gaussian count must fit in one, and n_gauss * width must not
  // overflow size_t.
  if (n_gauss > std::numeric_limits<std::uint32_t>::max() ||
      (n_gauss != 0 && width > std::numeric_limits<std::size_t>::max() / n_gauss))
    base::fatal("AmDiagGmm::packed_model: {} Gaussians of width {} do not fit in memory", n_gauss, width);
  PackedModel pack;
  pack.rows = base::MatrixF(n_gauss, width, 0.0f);
  pack.offsets.reserve(densities_.size() + 1);
  // Pdf p owns rows [offsets[p], offsets[p+1]). For example, pdfs with 2, 0 and 3 Gaussians give
  // offsets 0, 2, 2, 5.
  pack.offsets.push_back(0);
  std::size_t r = 0;
  for (const auto& g : densities_) {
    // Rows are copied through raw pointers, so each array must first be shown to have at least
    // num_gauss rows and d columns.
    if (g.num_gauss() > 0) {
      if (g.inv_vars.cols() < d) base::index_out_of_bounds(g.inv_vars.cols(), g.inv_vars.cols());
      if (g.means_invvars.cols() < d) base::index_out_of_bounds(g.means_invvars.cols(), g.means_invvars.cols());
      if (g.inv_vars.rows() < g.num_gauss()) base::index_out_of_bounds(g.inv_vars.rows(), g.inv_vars.rows());
      if (g.means_invvars.rows() < g.num_gauss())
        base::index_out_of_bounds(g.means_invvars.rows(), g.means_invvars.rows());
    }
    // r runs on across the pdfs, so it is the global Gaussian index of the row.
    for (std::size_t k = 0; k < g.num_gauss(); ++k, ++r) {
      float* row = pack.rows.row(r).data();
      row[0] = base::at(g.gconsts, k);
      const float* m = g.means_invvars.row(k).data();
      const float* v = g.inv_vars.row(k).data();
      for (std::size_t j = 0; j < d; ++j) {
        row[1 + j] = m[j];
        row[1 + d + j] = -0.5f * v[j];
      }
    }
    pack.offsets.push_back(static_cast<std::uint32_t>(r));
  }
  return pack;
}

}  // namespace lumra::kaldi
