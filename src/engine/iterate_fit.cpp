// The damped Newton iteration in the manner of Levenberg and Marquardt.
//
// Each outer iteration builds the system once at par and backs it up; each
// try solves it with the current damping and scores the trial. An accepted
// try halves the damping and starts the next iteration; a rejected one
// doubles it for the next try. On the model path each built system also
// estimates how far the measure is above its minimum, 1/2 g' C^-1 g; once
// that is below the goal, the fit has converged and stops at par, whose
// system then serves the standard errors as it stands.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine.hpp"

namespace mixfit_core {
namespace {

// The damping of the first try. The classic rules start from 10000
// whatever the histogram; in double the damping starts at this fraction of
// the largest curvature on the diagonal, so that it suits the histogram's
// scale: a few hundred counts or millions take alike few steps to reach
// the region where the undamped Newton step converges.
constexpr float classic_start_lambda = 10000.0f;
constexpr double relative_start_lambda = 1e-3;

template <class T>
T start_lambda(const Workspace<T> &ws, const Problem &p) {
  if constexpr (std::is_same_v<T, float>) {
    return classic_start_lambda;
  } else {
    T largest = 0;
    for (int32_t i = 0; i < p.nsys(); ++i) largest = std::fmax(largest, std::fabs(ws.curv[i * ws.curv_stride + i]));
    return T(relative_start_lambda) * largest;
  }
}

// A trial equal to par in every bit has par's measure, and an equal measure
// is rejected: such a trial needs no evaluation. (Its area total is formed
// from the same values in the same order as the one par was scored with.)
template <class T>
bool same_as_par(const Workspace<T> &ws, int32_t npar) {
  return std::memcmp(ws.trial, ws.par, static_cast<size_t>(npar) * sizeof(T)) == 0;
}

// Scores the trial in ws.trial; if it lowers the measure, takes it and
// halves the damping.
template <class T>
bool accept_if_lower(Workspace<T> &ws, const Problem &p, FitState<T> &st, T trial_atot) {
  if (same_as_par(ws, p.npar())) return false;
  const T trial_measure = evaluate_model(ws, p, st.ytot, trial_atot);
  // Strict: a NaN on either side rejects.
  if (!(st.measure > trial_measure)) return false;
  st.lambda = st.lambda / T(2);
  st.measure = trial_measure;
  for (int32_t i = 0; i < p.npar(); ++i) ws.par[i] = ws.trial[i];
  const FreeScale scale = rules_of(p.measure).free_scale;
  if (scale == FreeScale::area_total) st.atot = trial_atot;
  if (scale == FreeScale::histogram_mass) st.mass = ws.mass;
  return true;
}

// Scores tries on the built system until one lowers the measure; returns
// false when all tries failed. Once the first try has failed, all the
// others are solved together (side by side they cost a few solves, where
// the last iteration of every fit needs ten more), then scored one by one
// as before.
template <class T>
bool try_steps(Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  ++st.tries;
  if (accept_if_lower(ws, p, st, solve_damped(ws, p, st.lambda, T(0)))) return true;
  Retries<T> retries;
  solve_retries(ws, p, st.lambda, retries);
  for (int32_t t = 0; t < max_tries - 1; ++t) {
    st.lambda = T(2) * st.lambda;
    ++st.tries;
    std::memcpy(ws.trial, retries.trial[t], static_cast<size_t>(p.npar()) * sizeof(T));
    if (accept_if_lower(ws, p, st, retries.atot[t])) return true;
  }
  st.lambda = T(2) * st.lambda;
  return false;
}

// The coordinate of the largest area where the measure is blind to a
// common scale of the areas (every area is then free, by relative steps),
// else -1.
template <class T>
int32_t scale_coordinate(const Workspace<T> &ws, const Problem &p) {
  if (rules_of(p.measure).free_scale != FreeScale::area_total) return -1;
  const int32_t first = index_of(Role::area, 0, p.ncomp), last = index_of(Role::area, p.ncomp - 1, p.ncomp);
  int32_t largest = first;
  for (int32_t f = first + 1; f <= last; ++f) {
    if (std::fabs(ws.par[f]) > std::fabs(ws.par[largest])) largest = f;
  }
  return p.map.coord[largest];
}

// The estimated distance to the minimum of the system just saved, where
// the rules ask for it.
template <class T>
void estimate_distance(const Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  if (p.estimates_distance) st.edm = saved_system_distance(ws, p.nsys(), scale_coordinate(ws, p));
}

// In double precision, an iteration whose tries all failed on a likelihood's
// own curvature that is not positive definite (away from the optimum the
// model's second derivatives can outweigh the outer products, and no
// damping then need give a step down) tries once more on the Gauss-Newton
// form, along which a small enough step lowers the measure wherever the
// gradient is not zero. The classic rules end the fit there.
template <class T>
bool try_gauss_newton(Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  if constexpr (std::is_same_v<T, float>) {
    return false;
  } else {
    if (!rules_of(p.measure).newton || saved_system_is_positive_definite(ws, p.nsys())) return false;
    // The model values are the last failed try's: the build needs par's.
    for (int32_t i = 0; i < p.npar(); ++i) ws.trial[i] = ws.par[i];
    evaluate_model(ws, p, st.ytot, st.atot);
    build_curvature(ws, p, st.ytot, st.atot, st.mass, CurvatureForm::gauss_newton);
    hold_at_bounds(ws, p);
    st.gauss_newton_system = true;
    // Far from the optimum: damping as large as the largest curvature, and
    // more from there, makes the first tries short steps down the gradient.
    st.lambda = start_lambda(ws, p) / T(relative_start_lambda);
    save_system(ws, p.nsys());
    estimate_distance(ws, p, st);
    return try_steps(ws, p, st);
  }
}

// Whether an accepted step from measure before to st.measure fell by less
// than the tolerance, relative to the new measure.
template <class T>
bool fell_below_tolerance(const Problem &p, const FitState<T> &st, T before) {
  const double fall = static_cast<double>(before) - static_cast<double>(st.measure);
  return p.tolerance > 0.0 && fall < p.tolerance * std::fabs(static_cast<double>(st.measure));
}

}  // namespace

template <class T>
void iterate_fit(Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  // 64-bit, so that maxiter + 1 cannot overflow.
  const int64_t max_steps = static_cast<int64_t>(p.maxiter) + 1;
  for (;;) {
    build_curvature(ws, p, st.ytot, st.atot, st.mass);
    hold_at_bounds(ws, p);
    st.gauss_newton_system = false;
    if (st.accepted == 0) st.lambda = start_lambda(ws, p);
    save_system(ws, p.nsys());
    estimate_distance(ws, p, st);
    // Strict: a NaN estimate (a curvature that is not positive definite)
    // never stops the fit.
    if (st.edm < p.goal) {
      st.stop = Stop::converged;
      return;
    }
    const T before = st.measure;
    if (!try_steps(ws, p, st) && !try_gauss_newton(ws, p, st)) {
      st.stop = Stop::tries_failed;
      return;
    }
    ++st.accepted;
    if (st.accepted >= max_steps) {
      st.stop = Stop::limit;
      return;
    }
    // One short fall can be a step that damping kept short; two in a row
    // mean the fit has settled (measured: within 3e-7 of the full fit's
    // measure at a tolerance of 1e-6, where one short fall stopped up to
    // 7e-6 away on coarse bins).
    st.small_falls = fell_below_tolerance(p, st, before) ? st.small_falls + 1 : 0;
    if (st.small_falls == 2) {
      st.stop = Stop::tolerance;
      return;
    }
  }
}

template void iterate_fit(Workspace<float> &, const Problem &, FitState<float> &);
template void iterate_fit(Workspace<double> &, const Problem &, FitState<double> &);

}  // namespace mixfit_core
