// The mixture model of the histogram and the four fit measures.
//
// The model is built component by component: the exponents of all bins form
// a row, whose exponentials are taken at once, so that every step runs over
// consecutive bins and vectorises. Each component value still gets exactly
// the operations of the formula, in the same order; the components of a bin
// are added in ascending order as before.
#include <cmath>
#include <cstring>
#include <limits>

#include "engine.hpp"
#include "fmath.hpp"
#include "simd.hpp"

namespace mixfit_core {
namespace {

// Single-precision value of the decimal 0.398942 (bits 3ECC4220), the density
// factor of the model; not the correctly rounded 1/sqrt(2 pi).
constexpr float density_factor = 0.398942f;

// Exponents beyond this magnitude are clamped; the exponential is +0 long
// before, so the clamp only turns an infinite exponent into NaN.
constexpr float exponent_bound = 174.0f;

// cr_expf is +0 for every exponent below this (exp(-104) < 2^-150), so such
// bins need no exponential.
constexpr float zero_exponent = -104.0f;

// z = -(d/sigma)^2 / 2 of every bin for one component.
MIXFIT_INLINE void exponents(const Workspace &ws, int32_t nbins, float mu, float sigma, float *z) {
  for (int32_t j = 0; j < nbins; ++j) {
    // Order matters: every build must give the same bits.
    const float d = ws.xbin[j] - mu;
    z[j] = ((-0.5f * d) * d) / sigma / sigma;
  }
}

// Tested on the bits, so that the loop vectorises.
MIXFIT_INLINE bool any_infinite(const float *z, int32_t nbins) {
  constexpr uint32_t magnitude = 0x7FFFFFFFu, infinity = 0x7F800000u;
  uint32_t found = 0;
  for (int32_t j = 0; j < nbins; ++j) {
    uint32_t b;
    std::memcpy(&b, z + j, sizeof b);
    found |= static_cast<uint32_t>((b & magnitude) == infinity);
  }
  return found != 0;
}

// The exponent bound: |z| > bound gives (z/|z|)*bound. For a finite z that
// is bound with z's sign exactly; an infinite z (rare: sigma tiny against
// the distance) takes the formula itself, which makes it NaN.
MIXFIT_INLINE void clamp_exponents(float *z, int32_t nbins) {
  if (any_infinite(z, nbins)) {
    for (int32_t j = 0; j < nbins; ++j) {
      if (std::fabs(z[j]) > exponent_bound) z[j] = (z[j] / std::fabs(z[j])) * exponent_bound;
    }
    return;
  }
  for (int32_t j = 0; j < nbins; ++j) {
    z[j] = select(std::fabs(z[j]) > exponent_bound, std::copysign(exponent_bound, z[j]), z[j]);
  }
}

// The array functions take whole groups of this many arguments at a time
// and the rest one by one, which costs several times more each; so the
// engine hands them whole groups, padded with harmless arguments.
constexpr int32_t group = 8;
constexpr int32_t padded_bins = max_bins + group - 1;
static_assert(gauss_stride >= padded_bins, "a row of gauss holds the padding");

MIXFIT_INLINE int32_t whole_groups(int32_t count) { return (count + group - 1) / group * group; }

// Replaces the exponents by their exponentials. Only the run of bins from
// the first to the last exponent not below zero_exponent (or NaN) needs
// computing, rounded up to whole groups; the bins outside it get +0, what
// cr_expf gives there, as it does for the exponents of the padding.
MIXFIT_INLINE void exponentials(float *z, int32_t nbins) {
  for (int32_t j = nbins; j < padded_bins; ++j) z[j] = zero_exponent - 1.0f;
  int32_t first = 0;
  while (first < nbins && z[first] < zero_exponent) z[first++] = 0.0f;
  if (first == nbins) return;
  int32_t last = nbins - 1;
  while (last > first && z[last] < zero_exponent) --last;
  const int32_t count = whole_groups(last - first + 1);
  cr_expf_array(z + first, z + first, count);
  for (int32_t j = first + count; j < nbins; ++j) z[j] = 0.0f;
}

// Component k's values into cval and added to the model totals.
MIXFIT_INLINE void add_component(Workspace &ws, int32_t nbins, int32_t k, float factor, const float *e) {
  for (int32_t j = 0; j < nbins; ++j) {
    const float c = factor * e[j];
    ws.cval[k * cval_stride + j] = c;
    ws.mval[j] = ws.mval[j] + c;
  }
}

// A bin with no count and no model carries no information; without this rule
// its 0/0 would make the whole measure NaN.
MIXFIT_INLINE bool empty_and_unmodelled(float y, float m) { return y == 0.0f && m == 0.0f; }

MIXFIT_INLINE float least_squares(const Workspace &ws, int32_t nbins) {
  float f = 0.0f;
  for (int32_t j = 0; j < nbins; ++j) {
    const float y = ws.ybin[j], m = ws.mval[j];
    f = f + (y - m) * (y - m);
  }
  return f;
}

MIXFIT_INLINE float likelihood(const Workspace &ws, int32_t nbins) {
  float ln_m[padded_bins];
  for (int32_t j = 0; j < nbins; ++j) ln_m[j] = ws.mval[j];
  for (int32_t j = nbins; j < padded_bins; ++j) ln_m[j] = 1.0f;
  cr_logf_array(ln_m, ln_m, whole_groups(nbins));
  float f = 0.0f;
  for (int32_t j = 0; j < nbins; ++j) {
    if (empty_and_unmodelled(ws.ybin[j], ws.mval[j])) continue;
    f = f - ln_m[j] * ws.ybin[j];
  }
  return f;
}

MIXFIT_INLINE float chi_square(const Workspace &ws, int32_t nbins) {
  float f = 0.0f;
  for (int32_t j = 0; j < nbins; ++j) {
    const float y = ws.ybin[j], m = ws.mval[j];
    if (empty_and_unmodelled(y, m)) continue;
    // A negative model would make chi-square unbounded below: refuse it.
    if (m < 0.0f) {
      f = f + std::numeric_limits<float>::infinity();
    } else {
      f = f + ((y - m) * (y - m)) / m;
    }
  }
  return f;
}

MIXFIT_INLINE bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Component k's exponentials for this sigma and mean, computed unless the
// row in gauss already belongs to them.
MIXFIT_INLINE const float *component_row(Workspace &ws, int32_t nbins, int32_t k, float mu, float sigma) {
  float *row = ws.gauss + k * gauss_stride;
  if (ws.gauss_known[k] && same_bits(ws.gauss_sigma[k], sigma) && same_bits(ws.gauss_mu[k], mu)) return row;
  exponents(ws, nbins, mu, sigma, row);
  clamp_exponents(row, nbins);
  exponentials(row, nbins);
  ws.gauss_sigma[k] = sigma;
  ws.gauss_mu[k] = mu;
  ws.gauss_known[k] = true;
  return row;
}

MIXFIT_INLINE float evaluate(Workspace &ws, const Problem &p, float ytot, float area_total) {
  const int32_t n = p.ncomp;
  const float *sigma = ws.trial;
  const float *mu = ws.trial + n;
  const float *area = ws.trial + 2 * n;
  for (int32_t j = 0; j < p.nbins; ++j) ws.mval[j] = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    const float *row = component_row(ws, p.nbins, k, mu[k], sigma[k]);
    add_component(ws, p.nbins, k, (area[k] * density_factor) / sigma[k], row);
  }
  switch (p.method) {
    case MIXFIT_METHOD_LSQ:
      return least_squares(ws, p.nbins);
    case MIXFIT_METHOD_ML:
      return likelihood(ws, p.nbins);
    case MIXFIT_METHOD_ML_SCALED:
      return likelihood(ws, p.nbins) + cr_logf(area_total) * ytot;
    default:
      return chi_square(ws, p.nbins);
  }
}

float evaluate_portable(Workspace &ws, const Problem &p, float ytot, float area_total) {
  return evaluate(ws, p, ytot, area_total);
}

MIXFIT_AVX2 float evaluate_avx2(Workspace &ws, const Problem &p, float ytot, float area_total) {
  return evaluate(ws, p, ytot, area_total);
}

MIXFIT_AVX512 float evaluate_avx512(Workspace &ws, const Problem &p, float ytot, float area_total) {
  return evaluate(ws, p, ytot, area_total);
}

}  // namespace

float evaluate_model(Workspace &ws, const Problem &p, float ytot, float area_total) {
  return by_vector_path(evaluate_portable, evaluate_avx2, evaluate_avx512, ws, p, ytot, area_total);
}

}  // namespace mixfit_core
