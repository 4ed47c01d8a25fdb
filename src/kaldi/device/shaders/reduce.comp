#version 450
#extension GL_GOOGLE_include_directive : require
// Accumulation, kernel 2: one workgroup per active Gaussian (x + 65535 z) and
// 64-dimension slice (y). Each invocation walks the Gaussian's frames (a
// contiguous range of the pdf-sorted bucket) and sums the occupancy (lane d = 0),
// p x_d and (p x_d) x_d with compensated (Kahan) sums, so the result does not
// lose precision with the number of frames. No barriers, no shared memory, no
// atomics: every output element is written by exactly one invocation.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "accum_bindings.glsl"

struct Kahan {
  float s;
  float c;
};

void add(inout Kahan k, float v) {
  precise float y = v - k.c;
  precise float t = k.s + y;
  precise float c = (t - k.s) - y;
  k.c = c;
  k.s = t;
}

void main() {
  uint a = gl_WorkGroupID.x + 65535u * gl_WorkGroupID.z;
  if (a >= par.num_active) return;
  uint d = 64u * gl_WorkGroupID.y + gl_LocalInvocationID.x;
  uint dim = par.dim;
  if (d >= dim && d != 0u) return;
  uint lo = g_start[a];
  uint hi = g_end[a];
  uint comp = g_comp[a];
  Kahan occ = Kahan(0.0, 0.0), sx = Kahan(0.0, 0.0), sx2 = Kahan(0.0, 0.0);
  bool has_dim = d < dim;
  for (uint i = lo; i < hi; ++i) {
    uint f = bucket[i];
    float p = post[post_off[f] + comp];
    add(occ, p);
    if (has_dim) {
      float x = feats[f * par.xpad + d];
      precise float px = p * x;
      precise float px2 = px * x;
      add(sx, px);
      add(sx2, px2);
    }
  }
  uint base = a * par.out_width;
  if (d == 0u) out_stats[base] = occ.s;
  if (has_dim) {
    out_stats[base + 1u + d] = sx.s;
    out_stats[base + 1u + dim + d] = sx2.s;
  }
}
