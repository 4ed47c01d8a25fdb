#version 450
#extension GL_GOOGLE_include_directive : require
// fMLLR statistics, kernel 2: the products K = sum a xplus^T and
// G_l = sum b_l xplus xplus^T (xplus = [x; 1]) of each chunk's frame groups, in
// double precision and in the CPU's order: group by group, a group with count 0
// skipped, as is a row of K whose a_r is 0 and a block G_l whose b_l is 0; an
// element of G_l adds b_l (x_r x_c). One invocation per element: x = r (d + 1)
// + c, y = layer (l < d the block G_l, of which only r <= c is computed; d the
// matrix K), z = chunk slot. Each element continues the chunk's running sum in
// `state`, so a chunk cut between sub-batches is summed as one.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std140, binding = 0) uniform Params {
  uint dim;
  uint dim1;
  uint xpad;  // feature row stride in floats
  uint p0;
  uint p1;
  uint p2;
  uint p3;
  uint p4;
} par;

layout(std430, binding = 1) readonly buffer Feats { float feats[]; };
layout(std430, binding = 2) readonly buffer GroupFirst { uint group_first[]; };
layout(std430, binding = 3) readonly buffer AbIn { double ab_in[]; };
// Per chunk slot, its first group and one past its last.
layout(std430, binding = 4) readonly buffer ChunkGroups { uvec2 chunk_groups[]; };
// Per chunk slot, (d + 1) layers of (d + 1)^2 running sums: G_0 .. G_d-1, K.
layout(std430, binding = 5) buffer State { double state[]; };

void main() {
  uint d = par.dim;
  uint d1 = par.dim1;
  uint e = gl_GlobalInvocationID.x;
  uint layer = gl_GlobalInvocationID.y;
  uint slot = gl_GlobalInvocationID.z;
  if (e >= d1 * d1) return;
  uint r = e / d1;
  uint c = e - r * d1;
  bool k_layer = layer == d;
  if (k_layer ? r >= d : r > c) return;
  uint idx = (slot * (d + 1u) + layer) * d1 * d1 + e;
  uint w = 1u + 2u * d;
  precise double acc = state[idx];
  uvec2 range = chunk_groups[slot];
  for (uint g = range.x; g < range.y; ++g) {
    uint base = g * w;
    if (ab_in[base] == 0.0lf) continue;
    uint xo = group_first[g] * par.xpad;
    double xc = c < d ? double(feats[xo + c]) : 1.0lf;
    if (k_layer) {
      double ar = ab_in[base + 1u + r];
      if (ar != 0.0lf) {
        precise double t = ar * xc;
        acc = acc + t;
      }
    } else {
      double bl = ab_in[base + 1u + d + layer];
      if (bl != 0.0lf) {
        double xr = r < d ? double(feats[xo + r]) : 1.0lf;
        precise double outer = xr * xc;
        precise double t = bl * outer;
        acc = acc + t;
      }
    }
  }
  state[idx] = acc;
}
