// The mixture model of the histogram and the four fit measures.
#include <cmath>
#include <limits>

#include "engine.hpp"
#include "fmath.hpp"

namespace mixfit_core {
namespace {

// Single-precision value of the decimal 0.398942 (bits 3ECC4220), the density
// factor of the model; not the correctly rounded 1/sqrt(2 pi).
constexpr float density_factor = 0.398942f;

// Exponents beyond this magnitude are clamped; the exponential is +0 long
// before, so the clamp only turns an infinite exponent into NaN.
constexpr float exponent_bound = 174.0f;

float component_value(float x, float sigma, float mu, float area) {
  // Order matters: every build must give the same bits.
  const float d = x - mu;
  float z = ((-0.5f * d) * d) / sigma / sigma;
  if (std::fabs(z) > exponent_bound) z = (z / std::fabs(z)) * exponent_bound;
  return ((area * density_factor) / sigma) * cr_expf(z);
}

// A bin with no count and no model carries no information; without this rule
// its 0/0 would make the whole measure NaN.
bool empty_and_unmodelled(float y, float m) { return y == 0.0f && m == 0.0f; }

// Adds bin j's term of the measure to f.
float add_bin_term(int32_t method, float f, float y, float m) {
  switch (method) {
    case MIXFIT_METHOD_LSQ:
      return f + (y - m) * (y - m);
    case MIXFIT_METHOD_ML:
    case MIXFIT_METHOD_ML_SCALED:
      if (empty_and_unmodelled(y, m)) return f;
      return f - cr_logf(m) * y;
    default:
      if (empty_and_unmodelled(y, m)) return f;
      // A negative model would make chi-square unbounded below: refuse it.
      if (m < 0.0f) return f + std::numeric_limits<float>::infinity();
      return f + ((y - m) * (y - m)) / m;
  }
}

}  // namespace

float evaluate_model(Workspace &ws, const Problem &p, float ytot, float area_total) {
  const int32_t n = p.ncomp;
  const float *sigma = ws.trial;
  const float *mu = ws.trial + n;
  const float *area = ws.trial + 2 * n;
  float f = 0.0f;
  for (int32_t j = 0; j < p.nbins; ++j) {
    float *c = ws.cval + j * cval_stride;
    float m = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
      c[k] = component_value(ws.xbin[j], sigma[k], mu[k], area[k]);
      m = m + c[k];
    }
    ws.mval[j] = m;
    f = add_bin_term(p.method, f, ws.ybin[j], m);
  }
  if (p.method == MIXFIT_METHOD_ML_SCALED) f = f + cr_logf(area_total) * ytot;
  return f;
}

}  // namespace mixfit_core
