// A whole fit of checked blocks with its status and report: what mixfit_ex,
// mixfit_ex_from and mixfit_fit share.
#pragma once

#include <cstdint>

#include "../engine/goodness_of_fit.hpp"
#include "../engine/standard_errors.hpp"
#include "fit.hpp"
#include "mixfit.h"

namespace mixfit_core {

// Every field at its sentinel: NaN, or -1 for the counts.
void clear_report(mixfit_report &r);

// The status of refused blocks.
int32_t invalid_status(Invalid why);

// What a fit leaves beside the caller's words: its scalars, the goodness of
// fit, the standard errors of the returned parameters and where each
// parameter ended: -1 on its lower bound, +1 on its upper, 0 inside or held.
// The errors and covariance of a fit with parameters on their bounds are
// those of the fit with them held there: 0 for those parameters, as for a
// held one.
template <class T>
struct FitOutcome {
  FitState<T> st;
  GoodnessOfFit gof;
  ComponentErrors se;
  int32_t at_bound[max_par];
};

// The fit every entry makes of a valid, checked problem p on the workspace
// ws: reads the counts and start from in, writes the result into out, fills
// o and returns the status. Without errors the standard errors and
// covariance stay NaN and the status is what it would be were they all
// numbers. A background whose start leaves a bin with counts no model is
// refused (MIXFIT_BAD_BACKGROUND) before out is written.
template <class T, class D>
int32_t fit_on(Workspace<T> &ws, const Problem &p, const Source<D> &in, const Target<D> &out, Start start,
               bool errors, FitOutcome<T> &o);

// fit_on of the blocks ctl and dat on a workspace of this call's stack,
// filling r and, unless null, at_bound (npar entries); a refused background
// marks dat as a refused call.
template <class T, class D>
int32_t fit_and_report(const int32_t *ctl, const Problem &p, D *dat, mixfit_report &r, Start start, bool errors,
                       int32_t *at_bound = nullptr);

}  // namespace mixfit_core
