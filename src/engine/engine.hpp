// The phases of a fit. Each works in place on a workspace passed to it, and
// each is built for both scalar types: float for the classic rules, double
// for the model path.
#pragma once

#include <cstdint>

#include "workspace.hpp"

namespace mixfit_core {

// Bin abscissae, total count and moment estimates of every sigma and area
// (the means stay the caller's); leaves par copied into trial. Sets st.ytot
// and st.atot.
template <class T>
void estimate_start(Workspace<T> &ws, const Problem &p, FitState<T> &st);

// The start given whole: par holds the sigmas, means and areas (areas as
// the fit holds them, any positive scale under the scaled likelihood).
// Fills the abscissae and st.ytot as estimate_start does, sets st.atot to
// the sum of the areas, turns them into fractions where the measure fits
// fractions and copies par into trial.
template <class T>
void given_start(Workspace<T> &ws, const Problem &p, FitState<T> &st, bool background_from_edges);

// Evaluates trial into cval, mval and mass, and returns its fit measure.
// Under the scaled likelihood the measure includes ytot * ln(area_total).
template <class T>
T evaluate_model(Workspace<T> &ws, const Problem &p, T ytot, T area_total);

// The curvature a build makes: the measure's own (the Hessian of the
// likelihoods, the Gauss-Newton form of chi-square and least squares), or
// for every measure the Gauss-Newton form, which is never indefinite.
enum class CurvatureForm : int32_t { measure, gauss_newton };

// Negative gradient into grad and curvature into the lower triangle of curv,
// with respect to the coordinates of the parameter map, at par; reads cval
// and mval of par, and atot (scaled likelihood) or mass (multinomial).
template <class T>
void build_curvature(Workspace<T> &ws, const Problem &p, T ytot, T atot, T mass = T(0),
                     CurvatureForm form = CurvatureForm::measure);

// The Gauss-Newton curvature of a measure without second derivatives with
// each bin's derivatives multiplied by bin_scale[j], into grad and curv: the
// middle of the least-squares covariance.
template <class T>
void build_scaled_curvature(Workspace<T> &ws, const Problem &p, const T *bin_scale);

// Backs up the system in the upper triangle of curv and in dsave.
template <class T>
void save_system(Workspace<T> &ws, int32_t nsys);

// Whether the saved system, without its damping, is positive definite.
template <class T>
bool saved_system_is_positive_definite(const Workspace<T> &ws, int32_t nsys);

// The estimated distance to the minimum of the saved system, without its
// damping: 1/2 g' C^-1 g, the fall of the measure to the minimum of its
// quadratic model; NaN when C is not positive definite. Coordinate
// left_out (-1: none) stays out: a measure blind to a common scale of the
// areas falls as far with one area held, and without that area its
// curvature is no longer singular.
template <class T>
double saved_system_distance(const Workspace<T> &ws, int32_t nsys, int32_t left_out);

// Takes the damping off the diagonal of a saved system, leaving it as
// build_curvature made it.
template <class T>
void undamp_system(Workspace<T> &ws, int32_t nsys);

// Damps, solves and forms trial; returns the sum of the trial areas that
// the measure reads (0 when it reads none).
template <class T>
T solve_damped(Workspace<T> &ws, const Problem &p, T lambda, T lambda_prev);

// Tries of one iteration: the first, and the retries that follow when it
// fails, each with twice the damping of the one before.
constexpr int32_t max_tries = 11;

// The trials of the retries of an iteration, and their area sums.
template <class T>
struct Retries {
  T trial[max_tries - 1][max_par];
  T atot[max_tries - 1];
};

// After a failed first try with lambda_last: the trials of all further
// tries of the iteration, each with the bits solve_damped gives it after
// restore_system. Reads the system as the first try left it.
template <class T>
void solve_retries(const Workspace<T> &ws, const Problem &p, T lambda_last, Retries<T> &out);

// Puts the system back after a rejected try, with lambda_prev on the diagonal.
template <class T>
void restore_system(Workspace<T> &ws, int32_t nsys, T lambda_prev);

// After a build at par: a parameter on its bound, or a background term on
// the background's (no bin's background below 0), that the gradient would
// take beyond it is held there for the iteration, the system reduced to
// the directions along the bound.
template <class T>
void hold_at_bounds(Workspace<T> &ws, const Problem &p);

// The damped Newton iteration from the evaluated start in par.
template <class T>
void iterate_fit(Workspace<T> &ws, const Problem &p, FitState<T> &st);

}  // namespace mixfit_core
