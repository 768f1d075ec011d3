// Starting values: each component's sigma and area from the moments of its
// share of the histogram, split at the midpoints of the starting means; or
// a whole start given by the caller.
#include <cmath>

#include "engine.hpp"

namespace mixfit_core {
namespace {

// Bin abscissae (and edges, which only the integrated model reads) and the
// total count. New abscissae make every remembered row stale.
template <class T>
void fill_abscissae(Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  for (bool &known : ws.row_known) known = false;
  const T x0 = static_cast<T>(p.x0);
  const T dx = static_cast<T>(p.dx);
  T ytot = 0;
  for (int32_t j = 0; j < p.nbins; ++j) {
    ws.xbin[j] = x0 + static_cast<T>(j) * dx;
    ytot = ytot + ws.ybin[j];
  }
  for (int32_t e = 0; e <= p.nbins; ++e) ws.xedge[e] = x0 + (static_cast<T>(e) - T(0.5)) * dx;
  st.ytot = ytot;
}

// Component k owns the bins that lie above the midpoint below its mean and
// not above the one over it. A boundary is the number of bins whose abscissa
// does not exceed the midpoint, so a midpoint below x0, past the last bin,
// not a number or in a rounding gap still gives a boundary in 0..nbins.
template <class T>
void split_shares(Workspace<T> &ws, const Problem &p) {
  const int32_t n = p.ncomp;
  for (int32_t k = 0; k + 1 < n; ++k) ws.mid[k] = (ws.par[n + k] + ws.par[n + k + 1]) * T(0.5);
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

template <class T>
void sum_moments(Workspace<T> &ws, const Problem &p) {
  for (int32_t k = 0; k < p.ncomp; ++k) {
    ws.sy[k] = T(0);
    ws.sxy[k] = T(0);
    ws.sxxy[k] = T(0);
    for (int32_t j = ws.bound[k]; j < ws.bound[k + 1]; ++j) {
      const T x = ws.xbin[j];
      const T y = ws.ybin[j];
      ws.sy[k] += y;
      ws.sxy[k] += y * x;
      ws.sxxy[k] += y * (x * x);
    }
  }
}

// The area total of the start (before any normalisation), the areas as
// fractions where the measure fits fractions, and trial a copy of par.
template <class T>
void complete_start(Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  const int32_t n = p.ncomp;
  T atot = 0;
  for (int32_t k = 0; k < n; ++k) atot = atot + ws.par[2 * n + k];
  st.atot = atot;
  if (rules_of(p.measure).fractions) {
    for (int32_t k = 0; k < n; ++k) ws.par[2 * n + k] = ws.par[2 * n + k] / atot;
  }
  for (int32_t i = 0; i < p.npar(); ++i) ws.trial[i] = ws.par[i];
}

}  // namespace

template <class T>
void estimate_start(Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  const int32_t n = p.ncomp;
  fill_abscissae(ws, p, st);
  split_shares(ws, p);
  sum_moments(ws, p);

  // Count-weighted population variance, unclamped: an empty share gives 0/0.
  // An area at the bin centres is a density on the counts' scale, dx per
  // count; integrated over the bins it is a count.
  const T per_count = p.bins == Bins::centre ? static_cast<T>(p.dx) : T(1);
  for (int32_t k = 0; k < n; ++k) {
    const T sy = ws.sy[k];
    const T sxy = ws.sxy[k];
    ws.par[2 * n + k] = per_count * sy;
    ws.par[k] = std::sqrt((ws.sxxy[k] - (sxy * sxy) / sy) / sy);
  }
  complete_start(ws, p, st);
}

template <class T>
void given_start(Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  fill_abscissae(ws, p, st);
  complete_start(ws, p, st);
}

template void estimate_start(Workspace<float> &, const Problem &, FitState<float> &);
template void estimate_start(Workspace<double> &, const Problem &, FitState<double> &);
template void given_start(Workspace<float> &, const Problem &, FitState<float> &);
template void given_start(Workspace<double> &, const Problem &, FitState<double> &);

}  // namespace mixfit_core
