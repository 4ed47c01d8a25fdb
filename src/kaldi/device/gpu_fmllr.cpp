// fMLLR statistics of one speaker on the GPU: kernel fmllr_ab forms every
// frame's single-frame statistics (a, b, count) from the posteriors of its pdf,
// kernel fmllr_gemm the products K and G over `chunks` frame chunks, whose
// partial copies the host adds in double precision.
//
// Frames of weight 0 never reach the GPU. Sub-batches hold at most 262,144
// frames, fewer when a buffer would exceed the device's binding limit; the
// chunk count (64) shrinks when the partial copies of G would not fit one
// binding or the dispatch's z dimension. The statistics are built in a local
// accumulator, so a request that falls back to the CPU starts afresh.
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "kaldi/device/gpu_context.h"
#include "kaldi/transform/fmllr.h"
#include "spirv/fmllr_ab.h"
#include "spirv/fmllr_gemm.h"

namespace lumra::kaldi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxSubBatchFrames = 262144;
constexpr std::uint64_t kChunks = 64;
constexpr std::uint32_t kCachedFromFrames = 4096;

// One utterance's kept frames (weight not 0).
struct BatchRows {
  std::vector<float> rows;   // [frames, width]: 1, x, x * x, zeros
  std::vector<float> xplus;  // [frames, xw]: x, 1, zeros
  std::vector<std::uint32_t> pdf;
  std::vector<float> weight;
  std::size_t frames = 0;
};

struct Piece {
  const BatchRows* rows;
  std::size_t first, frames;
};

std::uint64_t round4(std::uint64_t v) { return (v + 3) / 4 * 4; }

BatchRows build_rows(const base::MatrixF& x, const std::vector<std::uint32_t>& pdfs, const std::vector<float>& weights,
                     std::size_t width, std::size_t xw, std::size_t dim) {
  BatchRows b;
  const std::size_t n = std::min({x.rows(), pdfs.size(), weights.size()});
  std::size_t kept = 0;
  for (std::size_t j = 0; j < n; ++j) kept += weights[j] != 0.0f;
  b.rows.assign(kept * width, 0.0f);
  b.xplus.assign(kept * xw, 0.0f);
  b.pdf.reserve(kept);
  b.weight.reserve(kept);
  for (std::size_t j = 0; j < n; ++j) {
    if (weights[j] == 0.0f) continue;
    float* r = b.rows.data() + b.frames * width;
    float* xp = b.xplus.data() + b.frames * xw;
    r[0] = 1.0f;
    for (std::size_t d = 0; d < dim; ++d) {
      const float v = x(j, d);
      r[1 + d] = v;
      r[1 + dim + d] = v * v;
      xp[d] = v;
    }
    xp[dim] = 1.0f;
    b.pdf.push_back(pdfs[j]);
    b.weight.push_back(weights[j]);
    ++b.frames;
  }
  return b;
}

struct Params {
  std::uint32_t w[8];
};

vk::Buffer uniform_with(const vk::Device& d, const Params& p) {
  vk::Buffer b(d, sizeof p, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, vk::MemoryUse::Upload);
  std::memcpy(b.mapped(), &p, sizeof p);
  return b;
}

void run_sub_batch(GpuContext& ctx, const FmllrPipelines& pipes, const ResidentModel& resident,
                   std::span<const Piece> pieces, std::size_t dim, std::size_t chunks, std::int64_t build_us,
                   FmllrAccs& accs) {
  const auto t0 = Clock::now();
  const vk::Device& dev = *ctx.device;
  const std::size_t d = dim, d1 = dim + 1, xw = round4(d1), width = resident.row_stride;
  std::size_t frames = 0;
  for (const Piece& p : pieces) frames += p.frames;
  const VkBufferUsageFlags in = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  const VkBufferUsageFlags outu = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  vk::Buffer feats(dev, 4 * frames * width, in, vk::MemoryUse::Upload);
  vk::Buffer xplus(dev, 4 * frames * xw, in, vk::MemoryUse::Upload);
  vk::Buffer pdf(dev, 4 * frames, in, vk::MemoryUse::Upload);
  vk::Buffer weight(dev, 4 * frames, in, vk::MemoryUse::Upload);
  vk::Buffer a(dev, 4 * frames * d, in, vk::MemoryUse::Device);
  vk::Buffer b(dev, 4 * frames * d, in, vk::MemoryUse::Device);
  vk::Buffer cnt(dev, 4 * frames, outu, vk::MemoryUse::Device);
  const std::size_t k_floats = chunks * d * d1, g_floats = chunks * d * d1 * d1;
  vk::Buffer k(dev, 4 * k_floats, outu, vk::MemoryUse::Device);
  vk::Buffer g(dev, 4 * g_floats, outu, vk::MemoryUse::Device);
  const std::uint32_t chunk_frames =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, (frames + chunks - 1) / chunks));
  vk::Buffer ab_par =
      uniform_with(dev, Params{{static_cast<std::uint32_t>(frames), static_cast<std::uint32_t>(d),
                                static_cast<std::uint32_t>(d1), static_cast<std::uint32_t>(width / 4), 0, 0, 0, 0}});
  vk::Buffer gemm_par = uniform_with(
      dev, Params{{static_cast<std::uint32_t>(frames), static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(d1),
                   static_cast<std::uint32_t>(xw), chunk_frames, 0, 0, 0}});
  const VkBuffer ab_buffers[] = {ab_par.handle(),
                                 feats.handle(),
                                 resident.packed_rows.handle(),
                                 resident.seg_start.handle(),
                                 resident.seg_end.handle(),
                                 pdf.handle(),
                                 weight.handle(),
                                 a.handle(),
                                 b.handle(),
                                 cnt.handle()};
  const VkBuffer gemm_buffers[] = {gemm_par.handle(), xplus.handle(), a.handle(), b.handle(), k.handle(), g.handle()};
  vk::DescriptorSet ab_set(dev, pipes.ab_layout, ab_buffers);
  vk::DescriptorSet gemm_set(dev, pipes.gemm_layout, gemm_buffers);
  const std::size_t rb_floats = frames + k_floats + g_floats;
  vk::Buffer readback(dev, 4 * rb_floats, VK_BUFFER_USAGE_TRANSFER_DST_BIT, vk::MemoryUse::Readback);

  std::size_t offset = 0;
  for (const Piece& p : pieces) {
    std::memcpy(feats.mapped() + 4 * offset * width, p.rows->rows.data() + p.first * width, 4 * p.frames * width);
    std::memcpy(xplus.mapped() + 4 * offset * xw, p.rows->xplus.data() + p.first * xw, 4 * p.frames * xw);
    std::memcpy(pdf.mapped() + 4 * offset, p.rows->pdf.data() + p.first, 4 * p.frames);
    std::memcpy(weight.mapped() + 4 * offset, p.rows->weight.data() + p.first, 4 * p.frames);
    offset += p.frames;
  }

  vk::OneShot shot(dev);
  const auto& fn = shot.fn();
  const VkDescriptorSet ab_handle = ab_set.handle(), gemm_handle = gemm_set.handle();
  const vk::Pipeline& ab = frames >= kCachedFromFrames ? pipes.ab_cached : pipes.ab_uncached;
  fn.vkCmdBindPipeline(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, ab.handle());
  fn.vkCmdBindDescriptorSets(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipes.ab_layout.pipeline_layout(), 0, 1,
                             &ab_handle, 0, nullptr);
  fn.vkCmdDispatch(shot.cmd(), static_cast<std::uint32_t>(std::max<std::size_t>(1, (frames + 63) / 64)), 1, 1);
  // fmllr_gemm reads the a and b that fmllr_ab wrote.
  shot.compute_to_compute();
  fn.vkCmdBindPipeline(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipes.gemm.handle());
  fn.vkCmdBindDescriptorSets(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipes.gemm_layout.pipeline_layout(), 0, 1,
                             &gemm_handle, 0, nullptr);
  const auto tiles = static_cast<std::uint32_t>((d1 + 7) / 8);
  fn.vkCmdDispatch(shot.cmd(), tiles, tiles, static_cast<std::uint32_t>((d + 1) * chunks));
  shot.compute_to_transfer();
  const VkBufferCopy c_region{0, 0, 4 * frames}, k_region{0, 4 * frames, 4 * k_floats},
      g_region{0, 4 * (frames + k_floats), 4 * g_floats};
  fn.vkCmdCopyBuffer(shot.cmd(), cnt.handle(), readback.handle(), 1, &c_region);
  fn.vkCmdCopyBuffer(shot.cmd(), k.handle(), readback.handle(), 1, &k_region);
  fn.vkCmdCopyBuffer(shot.cmd(), g.handle(), readback.handle(), 1, &g_region);
  shot.transfer_to_host();
  shot.submit_and_wait();
  readback.invalidate();

  const auto* r = reinterpret_cast<const float*>(readback.mapped());
  double beta = 0.0;
  for (std::size_t t = 0; t < frames; ++t) {
    // A frame whose posteriors could not be formed (every log-likelihood -inf,
    // or NaN features) stops the request, as on the CPU.
    if (std::isnan(r[t]))
      base::fatal("DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");
    beta += r[t];
  }
  std::vector<double> kk(d * d1, 0.0), gg(d * d1 * d1, 0.0);
  const float* kc = r + frames;
  const float* gc = kc + k_floats;
  for (std::size_t c = 0; c < chunks; ++c) {
    for (std::size_t i = 0; i < kk.size(); ++i) kk[i] += kc[c * kk.size() + i];
    for (std::size_t i = 0; i < gg.size(); ++i) gg[i] += gc[c * gg.size() + i];
  }
  // The kernel computes r <= c only; mirror the rest.
  for (std::size_t l = 0; l < d; ++l)
    for (std::size_t row = 0; row < d1; ++row)
      for (std::size_t col = 0; col < row; ++col) gg[(l * d1 + row) * d1 + col] = gg[(l * d1 + col) * d1 + row];
  base::log::debug(kFmllrGpuLogTarget, "fmllr gpu batch",
                   {{"frames", frames},
                    {"build_us", build_us},
                    {"batch_us", std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()}});
  accs.add_batch(kk, gg, beta);
}

}  // namespace

FmllrPipelines::FmllrPipelines(const vk::Device& device)
    : ab_layout(device,
                std::array{vk::Binding::Uniform, vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage,
                           vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage,
                           vk::Binding::Storage, vk::Binding::Storage}),
      gemm_layout(device, std::array{vk::Binding::Uniform, vk::Binding::Storage, vk::Binding::Storage,
                                     vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage}),
      ab_uncached(device, ab_layout, kSpirv_fmllr_ab, "fmllr_ab", false),
      ab_cached(device, ab_layout, kSpirv_fmllr_ab, "fmllr_ab", true),
      gemm(device, gemm_layout, kSpirv_fmllr_gemm, "fmllr_gemm") {}

std::optional<FmllrAccs> accumulate_speaker_fmllr_on_gpu(GpuContext& ctx, const AmDiagGmm& model,
                                                         std::span<const base::MatrixF* const> features,
                                                         std::span<const std::vector<std::uint32_t>* const> pdfs,
                                                         std::span<const std::vector<float>* const> weights,
                                                         std::size_t dim) {
  FmllrAccs accs(dim);
  const std::size_t d = model.dim();
  if (accs.dim() != d) base::fatal("fMLLR accs dim does not match the model");
  base::check_eq(pdfs.size(), features.size(), "one pdf list per utterance");
  base::check_eq(weights.size(), features.size(), "one weight list per utterance");
  for (const base::MatrixF* f : features)
    if (f->cols() != d) base::fatal("feature dim {} does not match model dim {}", f->cols(), d);
  // Ids the kernels would read beyond the resident segment tables never get there.
  const std::size_t num_pdfs = model.num_pdfs();
  for (std::size_t u = 0; u < features.size(); ++u) {
    const std::size_t n = std::min({features[u]->rows(), pdfs[u]->size(), weights[u]->size()});
    for (std::size_t j = 0; j < n; ++j)
      if ((*weights[u])[j] != 0.0f && (*pdfs[u])[j] >= num_pdfs)
        base::fatal("pdf id {} out of range (model has {} pdfs)", (*pdfs[u])[j], num_pdfs);
  }
  if (features.empty()) return accs;
  if (ctx.lost.load()) return std::nullopt;

  const std::uint64_t limit = ctx.max_binding_bytes;
  const std::uint64_t d1 = d + 1, xw = round4(d1), width = round4(2 * d + 1);
  const std::uint64_t chunks = std::min({kChunks, limit / (4 * d * d1 * d1), ctx.max_workgroups_per_dim / (d + 1)});
  const std::uint64_t max_frames = std::min({kMaxSubBatchFrames, limit / (4 * width), limit / (4 * xw), limit / (4 * d),
                                             std::uint64_t{64} * ctx.max_workgroups_per_dim});
  if (chunks == 0 || max_frames == 0) {
    base::log::warn(kFmllrGpuLogTarget, "fMLLR statistics exceed the GPU's limits; accumulating on the CPU",
                    {{"dim", d}});
    return std::nullopt;
  }

  const auto t_build = Clock::now();
  std::vector<BatchRows> rows(features.size());
  base::parallel_for_each_index(
      features.size(), [&](std::size_t u) { rows[u] = build_rows(*features[u], *pdfs[u], *weights[u], width, xw, d); });
  const auto build_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t_build).count();
  // Sub-batches of pieces; an utterance may span several.
  std::vector<std::vector<Piece>> subs;
  std::uint64_t in_sub = 0;
  for (const BatchRows& r : rows) {
    for (std::size_t first = 0; first < r.frames;) {
      if (subs.empty() || in_sub == max_frames) {
        subs.emplace_back();
        in_sub = 0;
      }
      const std::size_t take = std::min<std::uint64_t>(r.frames - first, max_frames - in_sub);
      subs.back().push_back(Piece{&r, first, take});
      first += take;
      in_sub += take;
    }
  }

  return run_on_gpu(ctx, "fMLLR statistics", [&] {
    FmllrAccs out(dim);
    const auto& pipes = ctx.fmllr_pipelines.get([&] { return std::make_unique<FmllrPipelines>(*ctx.device); });
    if (subs.empty()) return out;
    auto pack = model.packed_model();
    std::lock_guard resident_lock(ctx.resident_mutex);
    const ResidentModel& resident = refresh_resident(ctx, model, *pack);
    for (const auto& sub : subs) run_sub_batch(ctx, pipes, resident, sub, d, chunks, build_us, out);
    return out;
  });
}

}  // namespace lumra::kaldi
