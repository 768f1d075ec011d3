// The fixed working storage of one fit and the scalars that describe a call.
#pragma once

#include <cstdint>

#include "mixfit.h"

namespace mixfit_core {

constexpr int32_t max_comp = MIXFIT_MAX_COMP;
constexpr int32_t max_bins = MIXFIT_MAX_BINS;
constexpr int32_t max_par = MIXFIT_MAX_PAR;
// Entries per component in cval: component k's value in bin j is
// cval[k * cval_stride + j], so that the evaluation stores whole rows.
constexpr int32_t cval_stride = max_bins;
constexpr int32_t curv_stride = max_par;   // entries per row of curv
// Entries per component in gauss: the bins, and room to pad them to whole
// groups of eight arguments for the exponential.
constexpr int32_t gauss_stride = max_bins + 7;

// All arrays of a fit, sized for the largest problem. A call writes only the
// ranges it uses and uses nothing it has not written itself, so an instance
// never needs clearing.
struct Workspace {
  float par[max_par];    // current parameters: sigmas, means, areas
  float trial[max_par];  // parameters of the try being scored
  float xbin[max_bins];  // abscissa of each bin
  float ybin[max_bins];  // observed count of each bin
  float cval[max_comp * cval_stride];  // component values of the last evaluation
  float mval[max_bins];                // model totals of the last evaluation
  // The exponentials of each component's bins as last computed, and the
  // sigma and mean they were computed for (valid once gauss_known is set):
  // a try that leaves both unchanged needs none of them again.
  float gauss[max_comp * gauss_stride];
  float gauss_sigma[max_comp];
  float gauss_mu[max_comp];
  bool gauss_known[max_comp];
  float curv[max_par * curv_stride];   // curvature (lower triangle) and its backup (upper)
  float grad[max_par];   // negative gradient, right-hand side of the system
  float dmod[max_par];   // derivatives of one bin's model value
  float dsave[max_par];  // backup of the undamped diagonal
  float step[max_par];   // solution of the damped system, then absolute steps
  float mid[max_comp - 1];    // midpoints between neighbouring starting means
  int32_t bound[max_comp + 1];  // component k owns bins bound[k]..bound[k+1]-1
  float sy[max_comp];    // sum of counts in each component's share
  float sxy[max_comp];   // sum of count * abscissa
  float sxxy[max_comp];  // sum of count * abscissa^2
};

// Sizes and settings of one call, read from the blocks and checked.
struct Problem {
  int32_t ncomp;
  int32_t nbins;
  int32_t method;  // the code in force after the one-component adjustment
  int32_t maxiter;
  float x0;
  float dx;

  int32_t npar() const { return 3 * ncomp; }
  // The fraction likelihood does not solve for its dependent last area.
  int32_t nsys() const { return method == MIXFIT_METHOD_ML ? npar() - 1 : npar(); }
};

// Why the damped iteration stopped.
enum class Stop : int32_t {
  not_run = 0,      // maxiter negative: no iteration asked for
  limit = 1,        // maxiter + 1 steps accepted
  tries_failed = 2  // an iteration failed all its tries
};

// The scalars of one call, shared by the phases.
struct FitState {
  float ytot = 0.0f;           // sum of all counts
  float atot = 0.0f;           // sum of the areas of par (kept current under method 4)
  float lambda = 0.0f;         // damping term
  float start_measure = 0.0f;  // measure of the starting parameters
  float measure = 0.0f;        // measure of par
  int32_t accepted = 0;        // accepted steps
  int32_t tries = 0;           // damped attempts over the whole fit
  Stop stop = Stop::not_run;
};

}  // namespace mixfit_core
