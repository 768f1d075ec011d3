// The double-precision model path's transcendental functions.
//
// Each kernel carries the few large terms of its result as an unevaluated sum
// hi + lo, the rounding errors of the leading operations recovered exactly,
// so that most of the error is the last rounding: exp and log land within
// 0.7 ulp, the normal tail within 2. Without a fused multiply-add, exact
// products come from operands cut into a head of 26 significant bits and the
// rest.
//
// The kernels use no table and no branch, so that loops over arrays of
// arguments vectorise on every build; special arguments are selected at the
// end. The polynomial coefficients and split constants come from
// scripts/fit_dmath.py, which derives them with 60-digit arithmetic.
#include "dmath.hpp"

#include <cstring>

#include "simd.hpp"

namespace mixfit_core {
namespace {

MIXFIT_INLINE uint64_t bits_of(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

MIXFIT_INLINE double double_of(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

constexpr double infinity = __builtin_inf();
constexpr uint64_t sign_bit = 0x8000000000000000u;
constexpr uint64_t infinity_bits = 0x7FF0000000000000u;
constexpr uint64_t quiet_bit = 0x0008000000000000u;
constexpr uint64_t default_nan = 0xFFF8000000000000u;  // the NaN x86 arithmetic makes from 0/0
constexpr uint64_t head_mask = 0xFFFFFFFFF8000000u;    // the top 26 significant bits

// Masks for the selects, all ones where a condition holds, made with integer
// operations only: SSE2 loops vectorise no 64-bit mask from a comparison,
// nor (with trapping math) a conditional expression whose sides compute.
// x < c is taken as the sign of x - c, which is never a zero of the wrong
// sign.
MIXFIT_INLINE uint64_t negative(double x) { return uint64_t{0} - (bits_of(x) >> 63); }

MIXFIT_INLINE uint64_t zero_bits(uint64_t b) { return ((b | (uint64_t{0} - b)) >> 63) - 1u; }

// x with its sign bit cleared, as bits.
MIXFIT_INLINE uint64_t magnitude(double x) { return bits_of(x) & ~sign_bit; }

MIXFIT_INLINE uint64_t not_a_number(double x) { return uint64_t{0} - ((infinity_bits - magnitude(x)) >> 63); }

// a where mask is set, else b.
MIXFIT_INLINE double select(uint64_t mask, double a, double b) {
  return double_of((bits_of(a) & mask) | (bits_of(b) & ~mask));
}

// x made quiet, as x86 arithmetic passes a NaN on.
MIXFIT_INLINE double quiet(double x) { return double_of(bits_of(x) | quiet_bit); }

// The top 26 significant bits of x: the product of two is exact.
MIXFIT_INLINE double head(double x) { return double_of(bits_of(x) & head_mask); }

// x y = hi + lo, exact but for the rounding of the product of the two rests
// (27 bits each): within 2^-104 of x y.
struct Product {
  double hi, lo;
};

MIXFIT_INLINE Product product(double x, double y) {
  const double x_h = head(x), x_t = x - x_h;
  const double y_h = head(y), y_t = y - y_h;
  const double hi = x * y;
  return {hi, ((x_h * y_h - hi) + x_h * y_t + x_t * y_h) + x_t * y_t};
}

// The rounding error of sum = a + b, for any a and b (the two-sum).
MIXFIT_INLINE double sum_error(double a, double b, double sum) {
  const double b_part = sum - a;
  return (a - (sum - b_part)) + (b - b_part);
}

// ln2 split so that k * ln2_hi is exact for every |k| < 2^11.
constexpr double ln2_hi = 0x1.62e42fefa3800p-1;
constexpr double ln2_lo = 0x1.ef35793c76730p-45;

// e^x = 2^k e^r with k the nearest integer to x/ln2.
constexpr double inv_ln2 = 0x1.71547652b82fep+0;
constexpr double round_shift = 0x1.8p52;  // x + round_shift holds round(x) in its low bits
constexpr uint64_t exponent_one = uint64_t{1023} << 52;
// Beyond this either way the result is +0 or +inf; clamping keeps k in range.
constexpr double exp_arg_limit = 750.0;

// (e^r - 1 - r - r^2/2) / r^3 on |r| <= 0.3467, relative error 2^-53
// (2^-57.6 of e^r): its coefficients from degree 0 up.
constexpr double exp_cubic_coefficients[10] = {
    0x1.5555555555556p-3,  0x1.5555555555554p-5,  0x1.111111111070ap-7,  0x1.6c16c16c17b86p-10,
    0x1.a01a01a90375ep-13, 0x1.a01a019b47e57p-16, 0x1.71de0a36af79cp-19, 0x1.27e4fb7a3a222p-22,
    0x1.af3f175bed6e6p-26, 0x1.1f37ade3c5220p-29};

// By Estrin's scheme (pairs of coefficients, then pairs of those by r^2,
// r^4 and r^8): its rounding is far below the result's, as r^3 p(r) is
// under 1 % of e^r, and its chain of dependent operations is 8 long where
// Horner's rule makes it 18.
MIXFIT_INLINE double exp_cubic(double r) {
  const double *c = exp_cubic_coefficients;
  const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const double p0 = c[0] + c[1] * r, p1 = c[2] + c[3] * r, p2 = c[4] + c[5] * r, p3 = c[6] + c[7] * r,
               p4 = c[8] + c[9] * r;
  return ((p0 + p1 * r2) + (p2 + p3 * r2) * r4) + p4 * r8;
}

// e^(x + x_lo) = (hi + lo) * scale_a * scale_b, with hi + lo = e^r near 1.
// The power of two comes in two factors so that each is a normal double
// over the whole range; the first product is exact, and only the second
// rounds, where the result is subnormal.
struct ScaledExp {
  double hi, lo, scale_a, scale_b;
};

// 2^n for an integer n in [-1022, 1023], from bits whose low 12 hold n, as
// those of n + round_shift do.
MIXFIT_INLINE double power_of_two(uint64_t low_bits_n) { return double_of((low_bits_n << 52) + exponent_one); }

// For -1099 <= x / ln2 <= 1083 and |x_lo| below 2^-14.
MIXFIT_INLINE ScaledExp exp_parts(double x, double x_lo) {
  const double t = x * inv_ln2 + round_shift;
  const double k = t - round_shift;
  const double r_hi = x - k * ln2_hi;  // exact
  const double shift = x_lo - k * ln2_lo;
  const double r = r_hi + shift;
  // Exact where |r_hi| >= |shift|; elsewhere |r| < 2^-13, whose rounding
  // error (below 2^-66) no longer matters.
  const double r_lo = shift - (r - r_hi);

  // e^(r + r_lo) = (1 + r + r^2/2 + r^3 p(r)) (1 + r_lo), the first sum exact.
  const double h0 = 1.0 + r;
  const double e0 = (1.0 - h0) + r;
  const double r2 = r * r;
  const double poly = 0.5 * r2 + (r2 * r) * exp_cubic(r);
  const double small = poly + (e0 + r_lo * (1.0 + r));
  const double hi = h0 + small;
  const double lo = small - (hi - h0);

  // 2^k = 2^k_a 2^(k - k_a) with k_a = k/2 rounded, from the low bits of
  // k_a + round_shift and of the difference of the two shifted values.
  const double half_shifted = k * 0.5 + round_shift;
  return {hi, lo, power_of_two(bits_of(half_shifted)), power_of_two(bits_of(t) - bits_of(half_shifted))};
}

MIXFIT_INLINE double scaled(double mantissa, const ScaledExp &e) { return (mantissa * e.scale_a) * e.scale_b; }

MIXFIT_INLINE double exp_kernel(double x) {
  const double signed_limit = double_of(bits_of(exp_arg_limit) | (bits_of(x) & sign_bit));
  const double clamped = select(negative(exp_arg_limit - double_of(magnitude(x))), signed_limit, x);
  const ScaledExp e = exp_parts(clamped, 0.0);
  return select(not_a_number(x), quiet(x), scaled(e.hi, e));
}

// ln x = k ln2 + ln(1 + f) with 1 + f in [sqrt(1/2), sqrt(2)), and
// ln(1 + f) = f - f^2/2 + s (f^2/2 + w q(w)) with s = f / (2 + f), w = s^2.
constexpr double smallest_normal = 0x1p-1022;
constexpr double subnormal_scale = 0x1p54;
constexpr uint64_t sqrt_half_bits = 0x3fe6a09e667f3bcdu;
constexpr uint64_t exponent_mask = 0xfff0000000000000u;
constexpr uint64_t int_to_double_bits = 0x4330000000000000u;  // 2^52, the exponent of small integers
constexpr double k_bias = 1024.0;

// (2 atanh(s)/s - 2) / w as a polynomial in w = s^2 <= 0.02944, relative
// error 2^-54: its coefficients from degree 0 up.
constexpr double log_series_coefficients[8] = {0x1.5555555555555p-1, 0x1.9999999999d58p-2, 0x1.249249242f060p-2,
                                               0x1.c71c725c25408p-3, 0x1.745cdb8ab0b99p-3, 0x1.3b2155118ebc7p-3,
                                               0x1.0f4a79f6ae8a3p-3, 0x1.101ff3ac8c93ep-3};

// By Estrin's scheme, as for exp_cubic: w times the series is under 2 % of
// the sum it joins.
MIXFIT_INLINE double log_series(double w) {
  const double *c = log_series_coefficients;
  const double w2 = w * w, w4 = w2 * w2;
  return ((c[0] + c[1] * w) + (c[2] + c[3] * w) * w2) + ((c[4] + c[5] * w) + (c[6] + c[7] * w) * w2) * w4;
}

MIXFIT_INLINE double log_kernel(double x) {
  const uint64_t subnormal = negative(x - smallest_normal);
  const double normal = select(subnormal, x * subnormal_scale, x);  // exact
  const uint64_t ix = bits_of(normal);
  const uint64_t tmp = ix - sqrt_half_bits;
  // k + 1024 without an arithmetic shift (none for 64-bit lanes before AVX-512).
  const uint64_t biased_k = (tmp + (uint64_t{1024} << 52)) >> 52;
  const double k = (double_of(biased_k | int_to_double_bits) - (0x1p52 + k_bias)) - select(subnormal, 54.0, 0.0);
  const double f = double_of(ix - (tmp & exponent_mask)) - 1.0;  // exact

  // f^2/2 = half_sq + half_sq_lo, its head exact.
  const double f_hi = head(f);
  const double half_sq = 0.5 * (f_hi * f_hi);
  const double half_sq_lo = 0.5 * ((f - f_hi) * (f + f_hi));
  const double a = f - half_sq;
  const double a_lo = (f - a) - half_sq;  // exact, as |half_sq| < |f|

  const double s = f / (2.0 + f);
  const double w = s * s;
  const double b = s * ((half_sq + half_sq_lo) + w * log_series(w));

  // k ln2 + a, keeping the error of the leading sum.
  const double kh = k * ln2_hi;  // exact
  const double h = kh + a;
  const double l = (kh - h) + a;  // exact: k = 0, or |kh| > |a|
  const double small = l + (((b - half_sq_lo) + a_lo) + k * ln2_lo);
  double result = h + small;

  result = select(zero_bits(bits_of(x) ^ infinity_bits), infinity, result);
  result = select(negative(x), double_of(default_nan), result);
  result = select(zero_bits(magnitude(x)), -infinity, result);
  return select(not_a_number(x), quiet(x), result);
}

// The normal tail Q(z) = phi(z) R(z), R the Mills ratio, on 0 <= z <=
// tail_reach: beyond it both phi and Q are below the smallest subnormal.
// g = R(z) (z + 2) is a polynomial in t = (z - 2)/(z + 2) = 1 - 4/(z + 2),
// smooth in t out to z = infinity: one polynomial serves every z, and the
// one exponential of phi serves both results. The product 4/(z + 2) is
// exact, so t rounds only in its subtractions.
constexpr double tail_reach = 39.0;
constexpr double tail_k = 2.0;
// ln sqrt(2 pi), as hi + lo.
constexpr double log_sqrt_2pi_hi = 0x1.d67f1c864beb5p-1;
constexpr double log_sqrt_2pi_lo = -0x1.65b5a1b7ff5dfp-55;

// g = tail_g0 + t tail_g_slope(t) on -1 <= t <= 37/41, relative error 2^-55.6,
// and tail_g_slope's coefficients from degree 0 up.
constexpr double tail_g0 = 0x1.af7b6a4d54e8dp+0;
constexpr double tail_g_slope_coefficients[29] = {
    -0x1.a952869007a18p-1,
    0x1.27aab37e7d4cap-4,
    0x1.78fe2e94a51c2p-4,
    -0x1.349228cd3a2a6p-10,
    -0x1.142eb884a1876p-6,
    -0x1.40850d3d32211p-8,
    0x1.01f319b319f50p-9,
    0x1.0fc675261409ep-9,
    0x1.1007140fce46bp-11,
    -0x1.3016340b07060p-12,
    -0x1.51e2f0c7b10ecp-12,
    -0x1.e43305e2970ebp-14,
    0x1.974dc3894e62ep-16,
    0x1.c874164e73a2dp-15,
    0x1.08116119dd890p-15,
    0x1.5284107c6a3bfp-18,
    -0x1.dac0c61cc0541p-18,
    -0x1.ebedfe8552128p-18,
    -0x1.dbb96fa27a7e0p-19,
    -0x1.32e2658e9708ap-21,
    0x1.fc1a3abda011bp-21,
    0x1.89a4bc4cc715ep-20,
    0x1.e270c4f5ed405p-21,
    -0x1.1afa069f73d4ap-23,
    -0x1.091bcc64124ddp-21,
    -0x1.9b42e01aa0ab5p-23,
    0x1.c39514c44006fp-25,
    0x1.c3da3a6498af6p-25,
    0x1.558e09bf1eaabp-27};

// Horner's rule for the two lowest degrees, whose rounding shows in the
// result, and Estrin's scheme above them: pairs of coefficients, then pairs
// of those by t^2, t^4, t^8 and t^16. The longest chain of dependent
// operations is then 14 long, where Horner's rule alone makes it 56.
MIXFIT_INLINE double tail_g_slope(double t) {
  const double *c = tail_g_slope_coefficients + 2;  // degrees 2 to 28
  const double t2 = t * t, t4 = t2 * t2, t8 = t4 * t4, t16 = t8 * t8;
  double p[14], q[7], r[4];
  for (int32_t i = 0; i < 13; ++i) p[i] = c[2 * i] + c[2 * i + 1] * t;
  p[13] = c[26];
  for (int32_t i = 0; i < 7; ++i) q[i] = p[2 * i] + p[2 * i + 1] * t2;
  for (int32_t i = 0; i < 3; ++i) r[i] = q[2 * i] + q[2 * i + 1] * t4;
  r[3] = q[6];
  double high = (r[0] + r[1] * t8) + (r[2] + r[3] * t8) * t16;
  for (int32_t i = 1; i >= 0; --i) high = tail_g_slope_coefficients[i] + t * high;
  return high;
}

MIXFIT_INLINE void tail_kernel(double z, double &tail, double &density) {
  double a = double_of(magnitude(z));
  a = select(negative(tail_reach - a), tail_reach, a);

  // z^2/2 + ln sqrt(2 pi) = arg + arg_lo.
  const double a_hi = head(a);
  const double half_sq = 0.5 * (a_hi * a_hi);  // exact
  const double half_sq_lo = 0.5 * ((a - a_hi) * (a + a_hi));
  const double arg = half_sq + log_sqrt_2pi_hi;
  const double arg_lo = sum_error(half_sq, log_sqrt_2pi_hi, arg) + (half_sq_lo + log_sqrt_2pi_lo);
  const ScaledExp phi = exp_parts(-arg, -arg_lo);

  // 1/(z + 2) = inv + inv_lo, from the remainder 1 - (d + d_lo) inv.
  const double d = a + tail_k;
  const double d_lo = sum_error(a, tail_k, d);
  const double inv = 1.0 / d;
  const Product d_inv = product(d, inv);
  const double inv_lo = inv * (((1.0 - d_inv.hi) - d_inv.lo) - d_lo * inv);

  // g = g_hi + g_lo, the last step kept exactly (a fast two-sum, as
  // |tail_g0| > |t p|). The slope is taken at t's head, so that it need not
  // wait for inv_lo: |t - t_head| < 2^-51 moves it by under 2^-53 of g.
  const double t_head = 1.0 - 4.0 * inv;
  const double t = t_head - 4.0 * inv_lo;
  const Product t_slope = product(t, tail_g_slope(t_head));
  const double g_hi = tail_g0 + t_slope.hi;
  const double g_lo = ((tail_g0 - g_hi) + t_slope.hi) + t_slope.lo;

  // Q = phi g / (z + 2), with phi g kept as an exact pair: only the product
  // by inv and the last sum round.
  const Product phi_g = product(phi.hi, g_hi);
  const double phi_g_lo = (phi_g.lo + phi.lo * g_hi) + phi.hi * g_lo;
  const double q = phi_g.hi * inv + (phi_g_lo * inv + phi_g.hi * inv_lo);

  const uint64_t nan = not_a_number(z);
  tail = select(nan, quiet(z), scaled(q, phi));
  density = select(nan, quiet(z), scaled(phi.hi, phi));
}

}  // namespace

namespace dmath_paths {

void exp_portable(const double *in, double *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = exp_kernel(in[i]);
}

void log_portable(const double *in, double *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = log_kernel(in[i]);
}

void normal_tail_portable(const double *z, double *tail, double *density, int32_t count) {
  for (int32_t i = 0; i < count; ++i) tail_kernel(z[i], tail[i], density[i]);
}

// The same loops compiled for wider vectors.
MIXFIT_AVX2 void exp_avx2(const double *in, double *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = exp_kernel(in[i]);
}

MIXFIT_AVX2 void log_avx2(const double *in, double *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = log_kernel(in[i]);
}

MIXFIT_AVX2 void normal_tail_avx2(const double *z, double *tail, double *density, int32_t count) {
  for (int32_t i = 0; i < count; ++i) tail_kernel(z[i], tail[i], density[i]);
}

MIXFIT_AVX512 void exp_avx512(const double *in, double *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = exp_kernel(in[i]);
}

MIXFIT_AVX512 void log_avx512(const double *in, double *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = log_kernel(in[i]);
}

MIXFIT_AVX512 void normal_tail_avx512(const double *z, double *tail, double *density, int32_t count) {
  for (int32_t i = 0; i < count; ++i) tail_kernel(z[i], tail[i], density[i]);
}

}  // namespace dmath_paths

void exp_array(const double *in, double *out, int32_t count) {
  namespace paths = dmath_paths;
  by_vector_path(paths::exp_portable, paths::exp_avx2, paths::exp_avx512, in, out, count);
}

void log_array(const double *in, double *out, int32_t count) {
  namespace paths = dmath_paths;
  by_vector_path(paths::log_portable, paths::log_avx2, paths::log_avx512, in, out, count);
}

double log_one(double x) { return log_kernel(x); }

void normal_tail_array(const double *z, double *tail, double *density, int32_t count) {
  namespace paths = dmath_paths;
  by_vector_path(paths::normal_tail_portable, paths::normal_tail_avx2, paths::normal_tail_avx512, z, tail, density,
                 count);
}

}  // namespace mixfit_core
