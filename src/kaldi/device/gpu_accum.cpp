// GMM statistics accumulation on the GPU: the kernels posteriors (one
// invocation per frame) and reduce (one workgroup per active Gaussian and
// 64-dimension slice) against the resident packed model.
//
// The statistics equal the CPU path's bit for bit (short of a rare last-bit
// difference of exp or log that rounding to float almost always hides): the
// posteriors are formed with the CPU's arithmetic, and the sums are taken in
// double precision in the CPU's order, each utterance from zero in frame order
// and the utterances added in batch order. Mixing up shares Gaussians out by
// occupancy, so sums a last bit off would make a GPU run part from a CPU run.
// Devices without double-precision arithmetic accumulate on the CPU.
//
// The batch's frames are cut into sub-batches, by frame and not by utterance, so
// that every binding (features, posteriors, per-Gaussian sums) stays within the
// device's binding limit and the posteriors dispatch within its workgroup limit.
// For each sub-batch the host counting-sorts the frames by pdf, so that each
// Gaussian's frames form one contiguous range in batch order, uploads the
// Gaussians' running sums, runs both kernels in one submission and reads the
// sums and frame log-likelihoods back in one mapping. Each Gaussian's sums of
// its last utterance stay open across sub-batches, so an utterance cut between
// two of them is summed as one. The sums are kept aside and added to the
// caller's accumulator only when the whole batch has succeeded.
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "kaldi/device/accum.h"
#include "kaldi/device/gpu_context.h"
#include "kaldi/gmm/accum.h"
#include "spirv/posteriors.h"
#include "spirv/reduce.h"

namespace lumra::kaldi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWorkgroup = 64;
constexpr std::uint32_t kMaxGroupsX = 65535;

enum Slot : std::size_t {
  kFeats = 1,
  kFramePdf = 5,
  kFrameWeight = 6,
  kPostOff = 7,
  kPost = 8,
  kLogLike = 9,
  kBucket = 10,
  kGInfo = 11,
  kFrameUtt = 12,
  kState = 13,
  kSlots = 14
};

// The utterance of a Gaussian that has no open sums.
constexpr std::uint32_t kNoUtterance = 0xffffffffu;

struct Params {
  std::uint32_t frames, xpad, dim, num_active, out_width, pwidth, p1, p2;
};

struct Piece {
  std::size_t utt, first, frames;
};

struct SubBatch {
  std::vector<Piece> pieces;
  std::size_t frames = 0;
};

// The running sums of one pdf's Gaussians: per Gaussian the sums of its
// finished utterances, then those of its open one (out_width doubles each,
// [occ, sx, sx2]), and the open utterance.
struct PdfSums {
  std::vector<double> sums;
  std::vector<std::uint32_t> open_utt;
};

// Sums kept aside until the batch has succeeded, with the frame totals in the
// same utterance-by-utterance order.
struct Pending {
  std::vector<std::optional<PdfSums>> pdfs;
  double total_frames = 0.0, total_log_like = 0.0;
  double open_frames = 0.0, open_log_like = 0.0;
  std::uint32_t open_utt = kNoUtterance;
};

std::int64_t micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

std::uint64_t round_up(std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; }

// The slot's buffer, replaced by one of 1.5 times the need (rounded to 256
// bytes) when it is missing or too small.
vk::Buffer& ensure_slot(const vk::Device& device, AccumScratch& s, std::size_t index, std::uint64_t bytes,
                        VkBufferUsageFlags usage, vk::MemoryUse use) {
  if (s.slots.size() <= index) s.slots.resize(index + 1);
  vk::Buffer& b = s.slots[index];
  const std::uint64_t need = std::max<std::uint64_t>(bytes, 4);
  if (!b || b.size() < need) {
    b = vk::Buffer();  // release the old one first
    b = vk::Buffer(device, round_up(std::max(need, 3 * (need / 2)), 256), usage, use);
  }
  return b;
}

template <class T>
void write_slot(vk::Buffer& b, const std::vector<T>& v) {
  if (!v.empty()) std::memcpy(b.mapped(), v.data(), v.size() * sizeof(T));
}

void run_sub_batch(GpuContext& ctx, AccumPipelines& pipes, const ResidentModel& resident, const PackedModel& pack,
                   const SubBatch& sb, std::span<const base::MatrixF> features,
                   std::span<const std::vector<std::uint32_t>> frame_pdfs, std::size_t dim, Pending& pending) {
  const auto t_plan = Clock::now();
  const std::size_t frames = sb.frames;
  const std::size_t num_pdfs = resident.num_pdfs;
  const std::uint32_t xpad = static_cast<std::uint32_t>(round_up(dim, 4));
  const std::uint32_t out_width = static_cast<std::uint32_t>(1 + 2 * dim);
  const auto& offsets = pack.offsets;

  // Plan: frame pdfs, counting sort by pdf, posterior offsets, active Gaussians.
  std::vector<std::uint32_t> frame_pdf(frames), frame_utt(frames), post_off(frames), bucket(frames);
  std::vector<std::size_t> first_frame(sb.pieces.size());
  std::vector<std::uint32_t> counts(num_pdfs + 1, 0);
  {
    std::size_t i = 0;
    for (std::size_t k = 0; k < sb.pieces.size(); ++k) {
      const Piece& p = sb.pieces[k];
      first_frame[k] = i;
      for (std::size_t t = 0; t < p.frames; ++t, ++i) {
        const std::uint32_t pdf = frame_pdfs[p.utt][p.first + t];
        frame_pdf[i] = pdf;
        frame_utt[i] = static_cast<std::uint32_t>(p.utt);
        ++counts[pdf];
      }
    }
  }
  std::vector<std::uint32_t> bucket_start(num_pdfs + 1, 0);
  for (std::size_t p = 0; p < num_pdfs; ++p) bucket_start[p + 1] = bucket_start[p] + counts[p];
  std::vector<std::uint32_t> cursor(bucket_start.begin(), bucket_start.end() - 1);
  std::uint64_t posts = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint32_t p = frame_pdf[i];
    bucket[cursor[p]++] = static_cast<std::uint32_t>(i);
    post_off[i] = static_cast<std::uint32_t>(posts);
    posts += offsets[p + 1] - offsets[p];
  }
  // Active Gaussians with their running sums.
  const std::size_t ow = 1 + 2 * dim;
  std::vector<std::uint32_t> g_info, g_pdf;
  std::vector<double> state;
  for (std::size_t p = 0; p < num_pdfs; ++p) {
    if (counts[p] == 0) continue;
    const std::uint32_t gauss = offsets[p + 1] - offsets[p];
    auto& slot = pending.pdfs[p];
    if (!slot) slot.emplace(PdfSums{std::vector<double>(gauss * 2 * ow, 0.0), std::vector(gauss, kNoUtterance)});
    state.insert(state.end(), slot->sums.begin(), slot->sums.end());
    for (std::uint32_t c = 0; c < gauss; ++c) {
      g_info.insert(g_info.end(), {bucket_start[p], bucket_start[p + 1], c, slot->open_utt[c]});
      g_pdf.push_back(static_cast<std::uint32_t>(p));
    }
  }
  const std::uint32_t num_active = static_cast<std::uint32_t>(g_pdf.size());
  base::log::debug(kAccumLogTarget, "accum plan", {{"plan_us", micros(Clock::now() - t_plan)}});

  const auto t_run = Clock::now();
  const Params par{static_cast<std::uint32_t>(frames),
                   xpad,
                   static_cast<std::uint32_t>(dim),
                   num_active,
                   out_width,
                   resident.row_stride,
                   0,
                   0};
  const vk::Device& d = *ctx.device;
  std::vector<float> loglikes(frames);
  {
    std::lock_guard scratch_lock(pipes.scratch_mutex);
    AccumScratch& s = pipes.scratch;
    if (!s.params) s.params = vk::Buffer(d, sizeof(Params), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, vk::MemoryUse::Upload);
    std::memcpy(s.params.mapped(), &par, sizeof par);
    const VkBufferUsageFlags in = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    const VkBufferUsageFlags outu = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    auto& feats = ensure_slot(d, s, kFeats, 4ull * frames * xpad, in, vk::MemoryUse::Upload);
    auto* fx = reinterpret_cast<float*>(feats.mapped());
    parallel_while_locked(sb.pieces.size(), [&](std::size_t k) {
      const Piece& p = sb.pieces[k];
      const base::MatrixF& x = features[p.utt];
      for (std::size_t t = 0; t < p.frames; ++t) {
        float* row = fx + (first_frame[k] + t) * xpad;
        std::memcpy(row, x.row(p.first + t).data(), 4 * dim);
        std::memset(row + dim, 0, 4 * (xpad - dim));
      }
    });
    write_slot(ensure_slot(d, s, kFramePdf, 4ull * frames, in, vk::MemoryUse::Upload), frame_pdf);
    write_slot(ensure_slot(d, s, kFrameWeight, 4ull * frames, in, vk::MemoryUse::Upload),
               std::vector<float>(frames, 1.0f));
    write_slot(ensure_slot(d, s, kPostOff, 4ull * frames, in, vk::MemoryUse::Upload), post_off);
    write_slot(ensure_slot(d, s, kBucket, 4ull * frames, in, vk::MemoryUse::Upload), bucket);
    write_slot(ensure_slot(d, s, kGInfo, 16ull * num_active, in, vk::MemoryUse::Upload), g_info);
    write_slot(ensure_slot(d, s, kFrameUtt, 4ull * frames, in, vk::MemoryUse::Upload), frame_utt);
    const std::uint64_t o_bytes = std::max<std::uint64_t>(8, 8ull * state.size());
    write_slot(ensure_slot(d, s, kState, o_bytes, outu, vk::MemoryUse::Upload), state);
    ensure_slot(d, s, kPost, 4 * posts, outu, vk::MemoryUse::Device);
    const std::uint64_t l_bytes = std::max<std::uint64_t>(4, 4ull * frames);
    ensure_slot(d, s, kLogLike, l_bytes, outu, vk::MemoryUse::Device);
    const std::uint64_t need = o_bytes + l_bytes;
    if (!s.readback || s.readback.size() < need) {
      s.readback = vk::Buffer();
      s.readback =
          vk::Buffer(d, round_up(need * 3 / 2, 256), VK_BUFFER_USAGE_TRANSFER_DST_BIT, vk::MemoryUse::Readback);
    }
    const auto t_encode = Clock::now();

    std::vector<VkBuffer> buffers(kSlots);
    for (std::size_t i = 0; i < kSlots; ++i)
      buffers[i] = i < s.slots.size() && s.slots[i] ? s.slots[i].handle() : nullptr;
    buffers[0] = s.params.handle();
    buffers[2] = resident.packed_rows.handle();
    buffers[3] = resident.seg_start.handle();
    buffers[4] = resident.seg_end.handle();
    vk::DescriptorSet set(d, pipes.layout, buffers);
    vk::OneShot shot(d);
    const auto& fn = shot.fn();
    const VkDescriptorSet handle = set.handle();
    fn.vkCmdBindDescriptorSets(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipes.layout.pipeline_layout(), 0, 1,
                               &handle, 0, nullptr);
    fn.vkCmdBindPipeline(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipes.posteriors.handle());
    fn.vkCmdDispatch(shot.cmd(),
                     std::max<std::uint32_t>(1, static_cast<std::uint32_t>((frames + kWorkgroup - 1) / kWorkgroup)), 1,
                     1);
    // reduce reads the posteriors that posteriors wrote.
    shot.compute_to_compute();
    fn.vkCmdBindPipeline(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipes.reduce.handle());
    const std::uint32_t n = std::max<std::uint32_t>(1, num_active);
    fn.vkCmdDispatch(shot.cmd(), std::min(n, kMaxGroupsX),
                     std::max<std::uint32_t>(1, static_cast<std::uint32_t>((dim + kWorkgroup - 1) / kWorkgroup)),
                     (n + kMaxGroupsX - 1) / kMaxGroupsX);
    shot.compute_to_transfer();
    const VkBufferCopy out_region{0, 0, o_bytes}, ll_region{0, o_bytes, l_bytes};
    fn.vkCmdCopyBuffer(shot.cmd(), s.slots[kState].handle(), s.readback.handle(), 1, &out_region);
    fn.vkCmdCopyBuffer(shot.cmd(), s.slots[kLogLike].handle(), s.readback.handle(), 1, &ll_region);
    shot.transfer_to_host();
    const auto t_submit = Clock::now();
    shot.submit_and_wait();
    s.readback.invalidate();
    const auto t_mapped = Clock::now();
    base::log::debug(kAccumLogTarget, "accum run breakdown",
                     {{"upload_us", micros(t_encode - t_run)},
                      {"encode_us", micros(t_submit - t_encode)},
                      {"wait_us", micros(t_mapped - t_submit)}});
    if (!state.empty()) std::memcpy(state.data(), s.readback.mapped(), 8 * state.size());
    std::memcpy(loglikes.data(), s.readback.mapped() + o_bytes, 4 * frames);
  }
  base::log::debug(kAccumLogTarget, "accum gpu run",
                   {{"run_us", micros(Clock::now() - t_run)}, {"frames", frames}, {"active", num_active}});

  // A frame whose log-likelihood is not finite stops the request, as on the CPU.
  for (const float ll : loglikes)
    if (!std::isfinite(ll))
      base::fatal("DiagGmm::component_posteriors: invalid answer (overflow or invalid variances/features?)");
  // Each Gaussian's sums go back to its pdf; its open utterance is now that of
  // the last of its frames here.
  for (std::uint32_t l = 0; l < num_active; ++l) {
    const std::uint32_t p = g_pdf[l], c = g_info[4 * l + 2];
    PdfSums& sums = *pending.pdfs[p];
    std::copy_n(state.begin() + static_cast<std::ptrdiff_t>(l * 2 * ow), 2 * ow,
                sums.sums.begin() + static_cast<std::ptrdiff_t>(c * 2 * ow));
    sums.open_utt[c] = frame_utt[bucket[g_info[4 * l + 1] - 1]];
  }
  for (std::size_t i = 0; i < frames; ++i) {
    if (frame_utt[i] != pending.open_utt) {
      pending.total_frames += pending.open_frames;
      pending.total_log_like += pending.open_log_like;
      pending.open_frames = pending.open_log_like = 0.0;
      pending.open_utt = frame_utt[i];
    }
    pending.open_frames += 1.0;
    pending.open_log_like += static_cast<double>(loglikes[i]);
  }
}

// Closes the open utterances and turns each pdf's sums into statistics.
AccumDiagGmm finish_pdf(PdfSums& sums, std::size_t dim, GmmFlags flags) {
  const std::size_t ow = 1 + 2 * dim, gauss = sums.open_utt.size();
  AccumDiagGmm acc(gauss, dim, flags);
  for (std::size_t c = 0; c < gauss; ++c) {
    double* total = sums.sums.data() + c * 2 * ow;
    const double* open = total + ow;
    for (std::size_t k = 0; k < ow; ++k) total[k] += open[k];
    acc.occupancy[c] = total[0];
    if (flags & kGmmMeans)
      for (std::size_t k = 0; k < dim; ++k) acc.mean_accumulator(c, k) = total[1 + k];
    if (flags & kGmmVariances)
      for (std::size_t k = 0; k < dim; ++k) acc.variance_accumulator(c, k) = total[1 + dim + k];
  }
  return acc;
}

}  // namespace

AccumPipelines::AccumPipelines(const vk::Device& device)
    : layout(device, std::array{vk::Binding::Uniform, vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage,
                                vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage,
                                vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage, vk::Binding::Storage,
                                vk::Binding::Storage, vk::Binding::Storage}),
      posteriors(device, layout, kSpirv_posteriors, "posteriors"),
      reduce(device, layout, kSpirv_reduce, "reduce") {}

bool accumulate_on_gpu(GpuContext& ctx, std::span<const base::MatrixF> features,
                       std::span<const std::vector<std::uint32_t>> frame_pdfs, const AmDiagGmm& model,
                       AccumAmDiagGmm& acc) {
  // Without double precision on the device (logged at selection), or after a
  // lost device: the CPU.
  if (ctx.lost.load() || !ctx.float64) return false;
  const GmmFlags flags = detail::check_accumulation(features, frame_pdfs, model, acc);
  const auto pack = model.packed_model();
  const std::size_t dim = model.dim(), num_pdfs = model.num_pdfs();
  const std::uint64_t limit = ctx.max_binding_bytes;
  const std::uint64_t feat_bytes = 4 * round_up(dim, 4);
  const std::uint64_t out_bytes = 16 * (1 + 2 * dim);  // finished and open sums
  const std::uint64_t max_frames = std::uint64_t{kWorkgroup} * ctx.max_workgroups_per_dim;

  // Sub-batches by frame: features, posteriors and per-Gaussian sums each within
  // one binding, the posteriors dispatch within the workgroup limit.
  std::vector<SubBatch> subs;
  std::vector<std::size_t> seen(num_pdfs, 0);  // sub-batch number + 1 that last met the pdf
  std::uint64_t posts = 0, active = 0;
  for (std::size_t u = 0; u < features.size(); ++u) {
    const std::size_t n = std::min(features[u].rows(), frame_pdfs[u].size());
    for (std::size_t t = 0; t < n; ++t) {
      const std::uint32_t p = frame_pdfs[u][t];
      const std::uint64_t g = pack->offsets[p + 1] - pack->offsets[p];
      if (feat_bytes > limit || 4 * g > limit || g * out_bytes > limit) {
        base::log::warn(kAccumLogTarget, "a frame exceeds the GPU's binding limit; accumulating on the CPU",
                        {{"pdf", p}, {"gaussians", g}});
        return false;
      }
      SubBatch* sb = subs.empty() ? nullptr : &subs.back();
      const bool new_pdf = !sb || seen[p] != subs.size();
      if (!sb || sb->frames + 1 > max_frames || feat_bytes * (sb->frames + 1) > limit || 4 * (posts + g) > limit ||
          (new_pdf && (active + g) * out_bytes > limit)) {
        sb = &subs.emplace_back();
        posts = active = 0;
      }
      if (seen[p] != subs.size()) {
        seen[p] = subs.size();
        active += g;
      }
      posts += g;
      if (!sb->pieces.empty() && sb->pieces.back().utt == u && sb->pieces.back().first + sb->pieces.back().frames == t)
        ++sb->pieces.back().frames;
      else
        sb->pieces.push_back(Piece{u, t, 1});
      ++sb->frames;
    }
  }

  auto pending = run_on_gpu(ctx, "GMM statistics accumulation", [&] {
    // Built on the context's first accumulation, released with the context.
    auto& pipes = ctx.accum_pipelines.get([&] { return std::make_unique<AccumPipelines>(*ctx.device); });
    Pending out;
    out.pdfs.resize(num_pdfs);
    std::lock_guard resident_lock(ctx.resident_mutex);
    const ResidentModel& resident = refresh_resident(ctx, model, *pack);
    for (const SubBatch& sb : subs) run_sub_batch(ctx, pipes, resident, *pack, sb, features, frame_pdfs, dim, out);
    return out;
  });
  if (!pending) return false;
  base::parallel_for_each_index(num_pdfs, [&](std::size_t p) {
    if (pending->pdfs[p]) acc.accums[p].add(finish_pdf(*pending->pdfs[p], dim, flags));
  });
  acc.total_frames += pending->total_frames + pending->open_frames;
  acc.total_log_like += pending->total_log_like + pending->open_log_like;
  return true;
}

}  // namespace lumra::kaldi
