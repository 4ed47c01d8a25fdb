#version 450
#extension GL_GOOGLE_include_directive : require
// Accumulation, kernel 1: one invocation per frame. The posteriors of the
// Gaussians of the frame's pdf, scaled by the frame weight, and the frame's
// log-likelihood, with the CPU's arithmetic step for step, so that both paths
// give the same values:
// - a Gaussian's log-likelihood in float, gconst + sum_d (m_d x_d + (n_d x_d) x_d)
//   with n = -0.5 inv_var, in the CPU's order and without fused operations;
// - e_c = exp(l_c - max) in double, kept as a float; sum = sum_c e_c of the
//   unrounded values in double; posterior = float(float(e_c) / sum) times the
//   weight in float; log-likelihood = float(ln(sum) + max).

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "accum_bindings.glsl"
#include "float64.glsl"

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
  double dmx = double(mx);
  precise double sum = 0.0lf;
  for (uint c = 0u; c < hi - lo; ++c) {
    precise double e = exp_f64(double(post[base + c]) - dmx);
    post[base + c] = float(e);
    sum = sum + e;
  }
  precise double total = log_f64(sum) + dmx;
  loglike[frame] = float(total);
  float w = frame_weight[frame];
  for (uint c = 0u; c < hi - lo; ++c) {
    precise double q = double(post[base + c]) / sum;
    precise float p = float(q) * w;
    post[base + c] = p;
  }
}
