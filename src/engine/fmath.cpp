// The fit's only transcendental functions, correctly rounded to float.
//
// Each kernel computes its result in double precision as an unevaluated sum
// hi + lo, accurate to about 2^-57 relative, with the rounding errors of the
// few large terms recovered exactly. Rounding hi to float directly could go
// wrong when hi lands on a point halfway between two floats, so the pair is
// first rounded to odd: the one double next to hi + lo whose last bit is set.
// A value rounded to odd with 53 bits rounds to 24 bits exactly as hi + lo
// itself would. The float argument has only 24 bits, which keeps the
// argument reductions and the leading squares exact.
//
// The kernels use no table and no branch, so that loops over arrays of
// arguments vectorise; special arguments are selected at the end.
#include "fmath.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

MIXFIT_INLINE uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

MIXFIT_INLINE float float_of(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}


constexpr uint32_t quiet_bit = 0x00400000u;
constexpr uint32_t default_nan = 0xFFC00000u;  // the NaN x86 arithmetic makes from 0/0
constexpr float infinity = __builtin_inff();

// hi + lo rounded to float, with |lo| at most half an ulp of hi: an inexact
// hi with an even last bit is moved one ulp towards hi + lo. Integer
// operations only: SSE2 vectorises no 64-bit mask from a comparison.
MIXFIT_INLINE float round_pair(double hi, double lo) {
  const uint64_t magnitude = bits_of(lo) << 1;
  const uint64_t inexact = (magnitude | (0u - magnitude)) >> 63;  // lo != 0
  const uint64_t toward_zero = ((bits_of(lo) ^ bits_of(hi)) >> 63) & inexact;
  return static_cast<float>(double_of((bits_of(hi) - toward_zero) | inexact));
}

// exp(x) = 2^k exp(r) with k the nearest integer to x/ln2.
constexpr double inv_ln2 = 0x1.71547652b82fep+0;
constexpr double round_shift = 0x1.8p52;  // x + round_shift holds round(x) in its low bits
// ln2 split so that k * exp_ln2_hi and x - k * exp_ln2_hi are exact and r
// keeps at most 24 bits, which makes r * r exact.
constexpr double exp_ln2_hi = 0x1.62e43p-1;
constexpr double exp_ln2_lo = -0x1.05c610ca86c39p-29;
// Beyond these bounds the float result is +0 or +inf; clamping keeps 2^k a
// normal double.
constexpr float exp_arg_min = -150.0f;
constexpr float exp_arg_max = 100.0f;

// (exp(r) - 1 - r - r^2/2) / r^3 on |r| <= 0.3467, error below 2^-61 of exp(r).
MIXFIT_INLINE double exp_tail(double r) {
  double p = 0x1.1f66eff4fc984p-29;
  p = 0x1.af38c67fbb53ep-26 + r * p;
  p = 0x1.27e4e1ed9933ep-22 + r * p;
  p = 0x1.71de0da24602dp-19 + r * p;
  p = 0x1.a01a01a47ccd9p-16 + r * p;
  p = 0x1.a01a01a7c73c0p-13 + r * p;
  p = 0x1.6c16c16c167dfp-10 + r * p;
  p = 0x1.11111111109afp-7 + r * p;
  p = 0x1.5555555555555p-5 + r * p;
  return 0x1.5555555555556p-3 + r * p;
}

MIXFIT_INLINE float exp_kernel(float xf) {
  float clamped = select(xf < exp_arg_min, exp_arg_min, xf);
  clamped = select(clamped > exp_arg_max, exp_arg_max, clamped);
  const double x = static_cast<double>(clamped);
  const double t = x * inv_ln2 + round_shift;
  const double k = t - round_shift;
  const double r = x - k * exp_ln2_hi;  // exact
  const double r_lo = -(k * exp_ln2_lo);
  const double r2 = r * r;  // exact

  // exp(r) = 1 + r + r^2/2 + tail, keeping the errors of the two sums.
  const double h0 = 1.0 + r;
  const double e0 = r - (h0 - 1.0);
  const double half_r2 = 0.5 * r2;
  const double h1 = h0 + half_r2;
  const double e1 = half_r2 - (h1 - h0);
  const double tail = (r * r2) * exp_tail(r) + (e0 + e1);
  // exp(r + r_lo) = exp(r) * (1 + r_lo + r_lo^2/2); r_lo is below 2^-21.
  const double small = tail + (h1 + tail) * (r_lo + 0.5 * r_lo * r_lo);
  const double hi = h1 + small;
  const double lo = small - (hi - h1);

  // 2^k from the low bits of t, exact for the clamped range of k.
  const double scale = double_of((bits_of(t) << 52) + (uint64_t{1023} << 52));
  const float result = round_pair(hi * scale, lo * scale);
  return select(xf != xf, float_of(bits_of(xf) | quiet_bit), result);
}

// ln(x) = k ln2 + ln(z) with z in [sqrt(1/2), sqrt(2)); ln(z) = ln(1 + f) =
// f - f^2/2 + s (f^2/2 + s^2 Q(s^2)) with s = f / (2 + f).
constexpr uint64_t sqrt_half_bits = 0x3fe6a09e667f3bcdu;
constexpr uint64_t exponent_mask = 0xfff0000000000000u;
constexpr uint64_t int_to_double_bits = 0x4330000000000000u;  // 2^52, the exponent of small integers
constexpr double k_bias = 1024.0;
constexpr uint64_t head_mask = 0xfffffffff8000000u;  // the top 26 significant bits
// ln2 split so that k * log_ln2_hi is exact for every float exponent.
constexpr double log_ln2_hi = 0x1.62e42fefa3ap-1;
constexpr double log_ln2_lo = -0x1.0ca86c3898dp-49;

// (2 atanh(s) - 2 s) / s^3 as a polynomial in w = s^2, for |s| <= 0.1716,
// error below 2^-66 of ln(z).
MIXFIT_INLINE double log_series(double w) {
  double p = 0x1.0c04394f7e564p-3;
  p = 0x1.0fbe86d326548p-3 + w * p;
  p = 0x1.3b1c35ea195d1p-3 + w * p;
  p = 0x1.745cf901ea3e6p-3 + w * p;
  p = 0x1.c71c72015f6a2p-3 + w * p;
  p = 0x1.2492492476c92p-2 + w * p;
  p = 0x1.9999999999a38p-2 + w * p;
  return 0x1.5555555555555p-1 + w * p;
}

MIXFIT_INLINE float log_kernel(float xf) {
  const double x = static_cast<double>(xf);  // exact; float subnormals become normal
  const uint64_t ix = bits_of(x);
  const uint64_t tmp = ix - sqrt_half_bits;
  // k + 1024 without an arithmetic shift (none for 64-bit lanes before AVX-512).
  const uint64_t biased_k = (tmp + (uint64_t{1024} << 52)) >> 52;
  const double k = double_of(biased_k | int_to_double_bits) - (0x1p52 + k_bias);
  const double z = double_of(ix - (tmp & exponent_mask));

  const double f = z - 1.0;  // exact
  const double d = 2.0 + f;  // exact
  const double s = f / d;
  // The rounding error of s: f - s*d with s split in two exact products.
  const double s_head = double_of(bits_of(s) & head_mask);
  const double s_tail = s - s_head;
  const double rem = (f - s_head * d) - s_tail * d;  // exact
  const double s_lo = rem * (0.5 - 0.5 * s);         // 1/d = (1 - s)/2

  const double half_f2 = 0.5 * (f * f);  // exact
  const double a = f - half_f2;          // exact
  const double w = s * s;
  const double sum = half_f2 + w * log_series(w);
  const double b = s * sum + s_lo * sum;

  // k ln2 + a + b, keeping the error of the leading sum.
  const double kh = k * log_ln2_hi;  // exact
  const double h = kh + a;
  const double l = a - (h - kh);
  const double small = l + (b + k * log_ln2_lo);
  const double hi = h + small;
  const double lo = small - (hi - h);

  float result = round_pair(hi, lo);
  result = select(xf == infinity, infinity, result);
  result = select(xf == 0.0f, -infinity, result);
  result = select(xf < 0.0f, float_of(default_nan), result);
  return select(xf != xf, float_of(bits_of(xf) | quiet_bit), result);
}

}  // namespace

float cr_expf(float x) { return exp_kernel(x); }

float cr_logf(float x) { return log_kernel(x); }

namespace fmath_paths {

void expf_portable(const float *in, float *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = exp_kernel(in[i]);
}

void logf_portable(const float *in, float *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = log_kernel(in[i]);
}

// The same loops compiled for wider vectors.
MIXFIT_AVX2 void expf_avx2(const float *in, float *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = exp_kernel(in[i]);
}

MIXFIT_AVX2 void logf_avx2(const float *in, float *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = log_kernel(in[i]);
}

// With AVX-512 the array forms take a quicker route first: a short
// polynomial around a point from a table of sixteen held in registers,
// good to about 2^-42 relative in double. Its rounding to float is kept
// only where it is certain, that is where both ends of the error interval
// around the double round to the same float: rounding is monotonic, so the
// exact value, which lies between them, rounds to that float too. By the
// bound about one argument in 65,000 fails, and so do the special
// arguments but the certain zeros of exp and the zeros of log; a group of
// eight with any such argument takes the kernel above, so the results are
// its bits exactly.
#if defined(__x86_64__) || defined(__i386__)
// GCC 12's AVX-512 intrinsics start from deliberately undefined registers,
// which its own uninitialized-use warning then reports.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
constexpr double quick_error = 0x1p-41;  // relative bound, with room to spare

// The float nearest to y, if both ends of y's error interval round to it.
MIXFIT_AVX512 MIXFIT_INLINE __mmask8 round_if_sure(__m512d y, __m256 &f) {
  const __m256 low = _mm512_cvtpd_ps(_mm512_mul_pd(y, _mm512_set1_pd(1.0 - quick_error)));
  const __m256 high = _mm512_cvtpd_ps(_mm512_mul_pd(y, _mm512_set1_pd(1.0 + quick_error)));
  f = low;
  return _mm256_cmpeq_epi32_mask(_mm256_castps_si256(low), _mm256_castps_si256(high));
}

// A table of sixteen doubles in two registers, entry i by the low four bits
// of each lane of index.
MIXFIT_AVX512 MIXFIT_INLINE __m512d lookup16(const double *table, __m512i index) {
  return _mm512_permutex2var_pd(_mm512_load_pd(table), index, _mm512_load_pd(table + 8));
}

// exp(x) = 2^(k/16) exp(r) with |r| <= ln2/32.
alignas(64) constexpr double exp2_sixteenths[16] = {
    0x1.0000000000000p+0, 0x1.0b5586cf9890fp+0, 0x1.172b83c7d517bp+0, 0x1.2387a6e756238p+0,
    0x1.306fe0a31b715p+0, 0x1.3dea64c123422p+0, 0x1.4bfdad5362a27p+0, 0x1.5ab07dd485429p+0,
    0x1.6a09e667f3bcdp+0, 0x1.7a11473eb0187p+0, 0x1.8ace5422aa0dbp+0, 0x1.9c49182a3f090p+0,
    0x1.ae89f995ad3adp+0, 0x1.c199bdd85529cp+0, 0x1.d5818dcfba487p+0, 0x1.ea4afa2a490dap+0};
constexpr double sixteen_over_ln2 = 0x1.71547652b82fep+4;
// ln2/16 split so that k * quick_ln2_hi and x - k * quick_ln2_hi are exact.
constexpr double quick_ln2_hi = 0x1.62e42ff000000p-5;
constexpr double quick_ln2_lo = -0x1.718432a1b0e26p-39;
constexpr float quick_zero_below = -104.0f;  // exp is +0 in float below this
constexpr float quick_max = 88.7f;           // and finite up to here
constexpr int64_t quick_shift_bits = 0x4338000000000000;  // the bits of round_shift

// Eight exponentials the quick way; false if any of the live ones is not sure.
MIXFIT_AVX512 MIXFIT_INLINE bool quick_expf8(__m256 xf, __mmask8 live, __m256 &result) {
  const __mmask8 zero = _mm256_cmp_ps_mask(xf, _mm256_set1_ps(quick_zero_below), _CMP_LT_OQ);
  const __mmask8 in_range = _mm256_cmp_ps_mask(xf, _mm256_set1_ps(quick_zero_below), _CMP_GE_OQ) &
                            _mm256_cmp_ps_mask(xf, _mm256_set1_ps(quick_max), _CMP_LE_OQ);
  const __m512d x = _mm512_maskz_cvtps_pd(in_range, xf);
  const __m512d shift = _mm512_set1_pd(round_shift);
  const __m512d t = _mm512_add_pd(_mm512_mul_pd(x, _mm512_set1_pd(sixteen_over_ln2)), shift);
  const __m512d k = _mm512_sub_pd(t, shift);
  const __m512d r = _mm512_sub_pd(_mm512_sub_pd(x, _mm512_mul_pd(k, _mm512_set1_pd(quick_ln2_hi))),
                                  _mm512_mul_pd(k, _mm512_set1_pd(quick_ln2_lo)));
  __m512d p = _mm512_set1_pd(1.0 / 120.0);
  p = _mm512_add_pd(_mm512_mul_pd(p, r), _mm512_set1_pd(1.0 / 24.0));
  p = _mm512_add_pd(_mm512_mul_pd(p, r), _mm512_set1_pd(1.0 / 6.0));
  p = _mm512_add_pd(_mm512_mul_pd(p, r), _mm512_set1_pd(0.5));
  p = _mm512_add_pd(_mm512_mul_pd(p, r), _mm512_set1_pd(1.0));
  p = _mm512_add_pd(_mm512_mul_pd(p, r), _mm512_set1_pd(1.0));

  // 2^(k/16): the power of the low four bits of k, its exponent raised by k >> 4.
  const __m512i k_bits = _mm512_sub_epi64(_mm512_castpd_si512(t), _mm512_set1_epi64(quick_shift_bits));
  const __m512d power = lookup16(exp2_sixteenths, k_bits);
  const __m512i exponent = _mm512_slli_epi64(_mm512_srai_epi64(k_bits, 4), 52);
  const __m512i scaled = _mm512_add_epi64(_mm512_castpd_si512(power), exponent);
  __m256 f;
  const __mmask8 sure = in_range & round_if_sure(_mm512_mul_pd(p, _mm512_castsi512_pd(scaled)), f);
  result = _mm256_mask_blend_ps(zero, f, _mm256_setzero_ps());
  return ((sure | zero) & live) == live;
}

// ln(x) = k ln2 + ln(1/c) + ln(1 + r) with r = z c - 1, |r| < 0.03, where
// x = 2^k z, z in [0.69921875, 1.3984375), is cut into sixteen intervals
// of z, each with a c near the reciprocal of its middle (with 20 bits, so
// that z c is exact). The interval around 1 has c = 1, so that near 1 the
// result is ln(1 + r) alone, with its small relative error.
alignas(64) constexpr double log_reciprocals[16] = {
    0x1.661ec00000000p+0, 0x1.571ed00000000p+0, 0x1.4953a00000000p+0, 0x1.3c99600000000p+0,
    0x1.30d1900000000p+0, 0x1.25e2200000000p+0, 0x1.1bb4a00000000p+0, 0x1.1235900000000p+0,
    0x1.0953f00000000p+0, 0x1.0000000000000p+0, 0x1.e573a00000000p-1, 0x1.ca4b400000000p-1,
    0x1.b203600000000p-1, 0x1.9c2d200000000p-1, 0x1.886e600000000p-1, 0x1.767dc00000000p-1};
// ln(1/c) of each c above, rounded to double.
alignas(64) constexpr double log_of_reciprocals[16] = {
    -0x1.57bf623c8cf29p-2, -0x1.2beefc8dc9256p-2, -0x1.01eaeae26c654p-2, -0x1.b31daa75bc8e4p-3,
    -0x1.6574eb68c133ap-3, -0x1.1aa286e23edc9p-3, -0x1.a4e72a0b1b5a6p-4, -0x1.1973d4146545ep-4,
    -0x1.252ec4f8d0c6ep-5, 0.0,                   0x1.b42eab1199da3p-5,  0x1.c5e4bcf5bed8bp-4,
    0x1.526e713a1b5a1p-3,  0x1.bc283042d98a7p-3,  0x1.1058bd1ae4ae2p-2,  0x1.40432f686b3c6p-2};
constexpr int64_t quick_log_offset = 0x3fe6600000000000;  // the bits of 0.69921875
constexpr double ln2 = 0x1.62e42fefa39efp-1;

// Eight logarithms the quick way; false if any of the live ones is not sure.
MIXFIT_AVX512 MIXFIT_INLINE bool quick_logf8(__m256 xf, __mmask8 live, __m256 &result) {
  const __mmask8 zero = _mm256_cmp_ps_mask(xf, _mm256_setzero_ps(), _CMP_EQ_OQ);
  const __mmask8 in_range = _mm256_cmp_ps_mask(xf, _mm256_setzero_ps(), _CMP_GT_OQ) &
                            _mm256_cmp_ps_mask(xf, _mm256_set1_ps(infinity), _CMP_LT_OQ);
  const __m512i ix = _mm512_castpd_si512(_mm512_maskz_cvtps_pd(in_range, xf));  // exact
  const __m512i tmp = _mm512_sub_epi64(ix, _mm512_set1_epi64(quick_log_offset));
  const __m512i index = _mm512_srli_epi64(tmp, 48);
  const __m512d k = _mm512_cvtepi64_pd(_mm512_srai_epi64(tmp, 52));
  const __m512i z_bits =
      _mm512_sub_epi64(ix, _mm512_and_si512(tmp, _mm512_set1_epi64(static_cast<int64_t>(exponent_mask))));
  const __m512d c = lookup16(log_reciprocals, index);
  const __m512d r = _mm512_sub_pd(_mm512_mul_pd(_mm512_castsi512_pd(z_bits), c), _mm512_set1_pd(1.0));  // exact

  // ln(1 + r) = r + r^2 q(r), the series to r^9.
  __m512d q = _mm512_set1_pd(1.0 / 9.0);
  q = _mm512_add_pd(_mm512_mul_pd(q, r), _mm512_set1_pd(-1.0 / 8.0));
  q = _mm512_add_pd(_mm512_mul_pd(q, r), _mm512_set1_pd(1.0 / 7.0));
  q = _mm512_add_pd(_mm512_mul_pd(q, r), _mm512_set1_pd(-1.0 / 6.0));
  q = _mm512_add_pd(_mm512_mul_pd(q, r), _mm512_set1_pd(1.0 / 5.0));
  q = _mm512_add_pd(_mm512_mul_pd(q, r), _mm512_set1_pd(-1.0 / 4.0));
  q = _mm512_add_pd(_mm512_mul_pd(q, r), _mm512_set1_pd(1.0 / 3.0));
  q = _mm512_add_pd(_mm512_mul_pd(q, r), _mm512_set1_pd(-1.0 / 2.0));
  const __m512d series = _mm512_add_pd(r, _mm512_mul_pd(_mm512_mul_pd(r, r), q));
  const __m512d lead =
      _mm512_add_pd(_mm512_mul_pd(k, _mm512_set1_pd(ln2)), lookup16(log_of_reciprocals, index));
  __m256 f;
  const __mmask8 sure = in_range & round_if_sure(_mm512_add_pd(lead, series), f);
  result = _mm256_mask_blend_ps(zero, f, _mm256_set1_ps(-infinity));
  return ((sure | zero) & live) == live;
}

struct QuickExp {
  MIXFIT_AVX512 static MIXFIT_INLINE bool quick8(__m256 x, __mmask8 live, __m256 &r) {
    return quick_expf8(x, live, r);
  }
  static MIXFIT_INLINE float kernel(float x) { return exp_kernel(x); }
};

struct QuickLog {
  MIXFIT_AVX512 static MIXFIT_INLINE bool quick8(__m256 x, __mmask8 live, __m256 &r) {
    return quick_logf8(x, live, r);
  }
  static MIXFIT_INLINE float kernel(float x) { return log_kernel(x); }
};

// A group of eight at in + i the quick way, or else through the kernel.
template <class F>
MIXFIT_AVX512 MIXFIT_INLINE void group8(const float *in, float *out, int32_t i, int32_t count) {
  const int32_t n = count - i < 8 ? count - i : 8;
  const __mmask8 live = static_cast<__mmask8>((1u << n) - 1u);
  const __m256 x = _mm256_maskz_loadu_ps(live, in + i);
  __m256 e;
  if (F::quick8(x, live, e)) {
    _mm256_mask_storeu_ps(out + i, live, e);
  } else {
    float args[8];
    _mm256_storeu_ps(args, x);
    for (int32_t l = 0; l < n; ++l) out[i + l] = F::kernel(args[l]);
  }
}

template <class F>
MIXFIT_AVX512 MIXFIT_INLINE void quick_array(const float *in, float *out, int32_t count) {
  // Two groups side by side give the processor independent work while
  // each waits on its polynomial.
  int32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256 e0, e1;
    const bool sure0 = F::quick8(_mm256_loadu_ps(in + i), 0xFF, e0);
    const bool sure1 = F::quick8(_mm256_loadu_ps(in + i + 8), 0xFF, e1);
    if (sure0 && sure1) {
      _mm256_storeu_ps(out + i, e0);
      _mm256_storeu_ps(out + i + 8, e1);
    } else {
      group8<F>(in, out, i, count);
      group8<F>(in, out, i + 8, count);
    }
  }
  for (; i < count; i += 8) group8<F>(in, out, i, count);
}

MIXFIT_AVX512 void expf_avx512(const float *in, float *out, int32_t count) {
  quick_array<QuickExp>(in, out, count);
}

MIXFIT_AVX512 void logf_avx512(const float *in, float *out, int32_t count) {
  quick_array<QuickLog>(in, out, count);
}
#pragma GCC diagnostic pop
#else
// No AVX-512 outside x86: the portable loops.
void expf_avx512(const float *in, float *out, int32_t count) { expf_portable(in, out, count); }

void logf_avx512(const float *in, float *out, int32_t count) { logf_portable(in, out, count); }
#endif

}  // namespace fmath_paths

void cr_expf_array(const float *in, float *out, int32_t count) {
  namespace paths = fmath_paths;
  by_vector_path(paths::expf_portable, paths::expf_avx2, paths::expf_avx512, in, out, count);
}

void cr_logf_array(const float *in, float *out, int32_t count) {
  namespace paths = fmath_paths;
  by_vector_path(paths::logf_portable, paths::logf_avx2, paths::logf_avx512, in, out, count);
}

}  // namespace mixfit_core
