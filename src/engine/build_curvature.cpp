// Negative gradient and curvature of the fit measure with respect to
// relative parameter steps: Gauss-Newton for chi-square and least squares,
// the full second derivative of the model for the likelihoods.
//
// Every entry is the sum over the bins in ascending order, each bin adding
// its terms with exactly the operations of the formulas. The outer products
// run over a local copy of the lower triangle whose rows are padded to whole
// blocks of columns, so that each row update is a few full vector
// operations; the padding and the entries above the diagonal that the
// blocks also compute are never copied out.
#include "engine.hpp"
#include "simd.hpp"

namespace mixfit_core {
namespace {

constexpr int32_t block = 8;                   // columns updated together
constexpr int32_t padded = 32;                 // max_par rounded up to whole blocks
constexpr int32_t second_kinds = 5;            // second-derivative entries per component

// Residual factor V (the negative first derivative of a bin's term with
// respect to its model value) and curvature weight B (the second).
struct Weights {
  float v;
  float b;
};

MIXFIT_INLINE Weights bin_weights(int32_t method, float y, float m) {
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

// The sums of one build, kept apart from the workspace while they grow.
struct Sums {
  float curv[max_par * padded];  // lower triangle, rows padded to whole blocks
  float grad[padded];
  // The entries that also take second-derivative terms, per component:
  // (k,k), (n+k,k), (2n+k,k), (n+k,n+k), (2n+k,n+k). Their sums interleave
  // these terms with the outer products bin by bin.
  float second[second_kinds][max_comp];
};

// One bin's derivatives: dmod, B * dmod, and under the likelihoods the
// second-derivative amounts of each component.
struct BinTerms {
  float dmod[padded];
  float bdmod[padded];
  float second[second_kinds][max_comp];
};

MIXFIT_INLINE bool has_second_terms(int32_t method) {
  return method == MIXFIT_METHOD_ML || method == MIXFIT_METHOD_ML_SCALED;
}

// Derivatives of bin j's model value with respect to the relative steps of
// every parameter, and V times the second derivatives of each component's
// value where the measure needs them.
MIXFIT_INLINE void bin_terms(const Workspace &ws, const Problem &p, int32_t j, Weights wt, BinTerms &t) {
  const int32_t n = p.ncomp;
  const float *sigma = ws.par;
  const float *mu = ws.par + n;
  const float *area = ws.par + 2 * n;
  const float *c = ws.cval + j * cval_stride;
  const float x = ws.xbin[j];
  const bool fractions = p.method == MIXFIT_METHOD_ML;
  // The last fraction of the fraction likelihood follows the others.
  const float last_ratio = fractions ? c[n - 1] / area[n - 1] : 0.0f;

  for (int32_t k = 0; k < n; ++k) {
    // Order matters: every build must give the same bits.
    const float u = x - mu[k];
    const float uu = u * u;
    const float s2 = sigma[k] * sigma[k];
    t.dmod[k] = (c[k] * (uu - s2)) / s2;
    t.dmod[n + k] = ((c[k] * u) * mu[k]) / s2;
    t.dmod[2 * n + k] = fractions ? c[k] - area[k] * last_ratio : c[k];
  }
  if (has_second_terms(p.method)) {
    for (int32_t k = 0; k < n; ++k) {
      const float u = x - mu[k];
      const float uu = u * u;
      const float s2 = sigma[k] * sigma[k];
      const float w = c[k] * wt.v;
      const float q = uu / s2;
      const float s4 = s2 * s2;
      t.second[0][k] = w * ((q * q - 5.0f * q) + 2.0f);
      t.second[1][k] = (((w * mu[k]) * u) * (uu - 3.0f * s2)) / s4;
      t.second[2][k] = (w * (uu - s2)) / s2;
      t.second[3][k] = ((w * (mu[k] * mu[k])) * (uu - s2)) / s4;
      t.second[4][k] = ((w * mu[k]) * u) / s2;
    }
  }
  for (int32_t i = 0; i < padded; ++i) t.bdmod[i] = wt.b * t.dmod[i];
}

// Adds bin j's outer product to the padded lower triangle and its residual
// to grad.
MIXFIT_INLINE void accumulate_bin(Sums &s, int32_t npar, float v, const BinTerms &t) {
  for (int32_t i = 0; i < padded; ++i) s.grad[i] = s.grad[i] + v * t.dmod[i];
  for (int32_t r = 0; r < npar; ++r) {
    float *row = s.curv + r * padded;
    const float dr = t.dmod[r];
    for (int32_t b = 0; b <= r; b += block) {
      for (int32_t l = 0; l < block; ++l) row[b + l] = row[b + l] + t.bdmod[b + l] * dr;
    }
  }
}

// The entries with second-derivative terms: this bin's amounts subtracted
// before its outer products are added, as for every other entry of a bin.
MIXFIT_INLINE void accumulate_second(Sums &s, int32_t n, const BinTerms &t) {
  const float *d = t.dmod, *bd = t.bdmod;
  for (int32_t k = 0; k < n; ++k) {
    s.second[0][k] = (s.second[0][k] - t.second[0][k]) + bd[k] * d[k];
    s.second[1][k] = (s.second[1][k] - t.second[1][k]) + bd[k] * d[n + k];
    s.second[2][k] = (s.second[2][k] - t.second[2][k]) + bd[k] * d[2 * n + k];
    s.second[3][k] = (s.second[3][k] - t.second[3][k]) + bd[n + k] * d[n + k];
    s.second[4][k] = (s.second[4][k] - t.second[4][k]) + bd[n + k] * d[2 * n + k];
  }
}

// Copies the lower triangle and grad into the workspace, with the sums of
// the entries that carry second-derivative terms.
MIXFIT_INLINE void store_sums(Workspace &ws, const Problem &p, const Sums &s) {
  const int32_t npar = p.npar(), n = p.ncomp;
  for (int32_t r = 0; r < npar; ++r) {
    ws.grad[r] = s.grad[r];
    for (int32_t c = 0; c <= r; ++c) ws.curv[r * curv_stride + c] = s.curv[r * padded + c];
  }
  if (!has_second_terms(p.method)) return;
  for (int32_t k = 0; k < n; ++k) {
    ws.curv[k * curv_stride + k] = s.second[0][k];
    ws.curv[(n + k) * curv_stride + k] = s.second[1][k];
    ws.curv[(2 * n + k) * curv_stride + k] = s.second[2][k];
    ws.curv[(n + k) * curv_stride + n + k] = s.second[3][k];
    ws.curv[(2 * n + k) * curv_stride + n + k] = s.second[4][k];
  }
}

// Derivatives of the scaled likelihood's term ytot * ln(atot).
MIXFIT_INLINE void apply_area_total(Workspace &ws, const Problem &p, float ytot, float atot) {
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

MIXFIT_INLINE void clear(Sums &s, BinTerms &t, int32_t npar) {
  for (int32_t i = 0; i < npar * padded; ++i) s.curv[i] = 0.0f;
  for (int32_t i = 0; i < padded; ++i) {
    s.grad[i] = 0.0f;
    t.dmod[i] = 0.0f;  // entries from npar on stay 0
  }
  for (auto &kind : s.second) {
    for (float &v : kind) v = 0.0f;
  }
}

MIXFIT_INLINE void build(Workspace &ws, const Problem &p, float ytot, float atot) {
  const int32_t npar = p.npar();
  Sums s;
  BinTerms t;
  clear(s, t, npar);
  const bool second = has_second_terms(p.method);
  for (int32_t j = 0; j < p.nbins; ++j) {
    const Weights wt = bin_weights(p.method, ws.ybin[j], ws.mval[j]);
    bin_terms(ws, p, j, wt, t);
    accumulate_bin(s, npar, wt.v, t);
    if (second) accumulate_second(s, p.ncomp, t);
  }
  store_sums(ws, p, s);
  for (int32_t i = 0; i < npar; ++i) ws.dmod[i] = t.dmod[i];
  if (p.method == MIXFIT_METHOD_ML_SCALED) apply_area_total(ws, p, ytot, atot);
}

void build_portable(Workspace &ws, const Problem &p, float ytot, float atot) {
  build(ws, p, ytot, atot);
}

MIXFIT_AVX2 void build_avx2(Workspace &ws, const Problem &p, float ytot, float atot) {
  build(ws, p, ytot, atot);
}

}  // namespace

void build_curvature(Workspace &ws, const Problem &p, float ytot, float atot) {
  if (avx2_in_use()) {
    build_avx2(ws, p, ytot, atot);
  } else {
    build_portable(ws, p, ytot, atot);
  }
}

}  // namespace mixfit_core
