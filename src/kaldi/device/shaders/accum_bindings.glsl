// Bindings shared by the accumulation kernels posteriors and reduce.
layout(std140, binding = 0) uniform Params {
  uint frames;      // frames of the sub-batch
  uint xpad;        // feature row stride in floats (dim rounded up to 4)
  uint dim;
  uint num_active;  // active Gaussians
  uint out_width;   // 1 + 2 dim
  uint pwidth;      // packed row stride of the resident model
  uint p1;
  uint p2;
} par;

layout(std430, binding = 1) readonly buffer Feats { float feats[]; };
layout(std430, binding = 2) readonly buffer Packed { float packed_rows[]; };
layout(std430, binding = 3) readonly buffer SegStart { uint seg_start[]; };
layout(std430, binding = 4) readonly buffer SegEnd { uint seg_end[]; };
layout(std430, binding = 5) readonly buffer FramePdf { uint frame_pdf[]; };
layout(std430, binding = 6) readonly buffer FrameWeight { float frame_weight[]; };
layout(std430, binding = 7) readonly buffer PostOff { uint post_off[]; };
layout(std430, binding = 8) buffer Post { float post[]; };
layout(std430, binding = 9) buffer LogLike { float loglike[]; };
layout(std430, binding = 10) readonly buffer Bucket { uint bucket[]; };
layout(std430, binding = 11) readonly buffer GStart { uint g_start[]; };
layout(std430, binding = 12) readonly buffer GEnd { uint g_end[]; };
layout(std430, binding = 13) readonly buffer GComp { uint g_comp[]; };
layout(std430, binding = 14) buffer Out { float out_stats[]; };

const float NEG_INF = -3.4028235e38;
