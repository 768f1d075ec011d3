// A whole fit with its status and report: the fit, the model and system at
// the returned parameters, their goodness of fit and standard errors.
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../engine/bounds.hpp"
#include "../engine/engine.hpp"

namespace mixfit_core {
namespace {

// The problem whose errors a fit reports: p itself, or with every
// parameter that ended on its own bound held there.
template <class T>
Problem problem_of_errors(const Workspace<T> &ws, const Problem &p) {
  Problem q = p;
  for (int32_t f = 0; f < p.npar(); ++f) {
    if (bound_side(ws, p, f) != 0) q.map = holding(q.map, f);
  }
  return q;
}

// Makes mval (and, for the errors, the system of errors_problem) describe
// the parameters the fit returns. A fit that ended on an iteration whose
// tries all failed last evaluated a rejected try, and par is evaluated
// again; any other ended on par's own evaluation (the start's, or an
// accepted try's), which stands. A fit whose last tries all failed on the
// measure's own curvature built its last system at these parameters, from
// the same values, and the solves changed only its diagonal's damping (they
// eliminate a copy): that system needs no second build. Nor does that of a
// fit that converged, which stopped right after building it.
template <class T>
void rebuild_at_result(Workspace<T> &ws, const Problem &p, const Problem &errors_problem, const FitState<T> &st,
                       bool system) {
  if (st.stop == Stop::tries_failed) {
    for (int32_t i = 0; i < p.npar(); ++i) ws.trial[i] = ws.par[i];
    evaluate_model(ws, p, st.ytot, st.atot);
  }
  if (!system) return;
  // The last system is the measure's own at par, unless it was the
  // Gauss-Newton form, held a parameter on its bound, or the errors hold
  // one there.
  const bool last_built_here = (st.stop == Stop::tries_failed && !st.gauss_newton_system) || st.stop == Stop::converged;
  // (An iteration ran, so that its holds are set.)
  const bool held_on_bound = last_built_here && (p.nbackground > 0 || p.bounded()) && ws.nbound > 0;
  if (last_built_here && !held_on_bound && errors_problem.nsys() == p.nsys()) {
    undamp_system(ws, p.nsys());
  } else {
    build_curvature(ws, errors_problem, st.ytot, st.atot, st.mass);
  }
}

// Every returned value finite, every sigma and area positive.
template <class D>
bool result_is_sound(const D *out, int32_t ncomp) {
  for (int32_t i = 0; i < component_parameters(ncomp); ++i) {
    if (!std::isfinite(out[i])) return false;
  }
  for (int32_t k = 0; k < ncomp; ++k) {
    if (!(out[index_of(Role::sigma, k, ncomp)] > D(0)) || !(out[index_of(Role::area, k, ncomp)] > D(0))) return false;
  }
  return true;
}

// When several outcomes apply, the one that says most about the returned
// parameters wins: a fit that never started, then one that never moved, then
// an unusable result, then missing errors.
template <class T>
int32_t fit_status(const Problem &p, const FitState<T> &st, bool sound, bool errors) {
  if (std::isnan(st.start_measure)) return MIXFIT_NAN_START;
  // A start already at the minimum needs no step.
  if (p.maxiter >= 0 && st.accepted == 0 && st.stop != Stop::converged) return MIXFIT_NO_STEP;
  if (!sound) return MIXFIT_BAD_RESULT;
  if (!errors) return MIXFIT_NO_ERRORS;
  return MIXFIT_OK;
}

template <class T>
void fill_report(const Problem &p, const FitOutcome<T> &o, mixfit_report &r) {
  const FitState<T> &st = o.st;
  const GoodnessOfFit &gof = o.gof;
  const ComponentErrors &se = o.se;
  r.method = method_code(p.measure);
  r.stop = static_cast<int32_t>(st.stop);
  r.accepted = st.accepted;
  r.tries = st.tries;
  r.start_measure = static_cast<float>(st.start_measure);
  r.final_measure = static_cast<float>(st.measure);
  if (st.stop != Stop::not_run) r.lambda = static_cast<float>(st.lambda);
  r.dof = gof.dof;
  r.chi2 = gof.chi2;
  r.loglik = gof.loglik;
  for (int32_t k = 0; k < p.ncomp; ++k) {
    r.se_sigma[k] = se.sigma[k];
    r.se_mean[k] = se.mean[k];
    r.se_area[k] = se.area[k];
  }
  r.measure = static_cast<double>(st.measure);
  r.edm = st.edm;
  r.nfree = determined_parameters(p);
  for (int32_t i = 0; i < p.npar(); ++i) {
    for (int32_t l = 0; l < p.npar(); ++l) r.covariance[i * MIXFIT_MAX_MODEL_PAR + l] = se.covariance[i][l];
  }
  for (int32_t t = 0; t < p.nbackground; ++t) r.se_background[t] = se.background[t];
  r.held = 0;
  for (int32_t i = 0; i < p.npar(); ++i) {
    if (p.table.par[i].held) r.held |= uint32_t{1} << i;
  }
}

}  // namespace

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
  r.measure = nan_d;
  r.nfree = -1;
  r.reserved = 0;
  for (double &c : r.covariance) c = nan_d;
  r.se_background[0] = r.se_background[1] = nan_d;
  r.held = 0;
  r.reserved2 = 0;
  r.edm = nan_d;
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

template <class T, class D>
int32_t fit_on(Workspace<T> &ws, const Problem &p, const Source<D> &in, const Target<D> &out, Start start,
               bool errors, FitOutcome<T> &o) {
  FitState<T> &st = o.st;
  start_parameters(ws, p, in, st, start);
  if (p.nbackground > 0 && !background_start_is_sound(ws, p)) return MIXFIT_BAD_BACKGROUND;
  if (p.maxiter >= 0) iterate_fit(ws, p, st);
  const Problem errors_problem = problem_of_errors(ws, p);
  rebuild_at_result(ws, p, errors_problem, st, errors);
  o.gof = goodness_of_fit(ws, p, st);
  if (!errors) clear_errors(o.se);
  const bool determined = !errors || standard_errors(ws, errors_problem, st, o.gof, o.se);
  write_result(ws, p, out, st, o.at_bound);
  return fit_status(p, st, result_is_sound(out.par, p.ncomp), determined);
}

template <class T, class D>
int32_t fit_and_report(const int32_t *ctl, const Problem &p, D *dat, mixfit_report &r, Start start, bool errors,
                       int32_t *at_bound) {
  FixedWorkspace<T> ws;  // on this call's stack: nothing is shared between calls
  FitOutcome<T> o;
  const int32_t status = fit_on(ws, p, source_of<D>(dat), target_of(dat), start, errors, o);
  if (status == MIXFIT_BAD_BACKGROUND) {
    mark_invalid(ctl, dat);
    return status;
  }
  if (at_bound != nullptr) std::copy_n(o.at_bound, p.npar(), at_bound);
  fill_report(p, o, r);
  return status;
}

template int32_t fit_on<double>(Workspace<double> &, const Problem &, const Source<double> &, const Target<double> &,
                                Start, bool, FitOutcome<double> &);
template int32_t fit_and_report<float>(const int32_t *, const Problem &, float *, mixfit_report &, Start, bool,
                                       int32_t *);
template int32_t fit_and_report<float>(const int32_t *, const Problem &, double *, mixfit_report &, Start, bool,
                                       int32_t *);
template int32_t fit_and_report<double>(const int32_t *, const Problem &, double *, mixfit_report &, Start, bool,
                                        int32_t *);

}  // namespace mixfit_core
