// The order of the phases of one call, and the checks that keep a call
// within the workspace and the caller's blocks.
#include "fit.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "../engine/engine.hpp"

namespace mixfit_core {

int32_t method_in_force(int32_t method, int32_t ncomp) {
  return ncomp == 1 && method < MIXFIT_METHOD_ML_SCALED ? method + 1 : method;
}

Measure measure_of(int32_t method, Bins bins) {
  const bool integrated = bins == Bins::integrated;
  switch (method) {
    case MIXFIT_METHOD_LSQ:
      return Measure::least_squares;
    case MIXFIT_METHOD_ML:
      return integrated ? Measure::multinomial : Measure::fraction_likelihood;
    case MIXFIT_METHOD_ML_SCALED:
      return integrated ? Measure::extended_poisson : Measure::scaled_likelihood;
    default:
      return Measure::chi_square;
  }
}

int32_t method_code(Measure measure) {
  switch (measure) {
    case Measure::least_squares:
      return MIXFIT_METHOD_LSQ;
    case Measure::fraction_likelihood:
    case Measure::multinomial:
      return MIXFIT_METHOD_ML;
    case Measure::scaled_likelihood:
    case Measure::extended_poisson:
      return MIXFIT_METHOD_ML_SCALED;
    default:
      return MIXFIT_METHOD_CHI2;
  }
}

Problem make_problem(int32_t ncomp, int32_t nbins, int32_t method, int32_t maxiter, double x0, double dx,
                     const Settings &settings) {
  Problem p;
  p.ncomp = ncomp;
  p.nbins = nbins;
  p.maxiter = maxiter;
  p.measure = measure_of(method, settings.bins);
  p.bins = settings.bins;
  p.origin = settings.sigma_steps ? x0 : 0.0;
  p.x0 = x0 - p.origin;
  p.dx = dx;
  p.tolerance = settings.tolerance;
  p.goal = settings.goal;
  p.estimates_distance = settings.estimates_distance;
  p.refined_start = settings.refined_start;
  p.constraints = settings.constraints;
  p.nbackground = settings.constraints.background;
  p.x_centre = p.x0 + 0.5 * static_cast<double>(nbins - 1) * dx;
  p.outside = settings.outside && settings.bins == Bins::integrated;
  p.underflow = settings.underflow;
  p.overflow = settings.overflow;
  // A background term moves by one count a bin, b1 by one count at the
  // histogram's edges.
  const double b1_unit = 2.0 / (static_cast<double>(nbins) * dx);
  p.map = make_map(ncomp, rules_of(p.measure).fractions, settings.sigma_steps, settings.constraints, 1.0, b1_unit);
  return p;
}

template <class T, class D>
Invalid read_problem(const int32_t *ctl, const D *dat, Problem &p, const Settings &settings) {
  const int32_t ncomp = ctl[MIXFIT_CTL_NCOMP];
  const int32_t nbins = ctl[MIXFIT_CTL_NBINS];
  const int32_t method = ctl[MIXFIT_CTL_METHOD];
  const T x0 = static_cast<T>(dat[MIXFIT_DAT_X0]);
  const T dx = static_cast<T>(dat[MIXFIT_DAT_DX]);
  const Invalid why = why_invalid(ncomp, nbins, max_comp, max_bins, method, x0, dx);
  if (why != Invalid::none) return why;
  p = make_problem(ncomp, nbins, method_in_force(method, ncomp), ctl[MIXFIT_CTL_MAXITER], static_cast<double>(x0),
                   static_cast<double>(dx), settings);
  return Invalid::none;
}

void run_fit(Workspace<float> &ws, const Problem &p, float *dat, FitState<float> &st) {
  fit_parameters(ws, p, dat, st);
  write_result(ws, p, target_of(dat), st);
}

namespace {

// A word of the caller's block as the fit's scalar, and back, moved by the
// origin where the fit has one. Without an origin a float block's words are
// taken as they stand, bits and all.
template <class T, class D>
T from_caller(D v, double origin) {
  return origin == 0.0 ? static_cast<T>(v) : static_cast<T>(static_cast<double>(v) - origin);
}

template <class T, class D>
D to_caller(T v, double origin) {
  return origin == 0.0 ? static_cast<D>(v) : static_cast<D>(static_cast<double>(v) + origin);
}

}  // namespace

bool start_reads(const Problem &p, Start start, int32_t i) {
  const int32_t n = p.ncomp;
  if (p.constraints.held[i]) return true;
  if (i >= 3 * n) return start == Start::given;
  const bool mean = i >= n && i < 2 * n;
  return mean || start != Start::moments;
}

// The words the start reads: the means, the sigmas and areas too when the
// start is given (whole or the components) or they are held, and the
// background's terms when given whole or held. The moments start reads nothing else: the sigma and
// area words stay unread, as mixfit promises.
template <class T, class D>
void read_start(Workspace<T> &ws, const Problem &p, const Source<D> &in, Start start) {
  const int32_t n = p.ncomp;
  for (int32_t i = 0; i < 3 * n; ++i) {
    const bool mean = i >= n && i < 2 * n;
    if (start_reads(p, start, i)) ws.par[i] = from_caller<T>(in.par[i], mean ? p.origin : 0.0);
  }
  for (int32_t t = 0; t < p.nbackground; ++t) {
    if (start_reads(p, start, 3 * n + t)) ws.par[3 * n + t] = static_cast<T>(in.background[t]);
  }
  // Under fractions a held area is held as its share of the total count.
  if (!rules_of(p.measure).fractions) return;
  T ytot = 0;
  for (int32_t j = 0; j < p.regions(); ++j) ytot = ytot + ws.ybin[j];
  for (int32_t k = 0; k < n; ++k) {
    if (p.constraints.held[2 * n + k]) ws.par[2 * n + k] = ws.par[2 * n + k] / ytot;
  }
}

template <class T, class D>
void start_parameters(Workspace<T> &ws, const Problem &p, const Source<D> &in, FitState<T> &st, Start start) {
  for (int32_t j = 0; j < p.nbins; ++j) ws.ybin[j] = static_cast<T>(in.counts[j]);
  if (p.outside) {
    ws.ybin[p.nbins] = static_cast<T>(p.overflow);
    ws.ybin[p.nbins + 1] = static_cast<T>(p.underflow);
  }
  read_start(ws, p, in, start);
  if (start != Start::moments) {
    given_start(ws, p, st, start == Start::components);
  } else {
    estimate_start(ws, p, st);
  }
  st.start_measure = evaluate_model(ws, p, st.ytot, st.atot);
  st.measure = st.start_measure;
  st.mass = ws.mass;
}

template <class T, class D>
void fit_parameters(Workspace<T> &ws, const Problem &p, const D *dat, FitState<T> &st, Start start) {
  start_parameters(ws, p, source_of(dat), st, start);
  if (p.maxiter >= 0) iterate_fit(ws, p, st);
}

template <class T, class D>
void write_result(Workspace<T> &ws, const Problem &p, const Target<D> &out, const FitState<T> &st) {
  const int32_t n = p.ncomp;
  // Areas fitted as fractions or on a free scale are returned as counts.
  T *area = ws.par + 2 * n;
  for (int32_t k = 0; k < n; ++k) area[k] = returned_area(p.measure, area[k], st.ytot, st.atot, st.mass);
  // A held word keeps the caller's value, bit for bit: the fit held it in
  // its own scalar, coordinates and units.
  const bool *held = p.constraints.held;
  for (int32_t i = 0; i < 3 * n; ++i) {
    const bool mean = i >= n && i < 2 * n;
    if (!held[i]) out.par[i] = to_caller<T, D>(ws.par[i], mean ? p.origin : 0.0);
  }
  for (int32_t t = 0; t < p.nbackground; ++t) {
    if (!held[3 * n + t]) out.background[t] = static_cast<D>(ws.par[3 * n + t]);
  }
}

template <class T, class D>
bool counts_are_sound(const Problem &p, const D *counts) {
  for (int32_t j = 0; j < p.nbins; ++j) {
    const T y = static_cast<T>(counts[j]);
    if (!(std::isfinite(y) && y >= T(0))) return false;
  }
  return true;
}

template <class D>
void mark_invalid(const int32_t *ctl, D *dat) {
  const int32_t n = ctl[MIXFIT_CTL_NCOMP];
  if (n < 1 || n > max_comp) return;
  const uint32_t quiet_nan = 0x7FC00000u;
  float nan;
  std::memcpy(&nan, &quiet_nan, sizeof nan);
  for (int32_t i = 0; i < 3 * n; ++i) dat[MIXFIT_DAT_PAR + i] = static_cast<D>(nan);
}

template <class T>
bool background_start_is_sound(const Workspace<T> &ws, const Problem &p) {
  for (int32_t j = 0; j < p.nbins; ++j) {
    if (ws.ybin[j] > T(0) && !(ws.mval[j] > T(0))) return false;
  }
  return true;
}

template Invalid read_problem<float>(const int32_t *, const float *, Problem &, const Settings &);
template Invalid read_problem<float>(const int32_t *, const double *, Problem &, const Settings &);
template Invalid read_problem<double>(const int32_t *, const double *, Problem &, const Settings &);
template void start_parameters(Workspace<float> &, const Problem &, const Source<double> &, FitState<float> &, Start);
template void start_parameters(Workspace<float> &, const Problem &, const Source<float> &, FitState<float> &, Start);
template void start_parameters(Workspace<double> &, const Problem &, const Source<double> &, FitState<double> &, Start);
template void fit_parameters(Workspace<float> &, const Problem &, const float *, FitState<float> &, Start);
template void fit_parameters(Workspace<float> &, const Problem &, const double *, FitState<float> &, Start);
template void fit_parameters(Workspace<double> &, const Problem &, const double *, FitState<double> &, Start);
template void write_result(Workspace<float> &, const Problem &, const Target<float> &, const FitState<float> &);
template void write_result(Workspace<float> &, const Problem &, const Target<double> &, const FitState<float> &);
template void write_result(Workspace<double> &, const Problem &, const Target<double> &, const FitState<double> &);
template bool background_start_is_sound(const Workspace<float> &, const Problem &);
template bool background_start_is_sound(const Workspace<double> &, const Problem &);
template bool counts_are_sound<float>(const Problem &, const float *);
template bool counts_are_sound<float>(const Problem &, const double *);
template bool counts_are_sound<double>(const Problem &, const double *);
template void mark_invalid(const int32_t *, float *);
template void mark_invalid(const int32_t *, double *);

}  // namespace mixfit_core
