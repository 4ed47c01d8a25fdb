// Frame scoring on the GPU: the kernel score_pdfs against the resident packed
// model. Utterances are cut into pieces by frame range so that no piece exceeds
// one dispatch (32 frames per workgroup) or one binding, then gathered into
// groups whose staged features, pdf ids and scores each fit one binding; every
// group is one submission and one readback through the context's scratch
// buffers, with one dispatch per piece selected by a dynamic uniform offset.
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "kaldi/device/gpu_context.h"
#include "kaldi/gmm/am.h"

namespace lumra::kaldi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFramesPerWorkgroup = 32;
constexpr std::uint32_t kPdfsPerWorkgroup = 16;

// The uniform record of one dispatch (std140: eight 32-bit words).
struct Job {
  std::uint32_t frames, width4, nsel, sel_off, feat_off, out_off, pad0, pad1;
};
static_assert(sizeof(Job) == 32);

// Frames [first, first + frames) of utterance `utt`.
struct Piece {
  std::size_t utt, first, frames;
};

struct Group {
  std::vector<Piece> pieces;
  std::uint64_t feat_floats = 0, sel_ids = 0, scores = 0;
};

std::int64_t micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// Makes sure every scratch buffer holds its need; all five are created anew
// (never smaller than before) when one is too small.
ScoreScratch& ensure_scratch(GpuContext& ctx, std::uint64_t feats, std::uint64_t sel, std::uint64_t jobs,
                             std::uint64_t scores) {
  auto& s = ctx.score_scratch;
  if (s && s->feats.size() >= feats && s->sel.size() >= sel && s->jobs.size() >= jobs && s->scores.size() >= scores)
    return *s;
  auto grow = [&](const vk::Buffer* old, std::uint64_t need) { return old ? std::max(old->size(), need) : need; };
  const bool had = s.has_value();
  const auto& d = *ctx.device;
  ScoreScratch fresh;
  fresh.feats =
      vk::Buffer(d, grow(had ? &s->feats : nullptr, feats), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::MemoryUse::Upload);
  fresh.sel =
      vk::Buffer(d, grow(had ? &s->sel : nullptr, sel), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::MemoryUse::Upload);
  fresh.jobs =
      vk::Buffer(d, grow(had ? &s->jobs : nullptr, jobs), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, vk::MemoryUse::Upload);
  const std::uint64_t score_bytes = grow(had ? &s->scores : nullptr, scores);
  fresh.scores = vk::Buffer(d, score_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                            vk::MemoryUse::Device);
  fresh.readback = vk::Buffer(d, score_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, vk::MemoryUse::Readback);
  s.reset();  // the old buffers go before the new ones are kept
  s = std::move(fresh);
  return *s;
}

// Scores one group; writes each piece's scores into its utterance's matrix.
void run_group(GpuContext& ctx, const ResidentModel& model, const Group& group,
               std::span<const base::MatrixView<const float>> features,
               std::span<const std::vector<std::uint32_t>> pdf_lists, std::vector<base::MatrixF>& out) {
  const auto t_start = Clock::now();
  const std::uint32_t stride = model.row_stride;
  const std::size_t n = group.pieces.size();
  const std::uint64_t job_bytes = n * ctx.job_stride;
  ScoreScratch& s = ensure_scratch(ctx, std::max<std::uint64_t>(4, 4 * group.feat_floats),
                                   std::max<std::uint64_t>(4, 4 * group.sel_ids), std::max<std::uint64_t>(4, job_bytes),
                                   std::max<std::uint64_t>(4, 4 * group.scores));

  // Stage straight into the mapped scratch: job records, pdf ids and the padded
  // packed rows [1, x, x * x, 0 ...] of every piece.
  std::vector<Job> jobs(n);
  std::uint64_t feat = 0, sel = 0, scores = 0;
  std::memset(s.jobs.mapped(), 0, job_bytes);
  for (std::size_t i = 0; i < n; ++i) {
    const Piece& p = group.pieces[i];
    const auto& list = pdf_lists[p.utt];
    jobs[i] = Job{static_cast<std::uint32_t>(p.frames),
                  stride / 4,
                  static_cast<std::uint32_t>(list.size()),
                  static_cast<std::uint32_t>(sel),
                  static_cast<std::uint32_t>(feat / 4),
                  static_cast<std::uint32_t>(scores),
                  0,
                  0};
    std::memcpy(s.jobs.mapped() + i * ctx.job_stride, &jobs[i], sizeof(Job));
    std::memcpy(s.sel.mapped() + 4 * sel, list.data(), 4 * list.size());
    feat += p.frames * stride;
    sel += list.size();
    scores += p.frames * list.size();
  }
  auto* feats = reinterpret_cast<float*>(s.feats.mapped());
  parallel_while_locked(n, [&](std::size_t i) {
    const Piece& p = group.pieces[i];
    const auto& x = features[p.utt];
    const std::size_t dim = x.cols();
    float* row = feats + std::size_t{jobs[i].feat_off} * 4;
    for (std::size_t t = 0; t < p.frames; ++t, row += stride) {
      std::memset(row, 0, 4 * stride);
      row[0] = 1.0f;
      for (std::size_t d = 0; d < dim; ++d) {
        const float v = x(p.first + t, d);
        row[1 + d] = v;
        row[1 + dim + d] = v * v;
      }
    }
  });
  const auto t_staged = Clock::now();

  const VkBuffer buffers[] = {s.jobs.handle(),          s.feats.handle(),       model.packed_rows.handle(),
                              model.seg_start.handle(), model.seg_end.handle(), s.sel.handle(),
                              s.scores.handle()};
  vk::DescriptorSet set(*ctx.device, *ctx.score_layout, buffers, sizeof(Job));
  vk::OneShot shot(*ctx.device);
  const auto& fn = shot.fn();
  fn.vkCmdBindPipeline(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, ctx.score_pipeline->handle());
  const VkDescriptorSet handle = set.handle();
  // Consecutive dispatches that write "scores" are ordered by a barrier, as a
  // WebGPU compute pass orders them, although their ranges are disjoint.
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) shot.compute_to_compute();
    const auto offset = static_cast<std::uint32_t>(i * ctx.job_stride);
    fn.vkCmdBindDescriptorSets(shot.cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, ctx.score_layout->pipeline_layout(), 0, 1,
                               &handle, 1, &offset);
    fn.vkCmdDispatch(shot.cmd(), (jobs[i].frames + kFramesPerWorkgroup - 1) / kFramesPerWorkgroup,
                     (jobs[i].nsel + kPdfsPerWorkgroup - 1) / kPdfsPerWorkgroup, 1);
  }
  shot.compute_to_transfer();
  const VkBufferCopy region{0, 0, std::max<std::uint64_t>(4, 4 * scores)};
  fn.vkCmdCopyBuffer(shot.cmd(), s.scores.handle(), s.readback.handle(), 1, &region);
  shot.transfer_to_host();
  const auto t_encoded = Clock::now();
  shot.submit_and_wait();
  s.readback.invalidate();
  const auto t_mapped = Clock::now();

  const auto* result = reinterpret_cast<const float*>(s.readback.mapped());
  std::uint64_t frames = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Piece& p = group.pieces[i];
    const std::size_t k = jobs[i].nsel;
    base::MatrixF& m = out[p.utt];
    const float* src = result + jobs[i].out_off;
    std::memcpy(m.data() + p.first * k, src, 4 * p.frames * k);
    frames += p.frames;
  }
  if (base::log::enabled(base::log::Level::Debug, kGpuLogTarget)) {
    const auto t_end = Clock::now();
    base::log::debug(kGpuLogTarget, "gpu score group",
                     {{"jobs", n},
                      {"frames", frames},
                      {"stage_us", micros(t_staged - t_start)},
                      {"upload_encode_us", micros(t_encoded - t_staged)},
                      {"gpu_wait_us", micros(t_mapped - t_encoded)},
                      {"readback_us", micros(t_end - t_mapped)}});
  }
}

}  // namespace

std::optional<std::vector<base::MatrixF>> score_on_gpu(GpuContext& ctx,
                                                       std::span<const base::MatrixView<const float>> features,
                                                       std::span<const std::vector<std::uint32_t>> pdf_lists,
                                                       const AmDiagGmm& model) {
  if (ctx.lost.load()) return std::nullopt;
  const std::size_t width = 2 * model.dim() + 1;
  if (width > kMaxPackedWidth) {
    if (!ctx.warned_wide.exchange(true))
      base::log::warn(kGpuLogTarget, "model too wide for the GPU scoring kernel; scoring on the CPU",
                      {{"dim", model.dim()}, {"width", width}, {"max_width", kMaxPackedWidth}});
    return std::nullopt;
  }
  // Piece sizes: a piece is one dispatch of at most max_workgroups_per_dim
  // workgroups along the frames, and its rows and scores each fit one binding.
  const std::uint64_t limit = ctx.max_binding_bytes;
  const std::uint64_t row_bytes = 4 * ((width + 3) / 4 * 4);
  std::vector<Piece> pieces;
  for (std::size_t u = 0; u < features.size(); ++u) {
    const std::size_t frames = features[u].rows(), k = pdf_lists[u].size();
    if (frames == 0 || k == 0) continue;
    if (4 * k > limit || row_bytes > limit ||
        (k + kPdfsPerWorkgroup - 1) / kPdfsPerWorkgroup > ctx.max_workgroups_per_dim) {
      base::log::warn(kGpuLogTarget, "a frame of the job exceeds the GPU's limits; scoring on the CPU",
                      {{"utterance", u}, {"pdfs", k}});
      return std::nullopt;
    }
    const std::uint64_t cap =
        std::min({std::uint64_t{kFramesPerWorkgroup} * ctx.max_workgroups_per_dim, limit / row_bytes, limit / (4 * k)});
    for (std::size_t first = 0; first < frames; first += cap)
      pieces.push_back(Piece{u, first, std::min<std::size_t>(cap, frames - first)});
  }
  // Groups: consecutive pieces while every staged buffer fits one binding.
  std::vector<Group> groups;
  const std::uint64_t max_jobs = std::max<std::uint64_t>(1, limit / ctx.job_stride);
  for (const Piece& p : pieces) {
    const std::uint64_t f = p.frames * row_bytes / 4, k = pdf_lists[p.utt].size(), v = p.frames * k;
    Group* g = groups.empty() ? nullptr : &groups.back();
    if (!g || 4 * (g->feat_floats + f) > limit || 4 * (g->sel_ids + k) > limit || 4 * (g->scores + v) > limit ||
        g->pieces.size() + 1 > max_jobs)
      g = &groups.emplace_back();
    g->pieces.push_back(p);
    g->feat_floats += f;
    g->sel_ids += k;
    g->scores += v;
  }

  auto pack = model.packed_model();
  return run_on_gpu(ctx, "frame scoring", [&] {
    std::lock_guard resident_lock(ctx.resident_mutex);
    const ResidentModel& resident = refresh_resident(ctx, model, *pack);
    // Ids the kernel would read beyond the resident segment tables never get there.
    for (const auto& list : pdf_lists)
      for (const std::uint32_t p : list)
        if (p >= resident.num_pdfs) base::fatal("pdf id {} out of range (model has {} pdfs)", p, resident.num_pdfs);
    std::vector<base::MatrixF> out;
    out.reserve(features.size());
    for (std::size_t u = 0; u < features.size(); ++u) out.emplace_back(features[u].rows(), pdf_lists[u].size());
    std::lock_guard scratch_lock(ctx.score_scratch_mutex);
    for (const Group& g : groups) run_group(ctx, resident, g, features, pdf_lists, out);
    return out;
  });
}

}  // namespace lumra::kaldi
