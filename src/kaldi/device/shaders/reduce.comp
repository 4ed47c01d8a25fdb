#version 450
#extension GL_GOOGLE_include_directive : require
// Accumulation, kernel 2: one workgroup per active Gaussian (x + 65535 z) and
// 64-dimension slice (y). Each invocation walks the Gaussian's frames (a
// contiguous range of the pdf-sorted bucket, in batch order) and sums the
// occupancy (lane d = 0), p x_d and (p x_d) x_d in double precision, in the
// CPU's order: each utterance's frames from zero in frame order, and each
// finished utterance's sums added to the total in utterance order. A posterior
// of exactly 0 leaves the first- and second-order sums alone, as on the CPU.
// The sums of the last utterance stay open, so that an utterance cut between
// two sub-batches goes on in the next one. No barriers, no shared memory, no
// atomics: every state element is read and written by exactly one invocation.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "accum_bindings.glsl"

void main() {
  uint a = gl_WorkGroupID.x + 65535u * gl_WorkGroupID.z;
  if (a >= par.num_active) return;
  uint d = 64u * gl_WorkGroupID.y + gl_LocalInvocationID.x;
  uint dim = par.dim;
  if (d >= dim && d != 0u) return;
  uvec4 g = g_info[a];
  uint lo = g.x;
  uint hi = g.y;
  uint comp = g.z;
  uint utt = g.w;
  bool has_dim = d < dim;
  uint ow = par.out_width;
  uint total = a * 2u * ow;
  uint open = total + ow;
  // Lanes without a dimension (dim 0) still own the occupancy.
  uint i1 = has_dim ? 1u + d : 0u;
  uint i2 = has_dim ? 1u + dim + d : 0u;
  precise double occ_t = state[total], occ_o = state[open];
  precise double sx_t = state[total + i1], sx_o = state[open + i1];
  precise double sx2_t = state[total + i2], sx2_o = state[open + i2];
  for (uint i = lo; i < hi; ++i) {
    uint f = bucket[i];
    uint u = frame_utt[f];
    if (u != utt) {
      occ_t = occ_t + occ_o;
      sx_t = sx_t + sx_o;
      sx2_t = sx2_t + sx2_o;
      occ_o = 0.0lf;
      sx_o = 0.0lf;
      sx2_o = 0.0lf;
      utt = u;
    }
    double p = double(post[post_off[f] + comp]);
    occ_o = occ_o + p;
    if (has_dim && p != 0.0lf) {
      double x = double(feats[f * par.xpad + d]);
      precise double px = p * x;
      sx_o = sx_o + px;
      sx2_o = sx2_o + px * x;
    }
  }
  if (d == 0u) {
    state[total] = occ_t;
    state[open] = occ_o;
  }
  if (has_dim) {
    state[total + i1] = sx_t;
    state[open + i1] = sx_o;
    state[total + i2] = sx2_t;
    state[open + i2] = sx2_o;
  }
}
