// The mixture model of the histogram and its fit measure.
//
// The model is built component by component: the arguments of all bins form
// a row whose transcendental functions are taken at once (model_rows.hpp),
// so that every step runs over consecutive bins and vectorises. Each
// component value still gets exactly the operations of its formula, in the
// same order; the components of a bin are added in ascending order.
//
// At the bin centres, component k's value in bin j is
//   c = ((A * f) / sigma) * exp(z),  z = ((-0.5 d) d) / sigma / sigma,  d = x_j - mu,
// with f the density factor. Integrated over the bins, it is
//   c = A * (Phi(z_hi) - Phi(z_lo)),  z = (edge - mu) / sigma,
// the normal probability between the bin's edges, taken from the smaller
// tail on whichever side both edges lie, so that no difference of two
// numbers near 1 loses the tail's digits.
#include <type_traits>

#include "engine.hpp"
#include "model_rows.hpp"
#include "simd.hpp"

namespace mixfit_core {
namespace {

// Component k's values into its row of cval and added to the model totals
// in mval, from its exponentials e. The arrays lie apart in the workspace:
// restrict says so to the compiler, which otherwise checks it at run time.
template <class T>
MIXFIT_INLINE void add_centre_component(T *__restrict cval, T *__restrict mval, int32_t nbins, T factor,
                                        const T *__restrict e) {
  for (int32_t j = 0; j < nbins; ++j) {
    const T c = factor * e[j];
    cval[j] = c;
    mval[j] = mval[j] + c;
  }
}

// The probability of a bin under a unit normal, from the tails at its
// edges: both edges at or above the mean, both at or below, or one on each
// side.
template <class T>
MIXFIT_INLINE T bin_probability(T z_lo, T z_hi, T tail_lo, T tail_hi) {
  const T upper = tail_lo - tail_hi;
  const T lower = tail_hi - tail_lo;
  const T cdf_lo = select(z_lo < T(0), tail_lo, T(1) - tail_lo);
  const T cdf_hi = select(z_hi < T(0), tail_hi, T(1) - tail_hi);
  const T across = cdf_hi - cdf_lo;
  // & rather than &&: no branch, so that the loop over the bins vectorises.
  return select((z_lo >= T(0)) & (z_hi >= T(0)), upper, select((z_lo <= T(0)) & (z_hi <= T(0)), lower, across));
}

// With the regions outside, the component's tails beyond the last edge
// (overflow) and below the first (underflow) follow its bins.
template <class T>
MIXFIT_INLINE void add_integrated_component(Workspace<T> &ws, int32_t nbins, bool outside, int32_t k, T area) {
  const T *z = ws.edge_z + k * ws.row_stride;
  const T *tail = ws.edge_tail + k * ws.row_stride;
  T *cval = ws.cval + k * ws.cval_stride;
  for (int32_t j = 0; j < nbins; ++j) {
    const T c = area * bin_probability(z[j], z[j + 1], tail[j], tail[j + 1]);
    cval[j] = c;
    ws.mval[j] = ws.mval[j] + c;
  }
  if (!outside) return;
  cval[nbins] = area * probability_above(z[nbins], tail[nbins]);
  cval[nbins + 1] = area * probability_below(z[0], tail[0]);
  ws.mval[nbins] = ws.mval[nbins] + cval[nbins];
  ws.mval[nbins + 1] = ws.mval[nbins + 1] + cval[nbins + 1];
}

// The background's count in every bin, b0 + b1 (x_j - x_centre); it has
// none in the regions outside.
template <class T>
MIXFIT_INLINE void add_background(Workspace<T> &ws, const Problem &p) {
  const T b0 = ws.trial[background_index(0, p.ncomp)];
  const T b1 = p.nbackground > 1 ? ws.trial[background_index(1, p.ncomp)] : T(0);
  const T centre = static_cast<T>(p.x_centre);
  for (int32_t j = 0; j < p.nbins; ++j) ws.mval[j] = ws.mval[j] + (b0 + b1 * (ws.xbin[j] - centre));
}

template <class T>
MIXFIT_INLINE void add_components(Workspace<T> &ws, const Problem &p) {
  const int32_t n = p.ncomp;
  const T *sigma = ws.trial;
  const T *mu = ws.trial + n;
  const T *area = ws.trial + index_of(Role::area, 0, n);
  for (int32_t j = 0; j < p.regions(); ++j) ws.mval[j] = T(0);
  for (int32_t k = 0; k < n; ++k) {
    if constexpr (std::is_same_v<T, double>) {
      if (p.bins == Bins::integrated) {
        edge_row(ws, p.nbins, p.outside, k, mu[k], sigma[k]);
        add_integrated_component(ws, p.nbins, p.outside, k, area[k]);
        continue;
      }
    }
    const T *row = centre_row(ws, p.nbins, k, mu[k], sigma[k]);
    add_centre_component(ws.cval + k * ws.cval_stride, ws.mval, p.nbins, (area[k] * density_factor<T>) / sigma[k], row);
  }
  if (p.nbackground > 0) add_background(ws, p);
}

template <class T>
MIXFIT_INLINE T evaluate(Workspace<T> &ws, const Problem &p, T ytot, T area_total) {
  add_components(ws, p);
  // Only the multinomial reads the model's mass, weighted as its counts.
  const T *w = weights_of(ws, p);
  T mass = 0;
  if (rules_of(p.measure).free_scale == FreeScale::histogram_mass) mass = weighted_sum(ws.mval, w, p.regions());
  ws.mass = mass;
  return measure_value(p.measure, ws.ybin, ws.mval, w, p.regions(), ytot, area_total, mass);
}

template <class T>
T evaluate_portable(Workspace<T> &ws, const Problem &p, T ytot, T area_total) {
  return evaluate(ws, p, ytot, area_total);
}

template <class T>
MIXFIT_AVX2 T evaluate_avx2(Workspace<T> &ws, const Problem &p, T ytot, T area_total) {
  return evaluate(ws, p, ytot, area_total);
}

template <class T>
MIXFIT_AVX512 T evaluate_avx512(Workspace<T> &ws, const Problem &p, T ytot, T area_total) {
  return evaluate(ws, p, ytot, area_total);
}

}  // namespace

template <class T>
T evaluate_model(Workspace<T> &ws, const Problem &p, T ytot, T area_total) {
  return by_vector_path(evaluate_portable<T>, evaluate_avx2<T>, evaluate_avx512<T>, ws, p, ytot, area_total);
}

template float evaluate_model(Workspace<float> &, const Problem &, float, float);
template double evaluate_model(Workspace<double> &, const Problem &, double, double);

}  // namespace mixfit_core
