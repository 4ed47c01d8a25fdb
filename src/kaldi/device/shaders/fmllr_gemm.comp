#version 450
// fMLLR statistics, kernel 2: the batch products K = sum_t a_t xplus_t^T and
// G_l = sum_t b_t[l] xplus_t xplus_t^T (xplus = [x; 1]) over one chunk of frames
// per z layer group: workgroup z = chunk (d + 1) + layer, layer d being K and
// layer l < d the block G_l, of which only the upper triangle (r <= c) is
// computed. Each workgroup computes one 8 x 8 tile, staging 64 frames at a time
// in workgroup memory; sums are compensated (Kahan), so a chunk's single-
// precision sum does not lose precision with its frame count.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(std140, binding = 0) uniform Params {
  uint frames;
  uint dim;
  uint dim1;
  uint xw;  // xplus row stride in floats
  uint chunk_frames;
  uint p1;
  uint p2;
  uint p3;
} par;

layout(std430, binding = 1) readonly buffer XPlus { float xplus[]; };
layout(std430, binding = 2) readonly buffer AIn { float a_in[]; };
layout(std430, binding = 3) readonly buffer BIn { float b_in[]; };
layout(std430, binding = 4) writeonly buffer KOut { float k_out[]; };
layout(std430, binding = 5) writeonly buffer GOut { float g_out[]; };

const uint TILE = 8u;
const uint TILE_T = 64u;
const uint THREADS = 64u;

shared float sh_r[TILE_T * TILE];
shared float sh_c[TILE_T * TILE];
shared float sh_w[TILE_T];

void main() {
  uint d = par.dim;
  uint d1 = par.dim1;
  uint xw = par.xw;
  uint chunk = gl_WorkGroupID.z / (d + 1u);
  uint layer = gl_WorkGroupID.z - chunk * (d + 1u);
  bool k_layer = layer == d;
  uint wx = gl_WorkGroupID.x;
  uint wy = gl_WorkGroupID.y;
  // Tiles strictly below the diagonal of a G block: the same for the whole
  // workgroup, before any barrier.
  if (!k_layer && wx > wy) return;
  uint lx = gl_LocalInvocationID.x;
  uint ly = gl_LocalInvocationID.y;
  uint tid = ly * TILE + lx;
  uint t_begin = chunk * par.chunk_frames;
  uint t_end = min(par.frames, t_begin + par.chunk_frames);
  uint r = wx * TILE + lx;
  uint c = wy * TILE + ly;
  bool live = r < (k_layer ? d : d1) && c < d1 && (k_layer || r <= c);
  uint col = k_layer ? 0u : layer;

  precise float acc = 0.0;
  precise float comp = 0.0;
  for (uint t0 = t_begin; t0 < t_end; t0 += TILE_T) {
    uint n = min(TILE_T, t_end - t0);
    for (uint s = tid; s < n * TILE; s += THREADS) {
      uint tt = s / TILE;
      uint k = s - tt * TILE;
      uint t = t0 + tt;
      uint rr = wx * TILE + k;
      uint cc = wy * TILE + k;
      if (k_layer)
        sh_r[s] = rr < d ? a_in[t * d + rr] : 0.0;
      else
        sh_r[s] = rr < d1 ? xplus[t * xw + rr] : 0.0;
      sh_c[s] = cc < d1 ? xplus[t * xw + cc] : 0.0;
    }
    if (!k_layer)
      for (uint t = tid; t < n; t += THREADS) sh_w[t] = b_in[(t0 + t) * d + col];
    barrier();
    if (live) {
      for (uint tt = 0u; tt < n; ++tt) {
        precise float v = k_layer ? sh_r[tt * TILE + lx] * sh_c[tt * TILE + ly]
                                  : (sh_w[tt] * sh_r[tt * TILE + lx]) * sh_c[tt * TILE + ly];
        precise float y = v - comp;
        precise float s2 = acc + y;
        comp = (s2 - acc) - y;
        acc = s2;
      }
    }
    barrier();
  }
  if (live) {
    if (k_layer)
      k_out[(chunk * d + r) * d1 + c] = acc;
    else
      g_out[((chunk * d + layer) * d1 + r) * d1 + c] = acc;
  }
}
