// The re-entrant entry point: the same fit as mixfit, on a workspace of the
// caller's stack, with a status and a report of what happened.
#include <cmath>
#include <limits>

#include "../engine/engine.hpp"
#include "../engine/goodness_of_fit.hpp"
#include "../engine/standard_errors.hpp"
#include "fit.hpp"
#include "fpenv.hpp"
#include "mixfit.h"

namespace mixfit_core {
namespace {

void clear_report(mixfit_report &r) {
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  const double nan_d = std::numeric_limits<double>::quiet_NaN();
  r.method = -1;
  r.stop = -1;
  r.accepted = -1;
  r.tries = -1;
  r.start_measure = nan_f;
  r.final_measure = nan_f;
  r.lambda = nan_f;
  r.dof = -1;
  r.chi2 = nan_d;
  r.loglik = nan_d;
  for (int32_t k = 0; k < max_comp; ++k) {
    r.se_sigma[k] = nan_d;
    r.se_mean[k] = nan_d;
    r.se_area[k] = nan_d;
  }
}

int32_t invalid_status(Invalid why) {
  switch (why) {
    case Invalid::ncomp:
      return MIXFIT_BAD_NCOMP;
    case Invalid::nbins:
      return MIXFIT_BAD_NBINS;
    case Invalid::method:
      return MIXFIT_BAD_METHOD;
    case Invalid::x0:
      return MIXFIT_BAD_X0;
    default:
      return MIXFIT_BAD_DX;
  }
}

// The last evaluation may have been a rejected try: evaluate par again, so
// that mval and the system describe the parameters the fit returns. A fit
// whose last tries all failed built its last system at these parameters,
// from the same values, and the solves changed only its diagonal's damping
// (they eliminate a copy): that system needs no second build.
void rebuild_at_result(Workspace &ws, const Problem &p, const FitState &st) {
  for (int32_t i = 0; i < p.npar(); ++i) ws.trial[i] = ws.par[i];
  evaluate_model(ws, p, st.ytot, st.atot);
  if (st.stop == Stop::tries_failed) {
    undamp_system(ws, p.nsys());
  } else {
    build_curvature(ws, p, st.ytot, st.atot);
  }
}

// Every returned value finite, every sigma and area positive.
bool result_is_sound(const float *out, int32_t ncomp) {
  for (int32_t i = 0; i < 3 * ncomp; ++i) {
    if (!std::isfinite(out[i])) return false;
  }
  for (int32_t k = 0; k < ncomp; ++k) {
    if (!(out[k] > 0.0f) || !(out[2 * ncomp + k] > 0.0f)) return false;
  }
  return true;
}

// When several outcomes apply, the one that says most about the returned
// parameters wins: a fit that never started, then one that never moved, then
// an unusable result, then missing errors.
int32_t fit_status(const Problem &p, const FitState &st, bool sound, bool errors) {
  if (std::isnan(st.start_measure)) return MIXFIT_NAN_START;
  if (p.maxiter >= 0 && st.accepted == 0) return MIXFIT_NO_STEP;
  if (!sound) return MIXFIT_BAD_RESULT;
  if (!errors) return MIXFIT_NO_ERRORS;
  return MIXFIT_OK;
}

void fill_report(const Problem &p, const FitState &st, const GoodnessOfFit &gof,
                 const ComponentErrors &se, mixfit_report &r) {
  r.method = p.method;
  r.stop = static_cast<int32_t>(st.stop);
  r.accepted = st.accepted;
  r.tries = st.tries;
  r.start_measure = st.start_measure;
  r.final_measure = st.measure;
  if (st.stop != Stop::not_run) r.lambda = st.lambda;
  r.dof = gof.dof;
  r.chi2 = gof.chi2;
  r.loglik = gof.loglik;
  for (int32_t k = 0; k < p.ncomp; ++k) {
    r.se_sigma[k] = se.sigma[k];
    r.se_mean[k] = se.mean[k];
    r.se_area[k] = se.area[k];
  }
}

int32_t fit_and_report(const int32_t *ctl, float *dat, mixfit_report &r, Start start) {
  Problem p;
  const Invalid why = read_problem(ctl, dat, p);
  if (why != Invalid::none) {
    mark_invalid(ctl, dat);
    return invalid_status(why);
  }
  Workspace ws;  // on this call's stack: nothing is shared between calls
  FitState st;
  fit_parameters(ws, p, dat, st, start);
  rebuild_at_result(ws, p, st);
  const GoodnessOfFit gof = goodness_of_fit(ws, p, st.ytot, st.atot);
  ComponentErrors se;
  const bool errors = standard_errors(ws, p, st.ytot, gof, se);
  write_result(ws, p, dat, st);
  fill_report(p, st, gof, se, r);
  return fit_status(p, st, result_is_sound(dat + MIXFIT_DAT_PAR, p.ncomp), errors);
}

int32_t checked_fit(const int32_t *ctl, float *dat, mixfit_report *report, Start start) {
  mixfit_report unused;
  mixfit_report &r = report != nullptr ? *report : unused;
  clear_report(r);
  if (ctl == nullptr || dat == nullptr) return MIXFIT_BAD_POINTER;
  const DefaultFloatEnv env;
  return fit_and_report(ctl, dat, r, start);
}

}  // namespace
}  // namespace mixfit_core

extern "C" MIXFIT_API int32_t mixfit_ex(const int32_t *ctl, float *dat, mixfit_report *report) {
  return mixfit_core::checked_fit(ctl, dat, report, mixfit_core::Start::moments);
}

extern "C" MIXFIT_API int32_t mixfit_ex_from(const int32_t *ctl, float *dat, mixfit_report *report) {
  return mixfit_core::checked_fit(ctl, dat, report, mixfit_core::Start::given);
}
