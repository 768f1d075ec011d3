// Negative gradient and curvature of the fit measure with respect to
// relative parameter steps: Gauss-Newton for chi-square and least squares,
// the full second derivative of the model for the likelihoods.
#include "engine.hpp"

namespace mixfit_core {
namespace {

// Residual factor V (the negative first derivative of a bin's term with
// respect to its model value) and curvature weight B (the second).
struct Weights {
  float v;
  float b;
};

Weights bin_weights(int32_t method, float y, float m) {
  // y/m is formed first, so an empty bin gives V = -1 or 0 and B = 0 for any
  // nonzero m, and an empty bin without model is given the same values.
  const bool empty_and_unmodelled = y == 0.0f && m == 0.0f;
  switch (method) {
    case MIXFIT_METHOD_LSQ:
      return {2.0f * (y - m), 2.0f};
    case MIXFIT_METHOD_ML:
    case MIXFIT_METHOD_ML_SCALED: {
      if (empty_and_unmodelled) return {0.0f, 0.0f};
      const float r = y / m;
      return {r, r / m};
    }
    default: {
      if (empty_and_unmodelled) return {-1.0f, 0.0f};
      const float r = y / m;
      return {r * r - 1.0f, ((2.0f * r) * r) / m};
    }
  }
}

// Derivatives of bin j's model value with respect to the relative steps of
// every parameter into dmod; under the likelihoods also subtracts V times the
// second derivatives of each component's value from the lower triangle.
void bin_derivatives(Workspace &ws, const Problem &p, int32_t j, float v) {
  const int32_t n = p.ncomp;
  const float *sigma = ws.par;
  const float *mu = ws.par + n;
  const float *area = ws.par + 2 * n;
  const float *c = ws.cval + j * cval_stride;
  const bool second = p.method == MIXFIT_METHOD_ML || p.method == MIXFIT_METHOD_ML_SCALED;
  // The last fraction of the fraction likelihood follows the others.
  const float last_ratio = p.method == MIXFIT_METHOD_ML ? c[n - 1] / area[n - 1] : 0.0f;

  for (int32_t k = 0; k < n; ++k) {
    // Order matters: every build must give the same bits.
    const float u = ws.xbin[j] - mu[k];
    const float uu = u * u;
    const float s2 = sigma[k] * sigma[k];
    ws.dmod[k] = (c[k] * (uu - s2)) / s2;
    ws.dmod[n + k] = ((c[k] * u) * mu[k]) / s2;
    ws.dmod[2 * n + k] = p.method == MIXFIT_METHOD_ML ? c[k] - area[k] * last_ratio : c[k];
    if (!second) continue;

    const float w = c[k] * v;
    const float q = uu / s2;
    const float s4 = s2 * s2;
    float *row_s = ws.curv + k * curv_stride;
    float *row_m = ws.curv + (n + k) * curv_stride;
    float *row_a = ws.curv + (2 * n + k) * curv_stride;
    row_s[k] = row_s[k] - w * ((q * q - 5.0f * q) + 2.0f);
    row_m[k] = row_m[k] - (((w * mu[k]) * u) * (uu - 3.0f * s2)) / s4;
    row_a[k] = row_a[k] - (w * (uu - s2)) / s2;
    row_m[n + k] = row_m[n + k] - ((w * (mu[k] * mu[k])) * (uu - s2)) / s4;
    row_a[n + k] = row_a[n + k] - ((w * mu[k]) * u) / s2;
  }
}

// Adds bin j's outer product to the lower triangle and its residual to grad.
void accumulate_bin(Workspace &ws, int32_t npar, Weights wt) {
  for (int32_t i = 0; i < npar; ++i) ws.grad[i] = ws.grad[i] + wt.v * ws.dmod[i];
  for (int32_t r = 0; r < npar; ++r) {
    float *row = ws.curv + r * curv_stride;
    const float dr = ws.dmod[r];
    for (int32_t c = 0; c <= r; ++c) row[c] = row[c] + (wt.b * ws.dmod[c]) * dr;
  }
}

// Derivatives of the scaled likelihood's term ytot * ln(atot).
void apply_area_total(Workspace &ws, const Problem &p, float ytot, float atot) {
  const int32_t n = p.ncomp;
  const float *area = ws.par + 2 * n;
  const float g = ytot / atot;
  const float h = (ytot / atot) / atot;
  for (int32_t k = 0; k < n; ++k) ws.grad[2 * n + k] = ws.grad[2 * n + k] - g * area[k];
  for (int32_t i = 0; i < n; ++i) {
    float *row = ws.curv + (2 * n + i) * curv_stride + 2 * n;
    for (int32_t l = 0; l <= i; ++l) row[l] = row[l] - (h * area[l]) * area[i];
  }
}

}  // namespace

void build_curvature(Workspace &ws, const Problem &p, float ytot, float atot) {
  const int32_t npar = p.npar();
  // Only the lower triangle is the system; save_system overwrites the upper.
  for (int32_t r = 0; r < npar; ++r) {
    ws.grad[r] = 0.0f;
    for (int32_t c = 0; c <= r; ++c) ws.curv[r * curv_stride + c] = 0.0f;
  }
  for (int32_t j = 0; j < p.nbins; ++j) {
    const Weights wt = bin_weights(p.method, ws.ybin[j], ws.mval[j]);
    bin_derivatives(ws, p, j, wt.v);
    accumulate_bin(ws, npar, wt);
  }
  if (p.method == MIXFIT_METHOD_ML_SCALED) apply_area_total(ws, p, ytot, atot);
}

}  // namespace mixfit_core
