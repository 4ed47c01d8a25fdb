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
// Per active Gaussian: its frames' range in bucket, its index within its pdf,
// and the utterance its open sums belong to (kNoUtterance for none).
layout(std430, binding = 11) readonly buffer GInfo { uvec4 g_info[]; };
// The utterance of each frame (its index in the batch).
layout(std430, binding = 12) readonly buffer FrameUtt { uint frame_utt[]; };
// Per active Gaussian, read and written in place: the sums of its finished
// utterances, then the sums of its open utterance, out_width each:
// [occ, sx_0 .. sx_dim-1, sx2_0 .. sx2_dim-1].
layout(std430, binding = 13) buffer State { double state[]; };

const float NEG_INF = -3.4028235e38;
const uint kNoUtterance = 0xffffffffu;
