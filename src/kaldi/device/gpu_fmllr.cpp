// fMLLR statistics of one speaker on the GPU: kernel fmllr_ab forms the
// single-frame statistics (count, a, b) of every frame group, kernel fmllr_gemm
// adds their products to each chunk's K and G, and the host adds the chunks in
// order. Everything after the single-precision Gaussian log-likelihoods is in
// double precision and follows the CPU's order step for step, so the statistics
// equal the CPU's: a speaker adapted on the GPU gets the CPU's transform, and a
// training run goes on as on the CPU.
//
// Frames of weight 0 never reach the GPU. Consecutive kept frames of one chunk
// with equal features form one group, as the CPU folds them as one frame. Groups
// are cut into sub-batches so that every binding stays within the device's
// limit; the running sums of each chunk are uploaded with a sub-batch and read
// back after it, so a chunk cut between sub-batches is summed as one. The
// statistics are built in a local accumulator, so a request that falls back to
// the CPU starts afresh.
#include <algorithm>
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

constexpr std::uint32_t kWorkgroup = 64;

std::uint64_t round4(std::uint64_t v) { return (v + 3) / 4 * 4; }

// A kept frame: its utterance and row.
struct Frame {
  std::uint32_t utt, row;
};

// A run of kept frames folded as one: frames [first, end) of the kept list.
struct Group {
  std::size_t first, end, chunk;
};

struct SubBatch {
  std::size_t first_group = 0, end_group = 0;
  std::size_t first_chunk = 0, end_chunk = 0;
};

struct Params {
  std::uint32_t w[8];
};

vk::Buffer uniform_with(const vk::Device& d, const Params& p) {
  vk::Buffer b(d, sizeof p, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, vk::MemoryUse::Upload);
  std::memcpy(b.mapped(), &p, sizeof p);
  return b;
}

template <class T>
vk::Buffer upload(const vk::Device& d, const std::vector<T>& v, VkBufferUsageFlags usage) {
  vk::Buffer b(d, std::max<std::size_t>(4, sizeof(T) * v.size()), usage, vk::MemoryUse::Upload);
  if (!v.empty()) std::memcpy(b.mapped(), v.data(), sizeof(T) * v.size());
  return b;
}

// What one speaker's statistics are built from.
struct Plan {
  std::span<const base::MatrixF* const> features;
  std::span<const std::vector<std::uint32_t>* const> pdfs;
  std::span<const std::vector<float>* const> weights;
  std::vector<Frame> frames;
  std::vector<Group> groups;
  std::size_t chunks = 0;
};

// Runs one sub-batch: `state` holds every chunk's running sums ((d + 1) layers
// of (d + 1)^2 doubles), `beta` every chunk's count.
void run_sub_batch(GpuContext& ctx, const FmllrPipelines& pipes, const ResidentModel& resident, const Plan& plan,
                   const SubBatch& sb, std::size_t dim, std::vector<double>& state, std::vector<double>& beta) {
  const auto t0 = Clock::now();
  const vk::Device& dev = *ctx.device;
  const std::size_t d = dim, d1 = dim + 1, xpad = round4(d), layer = d1 * d1, chunk_state = (d + 1) * layer;
  const std::size_t ab_width = 1 + 2 * d;
  const std::size_t groups = sb.end_group - sb.first_group, slots = sb.end_chunk - sb.first_chunk;
  const std::size_t first_frame = plan.groups[sb.first_group].first;
  const std::size_t frames = plan.groups[sb.end_group - 1].end - first_frame;

  std::vector<float> feats(frames * xpad, 0.0f), weight(frames);
  std::vector<std::uint32_t> pdf(frames), group_first(groups + 1);
  parallel_while_locked(frames, [&](std::size_t i) {
    const Frame& f = plan.frames[first_frame + i];
    const auto row = plan.features[f.utt]->row(f.row);
    std::copy_n(row.data(), d, feats.data() + i * xpad);
    pdf[i] = (*plan.pdfs[f.utt])[f.row];
    weight[i] = (*plan.weights[f.utt])[f.row];
  });
  std::vector<std::uint32_t> chunk_groups(2 * slots, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    const Group& grp = plan.groups[sb.first_group + g];
    group_first[g] = static_cast<std::uint32_t>(grp.first - first_frame);
    const std::size_t s = grp.chunk - sb.first_chunk;
    if (chunk_groups[2 * s + 1] == 0) chunk_groups[2 * s] = static_cast<std::uint32_t>(g);
    chunk_groups[2 * s + 1] = static_cast<std::uint32_t>(g + 1);
  }
  group_first[groups] = static_cast<std::uint32_t>(frames);
  const std::size_t state_first = sb.first_chunk * chunk_state, state_count = slots * chunk_state;

  const VkBufferUsageFlags in = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  const VkBufferUsageFlags outu = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  vk::Buffer feats_b = upload(dev, feats, in);
  vk::Buffer pdf_b = upload(dev, pdf, in);
  vk::Buffer weight_b = upload(dev, weight, in);
  vk::Buffer first_b = upload(dev, group_first, in);
  vk::Buffer chunks_b = upload(dev, chunk_groups, in);
  vk::Buffer state_b(dev, 8 * state_count, outu, vk::MemoryUse::Upload);
  std::memcpy(state_b.mapped(), state.data() + state_first, 8 * state_count);
  vk::Buffer ab(dev, 8 * groups * ab_width, outu, vk::MemoryUse::Device);
  vk::Buffer ab_par = uniform_with(dev, Params{{static_cast<std::uint32_t>(groups), static_cast<std::uint32_t>(d),
                                                static_cast<std::uint32_t>(xpad), resident.row_stride, 0, 0, 0, 0}});
  vk::Buffer gemm_par = uniform_with(dev, Params{{static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(d1),
                                                  static_cast<std::uint32_t>(xpad), 0, 0, 0, 0, 0}});
  const VkBuffer ab_buffers[] = {ab_par.handle(),
                                 feats_b.handle(),
                                 resident.packed_rows.handle(),
                                 resident.seg_start.handle(),
                                 resident.seg_end.handle(),
                                 pdf_b.handle(),
                                 weight_b.handle(),
                                 first_b.handle(),
                                 ab.handle()};
  const VkBuffer gemm_buffers[] = {gemm_par.handle(), feats_b.handle(),  first_b.handle(),
                                   ab.handle(),       chunks_b.handle(), state_b.handle()};
  vk::DescriptorSet ab_set(dev, pipes.ab_layout, ab_buffers);
  vk::DescriptorSet gemm_set(dev, pipes.gemm_layout, gemm_buffers);
  const std::size_t ab_bytes = 8 * groups * ab_width, state_bytes = 8 * state_count;
  vk::Buffer readback(dev, ab_bytes + state_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, vk::MemoryUse::Readback);

  vk::OneShot shot(dev);
  const auto& fn = shot.fn();
  const VkDescriptorSet ab_handle = ab_set.handle(), gemm_handle = gemm_set.handle();
  fn.vkCmdBindPipeline(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipes.ab.handle());
  fn.vkCmdBindDescriptorSets(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipes.ab_layout.pipeline_layout(), 0, 1,
                             &ab_handle, 0, nullptr);
  fn.vkCmdDispatch(shot.cmd(), static_cast<std::uint32_t>((groups + kWorkgroup - 1) / kWorkgroup), 1, 1);
  // fmllr_gemm reads the statistics that fmllr_ab wrote.
  shot.compute_to_compute();
  fn.vkCmdBindPipeline(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipes.gemm.handle());
  fn.vkCmdBindDescriptorSets(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipes.gemm_layout.pipeline_layout(), 0, 1,
                             &gemm_handle, 0, nullptr);
  fn.vkCmdDispatch(shot.cmd(), static_cast<std::uint32_t>((layer + kWorkgroup - 1) / kWorkgroup),
                   static_cast<std::uint32_t>(d + 1), static_cast<std::uint32_t>(slots));
  shot.compute_to_transfer();
  const VkBufferCopy ab_region{0, 0, ab_bytes}, state_region{0, ab_bytes, state_bytes};
  fn.vkCmdCopyBuffer(shot.cmd(), ab.handle(), readback.handle(), 1, &ab_region);
  fn.vkCmdCopyBuffer(shot.cmd(), state_b.handle(), readback.handle(), 1, &state_region);
  shot.transfer_to_host();
  shot.submit_and_wait();
  readback.invalidate();

  const auto* r = reinterpret_cast<const double*>(readback.mapped());
  for (std::size_t g = 0; g < groups; ++g) {
    const double count = r[g * ab_width];
    // A frame whose posteriors could not be formed (every log-likelihood -inf,
    // or NaN features) stops the request, as on the CPU.
    if (std::isnan(count))
      base::fatal("DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");
    if (count != 0.0) beta[plan.groups[sb.first_group + g].chunk] += count;
  }
  std::memcpy(state.data() + state_first, r + groups * ab_width, state_bytes);
  base::log::debug(kFmllrGpuLogTarget, "fmllr gpu batch",
                   {{"frames", frames},
                    {"groups", groups},
                    {"batch_us", std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()}});
}

}  // namespace

FmllrPipelines::FmllrPipelines(const vk::Device& device)
    : ab_layout(device, std::array{vk::Binding::Uniform, vk::Binding::Storage, vk::Binding::Storage,
                                   vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage,
                                   vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage}),
      gemm_layout(device, std::array{vk::Binding::Uniform, vk::Binding::Storage, vk::Binding::Storage,
                                     vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage}),
      ab(device, ab_layout, kSpirv_fmllr_ab, "fmllr_ab"),
      gemm(device, gemm_layout, kSpirv_fmllr_gemm, "fmllr_gemm") {}

std::optional<std::vector<FmllrAccs>> accumulate_speaker_fmllr_chunks_on_gpu(
    GpuContext& ctx, const AmDiagGmm& model, std::span<const base::MatrixF* const> features,
    std::span<const std::vector<std::uint32_t>* const> pdfs, std::span<const std::vector<float>* const> weights,
    std::span<const std::size_t> chunks, std::size_t dim) {
  FmllrAccs accs(dim);
  const std::size_t d = model.dim();
  if (accs.dim() != d) base::fatal("fMLLR accs dim does not match the model");
  base::check_eq(pdfs.size(), features.size(), "one pdf list per utterance");
  base::check_eq(weights.size(), features.size(), "one weight list per utterance");
  if (!chunks.empty()) base::check_eq(chunks.size(), features.size(), "one chunk per utterance");
  for (std::size_t u = 1; u < chunks.size(); ++u)
    if (chunks[u] < chunks[u - 1]) base::fatal("fMLLR chunks must ascend");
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
  if (features.empty()) return std::vector<FmllrAccs>{};
  // Without double precision on the device (logged at selection), or after a
  // lost device: the CPU.
  if (ctx.lost.load() || !ctx.float64) return std::nullopt;

  // Kept frames and their groups: a frame joins the group before it when both
  // are in one chunk and its features equal the group's first frame's.
  Plan plan{features, pdfs, weights, {}, {}, 0};
  for (std::size_t u = 0; u < features.size(); ++u) {
    const std::size_t chunk = chunks.empty() ? 0 : chunks[u];
    plan.chunks = chunk + 1;
    const std::size_t n = std::min({features[u]->rows(), pdfs[u]->size(), weights[u]->size()});
    for (std::size_t j = 0; j < n; ++j) {
      if ((*weights[u])[j] == 0.0f) continue;
      const auto x = features[u]->row(j);
      bool joins = false;
      if (!plan.groups.empty() && plan.groups.back().chunk == chunk) {
        const Frame& f = plan.frames[plan.groups.back().first];
        const auto y = features[f.utt]->row(f.row);
        joins = std::equal(x.begin(), x.end(), y.begin());
      }
      if (joins)
        ++plan.groups.back().end;
      else
        plan.groups.push_back(Group{plan.frames.size(), plan.frames.size() + 1, chunk});
      plan.frames.push_back(Frame{static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(j)});
    }
  }

  // Sub-batches of whole groups: features, group statistics and chunk sums each
  // within one binding, dispatches within the workgroup limit.
  const std::uint64_t limit = ctx.max_binding_bytes,
                      max_groups = std::uint64_t{kWorkgroup} * ctx.max_workgroups_per_dim;
  const std::uint64_t feat_bytes = 4 * round4(d), ab_bytes = 8 * (1 + 2 * d);
  const std::uint64_t chunk_bytes = 8 * (d + 1) * (d + 1) * (d + 1);
  std::vector<SubBatch> subs;
  std::uint64_t sub_frames = 0;
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    const Group& grp = plan.groups[g];
    const std::uint64_t n = grp.end - grp.first;
    if (feat_bytes * n > limit || 4 * (n + 1) > limit || ab_bytes > limit || chunk_bytes > limit ||
        ctx.max_workgroups_per_dim == 0) {
      base::log::warn(kFmllrGpuLogTarget, "fMLLR statistics exceed the GPU's limits; accumulating on the CPU",
                      {{"dim", d}});
      return std::nullopt;
    }
    SubBatch* sb = subs.empty() ? nullptr : &subs.back();
    const std::uint64_t groups = sb ? sb->end_group - sb->first_group : 0;
    const std::uint64_t slots = sb ? grp.chunk + 1 - sb->first_chunk : 0;
    if (!sb || feat_bytes * (sub_frames + n) > limit || 4 * (sub_frames + n) > limit || 8 * (groups + 1) > limit ||
        ab_bytes * (groups + 1) > limit || groups + 1 > max_groups || chunk_bytes * slots > limit ||
        slots > ctx.max_workgroups_per_dim) {
      sb = &subs.emplace_back(SubBatch{g, g, grp.chunk, grp.chunk});
      sub_frames = 0;
    }
    ++sb->end_group;
    sb->end_chunk = grp.chunk + 1;
    sub_frames += n;
  }

  return run_on_gpu(ctx, "fMLLR statistics", [&] {
    std::vector<FmllrAccs> out(plan.chunks, FmllrAccs(dim));
    const auto& pipes = ctx.fmllr_pipelines.get([&] { return std::make_unique<FmllrPipelines>(*ctx.device); });
    if (subs.empty()) return out;
    std::vector<double> state(plan.chunks * (d + 1) * (d + 1) * (d + 1), 0.0), beta(plan.chunks, 0.0);
    {
      auto pack = model.packed_model();
      std::lock_guard resident_lock(ctx.resident_mutex);
      const ResidentModel& resident = refresh_resident(ctx, model, *pack);
      for (const SubBatch& sb : subs) run_sub_batch(ctx, pipes, resident, plan, sb, d, state, beta);
    }
    // Each chunk's statistics on their own; G is symmetric and only its upper
    // triangle was summed.
    const std::size_t d1 = d + 1, layer = d1 * d1;
    std::vector<double> kk(d * d1), gg(d * layer);
    for (std::size_t c = 0; c < plan.chunks; ++c) {
      const double* s = state.data() + c * (d + 1) * layer;
      for (std::size_t l = 0; l < d; ++l)
        for (std::size_t r = 0; r < d1; ++r)
          for (std::size_t col = r; col < d1; ++col)
            gg[l * layer + r * d1 + col] = gg[l * layer + col * d1 + r] = s[l * layer + r * d1 + col];
      std::copy(s + d * layer, s + d * layer + d * d1, kk.begin());
      out[c].add_batch(kk, gg, beta[c]);
    }
    return out;
  });
}

std::optional<FmllrAccs> accumulate_speaker_fmllr_on_gpu(GpuContext& ctx, const AmDiagGmm& model,
                                                         std::span<const base::MatrixF* const> features,
                                                         std::span<const std::vector<std::uint32_t>* const> pdfs,
                                                         std::span<const std::vector<float>* const> weights,
                                                         std::span<const std::size_t> chunks, std::size_t dim) {
  auto parts = accumulate_speaker_fmllr_chunks_on_gpu(ctx, model, features, pdfs, weights, chunks, dim);
  if (!parts) return std::nullopt;
  // The chunks added in order, as the CPU adds its chunk statistics.
  FmllrAccs sum(dim);
  for (const FmllrAccs& part : *parts) sum.add(part);
  return sum;
}

}  // namespace lumra::kaldi
