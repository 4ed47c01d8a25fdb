// exp and log in double precision, which GLSL offers for float only. Both are
// within about one unit in the last place, so their results rounded to float
// are those of the C library's almost always.

double f64_from_words(uint hi, uint lo) { return packDouble2x32(uvec2(lo, hi)); }

// ln 2 split so that k * kLn2Hi is exact for |k| < 2^21.
double f64_ln2_hi() { return f64_from_words(0x3fe62e42u, 0xfee00000u); }
double f64_ln2_lo() { return f64_from_words(0x3dea39efu, 0x35793c76u); }

// exp(x). Below -708 the result is 0: such a value is below the normal range,
// rounds to 0 as a float and adds nothing to a sum of at least 1, which is all
// the callers do with it.
double exp_f64(double x) {
  if (isnan(x)) return x;
  if (x < -708.0lf) return 0.0lf;
  if (x > 709.0lf) return f64_from_words(0x7ff00000u, 0u);
  // x = k ln 2 + r with |r| <= ln 2 / 2.
  double k = floor(x * f64_from_words(0x3ff71547u, 0x652b82feu) + 0.5lf);
  precise double r = (x - k * f64_ln2_hi()) - k * f64_ln2_lo();
  // exp(r) = 1 + r + r^2 (1/2! + r/3! + ... + r^11/13!): the terms past r are
  // small, so their rounding barely reaches the result.
  precise double p = f64_from_words(0x3de61246u, 0x13a86d09u);  // 1/13!
  p = p * r + f64_from_words(0x3e21eed8u, 0xeff8d898u);          // 1/12!
  p = p * r + f64_from_words(0x3e5ae645u, 0x67f544e4u);          // 1/11!
  p = p * r + f64_from_words(0x3e927e4fu, 0xb7789f5cu);          // 1/10!
  p = p * r + f64_from_words(0x3ec71de3u, 0xa556c734u);          // 1/9!
  p = p * r + f64_from_words(0x3efa01a0u, 0x1a01a01au);          // 1/8!
  p = p * r + f64_from_words(0x3f2a01a0u, 0x1a01a01au);          // 1/7!
  p = p * r + f64_from_words(0x3f56c16cu, 0x16c16c17u);          // 1/6!
  p = p * r + f64_from_words(0x3f811111u, 0x11111111u);          // 1/5!
  p = p * r + f64_from_words(0x3fa55555u, 0x55555555u);          // 1/4!
  p = p * r + f64_from_words(0x3fc55555u, 0x55555555u);          // 1/3!
  p = p * r + 0.5lf;
  precise double q = r + (r * r) * p;
  precise double e = 1.0lf + q;
  // Times 2^k, k in [-1021, 1023]: an exact scaling.
  return e * f64_from_words(uint(int(k) + 1023) << 20, 0u);
}

// ln(x) for x >= 0 (-inf at 0); NaN for NaN and negative x.
double log_f64(double x) {
  if (isnan(x) || x < 0.0lf) return f64_from_words(0x7ff80000u, 0u);
  if (x == 0.0lf) return f64_from_words(0xfff00000u, 0u);
  uvec2 w = unpackDouble2x32(x);
  int e = int((w.y >> 20) & 0x7ffu) - 1023;
  if (e == -1023) {  // subnormal: scale into the normal range first
    x = x * f64_from_words(0x43500000u, 0u);  // 2^54
    w = unpackDouble2x32(x);
    e = int((w.y >> 20) & 0x7ffu) - 1023 - 54;
  }
  if (e == 1024) return x;  // +inf
  // x = 2^e m with m in [sqrt(1/2), sqrt(2)).
  double m = packDouble2x32(uvec2(w.x, (w.y & 0x000fffffu) | 0x3ff00000u));
  if (m > f64_from_words(0x3ff6a09eu, 0x667f3bcdu)) {
    m = m * 0.5lf;
    e += 1;
  }
  // ln m = 2 atanh f = 2f + 2f z (1/3 + z/5 + ... + z^11/25), f = (m-1)/(m+1),
  // z = f^2 <= 0.0295.
  precise double f = (m - 1.0lf) / (m + 1.0lf);
  precise double z = f * f;
  precise double t = f64_from_words(0x3fa47ae1u, 0x47ae147bu);  // 1/25
  t = t * z + f64_from_words(0x3fa642c8u, 0x590b2164u);           // 1/23
  t = t * z + f64_from_words(0x3fa86186u, 0x18618618u);           // 1/21
  t = t * z + f64_from_words(0x3faaf286u, 0xbca1af28u);           // 1/19
  t = t * z + f64_from_words(0x3fae1e1eu, 0x1e1e1e1eu);           // 1/17
  t = t * z + f64_from_words(0x3fb11111u, 0x11111111u);           // 1/15
  t = t * z + f64_from_words(0x3fb3b13bu, 0x13b13b14u);           // 1/13
  t = t * z + f64_from_words(0x3fb745d1u, 0x745d1746u);           // 1/11
  t = t * z + f64_from_words(0x3fbc71c7u, 0x1c71c71cu);           // 1/9
  t = t * z + f64_from_words(0x3fc24924u, 0x92492492u);           // 1/7
  t = t * z + f64_from_words(0x3fc99999u, 0x9999999au);           // 1/5
  t = t * z + f64_from_words(0x3fd55555u, 0x55555555u);           // 1/3
  precise double f2 = 2.0lf * f;
  precise double lm = f2 + (f2 * z) * t;
  precise double de = double(e);
  return de * f64_ln2_hi() + (de * f64_ln2_lo() + lm);
}
