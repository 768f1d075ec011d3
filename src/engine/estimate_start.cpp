// Starting values: each component's sigma and area from the moments of its
// share of the histogram, split at the midpoints of the starting means; or
// a whole start given by the caller.
#include <cmath>

#include "engine.hpp"

namespace mixfit_core {
namespace {

// New abscissae make every remembered row of exponentials stale.
void fill_abscissae(Workspace &ws, const Problem &p, FitState &st) {
  for (bool &known : ws.gauss_known) known = false;
  float ytot = 0.0f;
  for (int32_t j = 0; j < p.nbins; ++j) {
    ws.xbin[j] = p.x0 + static_cast<float>(j) * p.dx;
    ytot = ytot + ws.ybin[j];
  }
  st.ytot = ytot;
}

// Component k owns the bins that lie above the midpoint below its mean and
// not above the one over it. A boundary is the number of bins whose abscissa
// does not exceed the midpoint, so a midpoint below x0, past the last bin,
// not a number or in a rounding gap still gives a boundary in 0..nbins.
void split_shares(Workspace &ws, const Problem &p) {
  const int32_t n = p.ncomp;
  for (int32_t k = 0; k + 1 < n; ++k) ws.mid[k] = (ws.par[n + k] + ws.par[n + k + 1]) * 0.5f;
  ws.bound[0] = 0;
  for (int32_t k = 1; k < n; ++k) {
    int32_t below = 0;
    for (int32_t j = 0; j < p.nbins; ++j) {
      if (ws.xbin[j] <= ws.mid[k - 1]) ++below;
    }
    ws.bound[k] = below;
  }
  ws.bound[n] = p.nbins;
}

void sum_moments(Workspace &ws, const Problem &p) {
  for (int32_t k = 0; k < p.ncomp; ++k) {
    ws.sy[k] = 0.0f;
    ws.sxy[k] = 0.0f;
    ws.sxxy[k] = 0.0f;
    for (int32_t j = ws.bound[k]; j < ws.bound[k + 1]; ++j) {
      const float x = ws.xbin[j];
      const float y = ws.ybin[j];
      ws.sy[k] += y;
      ws.sxy[k] += y * x;
      ws.sxxy[k] += y * (x * x);
    }
  }
}

// The area total of the start (before any normalisation), the areas as
// fractions under the fraction likelihood, and trial a copy of par.
void complete_start(Workspace &ws, const Problem &p, FitState &st) {
  const int32_t n = p.ncomp;
  float atot = 0.0f;
  for (int32_t k = 0; k < n; ++k) atot = atot + ws.par[2 * n + k];
  st.atot = atot;
  if (p.method == MIXFIT_METHOD_ML) {
    for (int32_t k = 0; k < n; ++k) ws.par[2 * n + k] = ws.par[2 * n + k] / atot;
  }
  for (int32_t i = 0; i < p.npar(); ++i) ws.trial[i] = ws.par[i];
}

}  // namespace

void estimate_start(Workspace &ws, const Problem &p, FitState &st) {
  const int32_t n = p.ncomp;
  fill_abscissae(ws, p, st);
  split_shares(ws, p);
  sum_moments(ws, p);

  // Count-weighted population variance, unclamped: an empty share gives 0/0.
  for (int32_t k = 0; k < n; ++k) {
    const float sy = ws.sy[k];
    const float sxy = ws.sxy[k];
    ws.par[2 * n + k] = p.dx * sy;
    ws.par[k] = std::sqrt((ws.sxxy[k] - (sxy * sxy) / sy) / sy);
  }
  complete_start(ws, p, st);
}

void given_start(Workspace &ws, const Problem &p, FitState &st) {
  fill_abscissae(ws, p, st);
  complete_start(ws, p, st);
}

}  // namespace mixfit_core
