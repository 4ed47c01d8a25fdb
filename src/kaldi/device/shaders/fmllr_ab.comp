#version 450
#extension GL_GOOGLE_include_directive : require
// fMLLR statistics, kernel 1: one invocation per frame group (a run of
// consecutive kept frames of one chunk with equal features, which the CPU folds
// as one frame). For each of its frames, the posteriors of the Gaussians of the
// frame's pdf, formed with the CPU's arithmetic (as in the accumulation kernel
// posteriors) and scaled by the frame weight in float; then, in double precision
// and in the CPU's order, count += sum_g p_g, a += means_invvars_g p_g and
// b += inv_vars_g p_g over the Gaussians with p_g != 0. A frame whose
// log-likelihood is not finite makes the group's count NaN.
//
// Output per group, 1 + 2 dim doubles: [count, a_0 .. a_dim-1, b_0 .. b_dim-1].

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std140, binding = 0) uniform Params {
  uint groups;
  uint dim;
  uint xpad;    // feature row stride in floats
  uint pwidth;  // packed row stride in floats
  uint p0;
  uint p1;
  uint p2;
  uint p3;
} par;

layout(std430, binding = 1) readonly buffer Feats { float feats[]; };
layout(std430, binding = 2) readonly buffer Packed { float packed_rows[]; };
layout(std430, binding = 3) readonly buffer SegStart { uint seg_start[]; };
layout(std430, binding = 4) readonly buffer SegEnd { uint seg_end[]; };
layout(std430, binding = 5) readonly buffer FramePdf { uint frame_pdf[]; };
layout(std430, binding = 6) readonly buffer FrameWeight { float frame_weight[]; };
layout(std430, binding = 7) readonly buffer GroupFirst { uint group_first[]; };
layout(std430, binding = 8) buffer AbOut { double ab_out[]; };

const float NEG_INF = -3.4028235e38;

#include "float64.glsl"

float score(uint f, uint g) {
  uint dim = par.dim;
  uint r = g * par.pwidth;
  uint xo = f * par.xpad;
  precise float s = 0.0;
  for (uint d = 0u; d < dim; ++d) {
    float x = feats[xo + d];
    precise float term = packed_rows[r + 1u + d] * x + (packed_rows[r + 1u + dim + d] * x) * x;
    s = s + term;
  }
  precise float ll = packed_rows[r] + s;
  return ll;
}

void main() {
  uint grp = gl_GlobalInvocationID.x;
  if (grp >= par.groups) return;
  uint dim = par.dim;
  uint base = grp * (1u + 2u * dim);
  for (uint k = 0u; k < 1u + 2u * dim; ++k) ab_out[base + k] = 0.0lf;
  bool bad = false;
  precise double count = 0.0lf;
  for (uint f = group_first[grp]; f < group_first[grp + 1u]; ++f) {
    uint pdf = frame_pdf[f];
    uint lo = seg_start[pdf];
    uint hi = seg_end[pdf];
    float w = frame_weight[f];
    float mx = NEG_INF;
    for (uint g = lo; g < hi; ++g) {
      float ll = score(f, g);
      if (ll > mx) mx = ll;  // a NaN never replaces the maximum
    }
    double dmx = double(mx);
    precise double sum = 0.0lf;
    for (uint g = lo; g < hi; ++g) sum = sum + exp_f64(double(score(f, g)) - dmx);
    precise double total = log_f64(sum) + dmx;
    float ftotal = float(total);
    if (hi <= lo || isnan(ftotal) || isinf(ftotal)) bad = true;
    precise double frame_count = 0.0lf;
    for (uint g = lo; g < hi; ++g) {
      precise double e = exp_f64(double(score(f, g)) - dmx);
      precise double q = double(float(e)) / sum;
      precise float p = float(q) * w;
      double dp = double(p);
      frame_count = frame_count + dp;
      if (dp == 0.0lf) continue;
      uint r = g * par.pwidth;
      for (uint k = 0u; k < dim; ++k) {
        precise double am = double(packed_rows[r + 1u + k]) * dp;
        ab_out[base + 1u + k] = ab_out[base + 1u + k] + am;
        precise float iv = -2.0 * packed_rows[r + 1u + dim + k];
        precise double bm = double(iv) * dp;
        ab_out[base + 1u + dim + k] = ab_out[base + 1u + dim + k] + bm;
      }
    }
    count = count + frame_count;
  }
  ab_out[base] = bad ? f64_from_words(0x7ff80000u, 0u) : count;
}
