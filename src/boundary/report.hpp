// A whole fit of checked blocks with its status and report: what mixfit_ex,
// mixfit_ex_from and mixfit_fit share.
#pragma once

#include <cstdint>

#include "fit.hpp"
#include "mixfit.h"

namespace mixfit_core {

// Every field at its sentinel: NaN, or -1 for the counts.
void clear_report(mixfit_report &r);

// The status of refused blocks.
int32_t invalid_status(Invalid why);

// Fits the valid problem p from the blocks ctl and dat with the engine's
// scalar T, writes the result into dat, fills r and returns the status.
// Without errors the standard errors and covariance stay NaN and the status
// is what it would be were they all numbers. A background whose start leaves
// a bin with counts no model is refused. at_bound (npar entries, unless
// null) receives where each parameter ended (write_result); the errors and
// covariance of a fit with parameters on their bounds are those of the fit
// with them held there: 0 for those parameters, as for a held one.
template <class T, class D>
int32_t fit_and_report(const int32_t *ctl, const Problem &p, D *dat, mixfit_report &r, Start start, bool errors,
                       int32_t *at_bound = nullptr);

}  // namespace mixfit_core
