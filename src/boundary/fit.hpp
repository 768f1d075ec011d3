// One whole fit on a given workspace: checks the blocks, runs the phases and
// writes the result back. Shared by every entry point; D is the type of the
// caller's dat words (float, or double for mixfit_fit) and T the scalar of
// the engine.
#pragma once

#include <cmath>
#include <cstdint>

#include "../engine/workspace_layout.hpp"
#include "mixfit.h"

namespace mixfit_core {

// Why a call's blocks were refused.
enum class Invalid : int32_t { none = 0, ncomp, nbins, method, x0, dx };

// The method code that fits ncomp components when method is asked for: one
// component cannot be fitted by chi-square, so each measure moves up one,
// and the scaled likelihood, having no successor, stays.
int32_t method_in_force(int32_t method, int32_t ncomp);

// The engine's measure of a method code in force, and back: under
// integrated bins the likelihoods are the multinomial and the extended
// Poisson likelihood.
Measure measure_of(int32_t method, Bins bins);
int32_t method_code(Measure measure);

// The settings of a call: the classic rules, or the model path's.
struct Settings {
  Bins bins = Bins::centre;
  bool sigma_steps = false;
  double tolerance = 0.0;
  double goal = 0.0;                // estimated distance to the minimum that stops the fit; 0: none
  bool estimates_distance = false;  // the model path: every build estimates that distance
  bool refined_start = false;  // the moment start split by ascending mean and refined by EM
  Constraints constraints;     // parameters held, sigmas shared, background terms
  bool outside = false;        // integrated bins: the counts beyond the edges are known
  double underflow = 0.0;      // counts below the first edge, when outside
  double overflow = 0.0;       // counts above the last edge, when outside
  // The variance of each of the nbins counts, when the histogram was filled
  // with weights (each positive where its count is, not negative, and read
  // during the fit); null: Poisson counts. The model path alone, under a
  // measure that takes_variances.
  const double *variances = nullptr;
};

// The problem of ncomp components and nbins bins, with the method code in
// force, under the given settings: the measure, the parameter map, and the
// fit's coordinates (with means moved in sigmas, the fit works from x0 as
// its origin, where a shift of the axis changes no bit).
Problem make_problem(int32_t ncomp, int32_t nbins, int32_t method, int32_t maxiter, double x0, double dx,
                     const Settings &settings = Settings());

// Why a call of ncomp components and nbins bins (at most most_comp and
// most_bins), by method, from x0 in steps of dx is refused, or none.
template <class T>
Invalid why_invalid(int32_t ncomp, int32_t nbins, int32_t most_comp, int32_t most_bins, int32_t method, T x0, T dx) {
  if (ncomp < 1 || ncomp > most_comp) return Invalid::ncomp;
  if (nbins < 1 || nbins > most_bins) return Invalid::nbins;
  if (method < MIXFIT_METHOD_CHI2 || method > MIXFIT_METHOD_ML_SCALED) return Invalid::method;
  if (!std::isfinite(x0)) return Invalid::x0;
  if (!std::isfinite(dx) || !(dx > T(0))) return Invalid::dx;
  return Invalid::none;
}

// Checks ctl and the two scalars of dat, rounded to T; on success fills the
// problem under the settings, with the method code in force.
template <class T, class D>
Invalid read_problem(const int32_t *ctl, const D *dat, Problem &p, const Settings &settings = Settings());

// Where the starting sigmas and areas come from: the moments of each mean's
// share of the histogram (mixfit, mixfit_ex), or the caller's block
// (mixfit_ex_from); components: the caller's block, with the background's
// start from the histogram's edges.
enum class Start : int32_t { moments, given, components };

// The caller's words a fit reads: the counts of the bins, the parameter
// section (sigmas, means, areas, in the returned units) and the
// background's terms. A dat block's words, or a histogram's counts and a
// parameter table's values gathered in the order of the parameter vector.
template <class D>
struct Source {
  const D *counts;
  const D *par;
  const D *background;
};

// The caller's words a fit writes its result into: the parameter section
// and the background's terms.
template <class D>
struct Target {
  D *par;
  D *background;
};

template <class D>
Source<D> source_of(const D *dat) {
  return {dat + MIXFIT_DAT_Y, dat + MIXFIT_DAT_PAR, dat + MIXFIT_DAT_B0};
}

template <class D>
Target<D> target_of(D *dat) {
  return {dat + MIXFIT_DAT_PAR, dat + MIXFIT_DAT_B0};
}

// Whether a start from start reads parameter i's word: a mean always, a
// held parameter always, a sigma or area from any start but the moments',
// a background term from a start given whole.
bool start_reads(const Problem &p, Start start, int32_t i);

// The two halves of a fit, for callers that look at the fitted parameters
// in the fit's own units before the areas are rescaled.
// fit_parameters reads the means (or the whole start) and counts from dat,
// forms the start and iterates; par then holds the fitted parameters, areas
// as fitted.
template <class T, class D>
void fit_parameters(Workspace<T> &ws, const Problem &p, const D *dat, FitState<T> &st,
                    Start start = Start::moments);
// start_parameters is fit_parameters up to the iteration: the start formed
// and evaluated.
template <class T, class D>
void start_parameters(Workspace<T> &ws, const Problem &p, const Source<D> &in, FitState<T> &st, Start start);
// write_result rescales the areas of par to the returned units and writes par
// into the caller's words, in the caller's coordinates, a parameter on its
// bound as that bound; at_bound (npar entries, unless null) receives where
// each ended: -1 on its lower bound, +1 on its upper, 0 inside or held.
template <class T, class D>
void write_result(Workspace<T> &ws, const Problem &p, const Target<D> &out, const FitState<T> &st,
                  int32_t *at_bound = nullptr);

// The status of the bounds of p against the start (npar values in the
// parameters' order, in the caller's units; only those the start reads are
// looked at): MIXFIT_BAD_BOUND for a bound that is NaN, a lower bound not
// below its upper one, a start outside its bounds, or a bound on an area
// that the measure cannot hold to one (areas on the free scale of the
// scaled likelihood, the dependent last fraction); else MIXFIT_OK.
int32_t check_bounds(const Problem &p, const double *start, Start kind);

// Runs the whole classic fit of a valid problem and writes sigmas, means and
// areas into dat words 10 to 10 + 3*ncomp - 1.
void run_fit(Workspace<float> &ws, const Problem &p, float *dat, FitState<float> &st);

// The weight of every bin's term into wbin, from the counts in ybin and the
// problem's variances; the histogram's in the regions outside.
template <class T>
void read_weights(Workspace<T> &ws, const Problem &p);

// Whether the start's model, background and all, is above 0 in every bin
// with counts (mval holds the start's model).
template <class T>
bool background_start_is_sound(const Workspace<T> &ws, const Problem &p);

// Whether every count, read as T, is finite and not negative: the measures
// take each count for a number of events.
template <class T, class D>
bool counts_are_sound(const Problem &p, const D *counts);

// Marks the parameter section of a refused call with the quiet NaN (of
// float, 0x7FC00000, widened in a double block), when ncomp says how long
// that section is.
template <class D>
void mark_invalid(const int32_t *ctl, D *dat);

}  // namespace mixfit_core
