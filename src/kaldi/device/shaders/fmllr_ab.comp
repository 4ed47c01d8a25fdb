#version 450
// fMLLR statistics, kernel 1: one invocation per frame. The posteriors of the
// Gaussians of the frame's pdf, scaled by the frame weight, reduced to the
// frame's single-frame statistics a = sum_g p_g means_invvars_g,
// b = sum_g p_g inv_vars_g and the count sum_g p_g. A Gaussian's log-likelihood
// is computed in the CPU's order without fused operations.
//
// CACHE_POSTERIORS keeps up to 128 posteriors in a private array and scores
// each Gaussian once; without it (or for larger pdfs) every Gaussian is scored
// three times and a and b are summed in the output buffers.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const bool CACHE_POSTERIORS = false;

layout(std140, binding = 0) uniform Params {
  uint frames;
  uint dim;
  uint dim1;
  uint width4;  // packed row stride in vec4
  uint p0;
  uint p1;
  uint p2;
  uint p3;
} par;

layout(std430, binding = 1) readonly buffer Feats { vec4 feats[]; };
layout(std430, binding = 2) readonly buffer Packed { vec4 packed_rows[]; };
layout(std430, binding = 3) readonly buffer SegStart { uint seg_start[]; };
layout(std430, binding = 4) readonly buffer SegEnd { uint seg_end[]; };
layout(std430, binding = 5) readonly buffer PdfOf { uint pdf_of[]; };
layout(std430, binding = 6) readonly buffer Weight { float weight[]; };
layout(std430, binding = 7) buffer AOut { float a_out[]; };
layout(std430, binding = 8) buffer BOut { float b_out[]; };
layout(std430, binding = 9) buffer CntOut { float cnt_out[]; };

const float NEG_INF = -3.4028235e38;
const uint MAX_CACHED = 128u;

float packed_at(uint g, uint k) { return packed_rows[g * par.width4 + (k >> 2u)][k & 3u]; }
float feat_at(uint t, uint k) { return feats[t * par.width4 + (k >> 2u)][k & 3u]; }

float score(uint t, uint g) {
  uint dim = par.dim;
  precise float s = 0.0;
  for (uint d = 0u; d < dim; ++d) {
    float x = feat_at(t, 1u + d);
    precise float term = packed_at(g, 1u + d) * x + (packed_at(g, 1u + dim + d) * x) * x;
    s = s + term;
  }
  precise float ll = packed_at(g, 0u) + s;
  return ll;
}

void main() {
  uint t = gl_GlobalInvocationID.x;
  if (t >= par.frames) return;
  uint dim = par.dim;
  float w = weight[t];
  uint pdf = pdf_of[t];
  uint lo = seg_start[pdf];
  uint hi = seg_end[pdf];
  if (w == 0.0 || hi <= lo) {
    for (uint i = 0u; i < dim; ++i) {
      a_out[t * dim + i] = 0.0;
      b_out[t * dim + i] = 0.0;
    }
    cnt_out[t] = 0.0;
    return;
  }
  float count = 0.0;
  if (CACHE_POSTERIORS && hi - lo <= MAX_CACHED) {
    float post[MAX_CACHED];
    float mx = NEG_INF;
    for (uint g = lo; g < hi; ++g) {
      float ll = score(t, g);
      post[g - lo] = ll;
      if (ll > mx) mx = ll;
    }
    float sum = 0.0;
    for (uint g = lo; g < hi; ++g) {
      float e = exp(post[g - lo] - mx);
      post[g - lo] = e;
      sum += e;
    }
    float inv = w / sum;
    for (uint g = lo; g < hi; ++g) {
      float p = post[g - lo] * inv;
      post[g - lo] = p;
      count += p;
    }
    for (uint i = 0u; i < dim; ++i) {
      float a = 0.0, b = 0.0;
      for (uint g = lo; g < hi; ++g) {
        float p = post[g - lo];
        a += p * packed_at(g, 1u + i);
        b += p * (-2.0 * packed_at(g, 1u + dim + i));
      }
      a_out[t * dim + i] = a;
      b_out[t * dim + i] = b;
    }
  } else {
    for (uint i = 0u; i < dim; ++i) {
      a_out[t * dim + i] = 0.0;
      b_out[t * dim + i] = 0.0;
    }
    float mx = NEG_INF;
    for (uint g = lo; g < hi; ++g) {
      float ll = score(t, g);
      if (ll > mx) mx = ll;
    }
    float sum = 0.0;
    for (uint g = lo; g < hi; ++g) sum += exp(score(t, g) - mx);
    float inv = w / sum;
    for (uint g = lo; g < hi; ++g) {
      float p = exp(score(t, g) - mx) * inv;
      count += p;
      for (uint i = 0u; i < dim; ++i) {
        a_out[t * dim + i] += p * packed_at(g, 1u + i);
        b_out[t * dim + i] += p * (-2.0 * packed_at(g, 1u + dim + i));
      }
    }
  }
  cnt_out[t] = count;
}
