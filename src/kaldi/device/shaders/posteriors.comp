#version 450
#extension GL_GOOGLE_include_directive : require
// Accumulation, kernel 1: one invocation per frame. The posteriors of the
// Gaussians of the frame's pdf, scaled by the frame weight, and the frame's
// log-likelihood. A Gaussian's log-likelihood is computed in the CPU's order,
// gconst + sum_d (m_d x_d + (n_d x_d) x_d) with n = -0.5 inv_var, without fused
// operations, so both paths start from the same values.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "accum_bindings.glsl"

void main() {
  uint frame = gl_GlobalInvocationID.x;
  if (frame >= par.frames) return;
  uint pdf = frame_pdf[frame];
  uint lo = seg_start[pdf];
  uint hi = seg_end[pdf];
  uint base = post_off[frame];
  uint xo = frame * par.xpad;
  uint dim = par.dim;

  float mx = NEG_INF;
  for (uint g = lo; g < hi; ++g) {
    uint r = g * par.pwidth;
    precise float s = 0.0;
    for (uint d = 0u; d < dim; ++d) {
      float x = feats[xo + d];
      precise float term = packed_rows[r + 1u + d] * x + (packed_rows[r + 1u + dim + d] * x) * x;
      s = s + term;
    }
    precise float a = packed_rows[r] + s;
    post[base + g - lo] = a;
    if (a > mx) mx = a;  // a NaN never replaces the maximum
  }
  if (hi <= lo) {
    loglike[frame] = NEG_INF;
    return;
  }
  precise float sum = 0.0;
  for (uint c = 0u; c < hi - lo; ++c) {
    float e = exp(post[base + c] - mx);
    post[base + c] = e;
    sum = sum + e;
  }
  loglike[frame] = mx + log(sum);
  float scale = frame_weight[frame] / sum;
  for (uint c = 0u; c < hi - lo; ++c) post[base + c] = post[base + c] * scale;
}
