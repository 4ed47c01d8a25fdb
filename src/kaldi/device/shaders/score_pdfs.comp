#version 450
// Frame scoring: the log-likelihood of every frame of one job under each selected
// pdf, log sum_g exp(dot([1, x, x*x], packed row g)). One dispatch per job; the
// job's record is bound through a dynamic uniform offset.
//
// Workgroup (wx, wy) covers frames 32 wx .. 32 wx + 31 and selected pdfs
// 16 wy .. 16 wy + 15. Its 32 feature rows are loaded once into workgroup memory;
// thread (lx, ly) scores frames lx, lx + 8, lx + 16, lx + 24 of the tile (frames
// interleaved so that neighbouring threads read neighbouring tile rows, which
// avoids bank conflicts) against the Gaussians of pdf 16 wy + ly, four Gaussian
// rows per pass over the tile. The log-sum-exp is one running pass that rescales
// the sum whenever a larger score arrives.

layout(local_size_x = 8, local_size_y = 16, local_size_z = 1) in;

layout(std140, binding = 0) uniform Job {
  uint frames;
  uint width4;    // packed row stride in vec4, at most MAX_WIDTH4
  uint nsel;
  uint sel_off;   // first pdf id of the job in sel
  uint feat_off;  // first feature row of the job in feats, in vec4
  uint out_off;   // first score of the job in scores
  uint pad0;
  uint pad1;
} job;

layout(std430, binding = 1) readonly buffer Feats { vec4 feats[]; };
layout(std430, binding = 2) readonly buffer Packed { vec4 packed_rows[]; };
layout(std430, binding = 3) readonly buffer SegStart { uint seg_start[]; };
layout(std430, binding = 4) readonly buffer SegEnd { uint seg_end[]; };
layout(std430, binding = 5) readonly buffer Sel { uint sel[]; };
layout(std430, binding = 6) writeonly buffer Scores { float scores[]; };

const uint FRAMES_PER_WG = 32u;
const uint FRAME_THREADS = 8u;
const uint PDFS_PER_WG = 16u;
const uint THREADS = 128u;
const uint MAX_WIDTH4 = 24u;
const float NEG_INF = -3.4028235e38;

shared vec4 tile_a[FRAMES_PER_WG * MAX_WIDTH4];

void update(vec4 a, inout vec4 mx, inout vec4 sum) {
  bvec4 larger = greaterThan(a, mx);
  vec4 grown = sum * exp(mx - a) + 1.0;
  vec4 added = sum + exp(a - mx);
  sum = mix(added, grown, larger);
  mx = mix(mx, a, larger);
}

void main() {
  uint wx = gl_WorkGroupID.x;
  uint wy = gl_WorkGroupID.y;
  uint lx = gl_LocalInvocationID.x;
  uint ly = gl_LocalInvocationID.y;
  uint w4 = job.width4;
  uint frame0 = wx * FRAMES_PER_WG;

  for (uint idx = ly * FRAME_THREADS + lx; idx < FRAMES_PER_WG * w4; idx += THREADS) {
    uint f = idx / w4;
    uint kk = idx - f * w4;
    tile_a[idx] = frame0 + f < job.frames ? feats[job.feat_off + (frame0 + f) * w4 + kk] : vec4(0.0);
  }
  barrier();

  uint s = wy * PDFS_PER_WG + ly;
  if (frame0 + lx >= job.frames || s >= job.nsel) return;
  uint pdf = sel[job.sel_off + s];
  uint lo = seg_start[pdf];
  uint hi = seg_end[pdf];

  uint r0 = lx * w4, r1 = (lx + 8u) * w4, r2 = (lx + 16u) * w4, r3 = (lx + 24u) * w4;
  vec4 mx = vec4(NEG_INF);
  vec4 sum = vec4(0.0);
  uint g = lo;
  for (; g + 4u <= hi; g += 4u) {
    vec4 a0 = vec4(0.0), a1 = vec4(0.0), a2 = vec4(0.0), a3 = vec4(0.0);
    uint p0 = g * w4, p1 = p0 + w4, p2 = p1 + w4, p3 = p2 + w4;
    for (uint kk = 0u; kk < w4; ++kk) {
      vec4 t0 = tile_a[r0 + kk], t1 = tile_a[r1 + kk], t2 = tile_a[r2 + kk], t3 = tile_a[r3 + kk];
      vec4 q0 = packed_rows[p0 + kk], q1 = packed_rows[p1 + kk];
      vec4 q2 = packed_rows[p2 + kk], q3 = packed_rows[p3 + kk];
      a0 += vec4(dot(t0, q0), dot(t1, q0), dot(t2, q0), dot(t3, q0));
      a1 += vec4(dot(t0, q1), dot(t1, q1), dot(t2, q1), dot(t3, q1));
      a2 += vec4(dot(t0, q2), dot(t1, q2), dot(t2, q2), dot(t3, q2));
      a3 += vec4(dot(t0, q3), dot(t1, q3), dot(t2, q3), dot(t3, q3));
    }
    update(a0, mx, sum);
    update(a1, mx, sum);
    update(a2, mx, sum);
    update(a3, mx, sum);
  }
  for (; g < hi; ++g) {
    vec4 a = vec4(0.0);
    uint p = g * w4;
    for (uint kk = 0u; kk < w4; ++kk) {
      vec4 q = packed_rows[p + kk];
      a += vec4(dot(tile_a[r0 + kk], q), dot(tile_a[r1 + kk], q), dot(tile_a[r2 + kk], q), dot(tile_a[r3 + kk], q));
    }
    update(a, mx, sum);
  }
  vec4 result = hi > lo ? mx + log(sum) : vec4(NEG_INF);

  uint frame = frame0 + lx;
  uint base = job.out_off + s;
  scores[base + frame * job.nsel] = result.x;
  if (frame + 8u < job.frames) scores[base + (frame + 8u) * job.nsel] = result.y;
  if (frame + 16u < job.frames) scores[base + (frame + 16u) * job.nsel] = result.z;
  if (frame + 24u < job.frames) scores[base + (frame + 24u) * job.nsel] = result.w;
}
