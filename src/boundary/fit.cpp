// The order of the phases of one call, and the checks that keep a call
// within the workspace and the caller's blocks.
#include "fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "../engine/bounds.hpp"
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
  p.variances = settings.variances;
  // A background term moves by one count a bin, b1 by one count at the
  // histogram's edges.
  const double b1_unit = 2.0 / (static_cast<double>(nbins) * dx);
  p.table = make_table(ncomp, settings.sigma_steps, settings.constraints);
  p.map = make_map(p.table, rules_of(p.measure).fractions, 1.0, b1_unit);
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

bool start_reads(const Problem &p, Start start, int32_t f) {
  const Role role = p.table.par[f].role;
  if (role == Role::mean || p.table.par[f].held) return true;
  return p.table.par[f].block == Block::component ? start != Start::moments : start == Start::given;
}

namespace {

// The total count of the histogram read into ybin.
template <class T>
T total_count(const Workspace<T> &ws, const Problem &p) {
  T ytot = 0;
  for (int32_t j = 0; j < p.regions(); ++j) ytot = ytot + ws.ybin[j];
  return ytot;
}

// A value of parameter f in the caller's units as the fit holds it: a mean
// moved by the origin, under fractions an area as its share of the total
// count ytot.
template <class T>
T in_fit_units(const Problem &p, int32_t f, double v, T ytot) {
  const Role role = p.table.par[f].role;
  if (role == Role::mean) return from_caller<T>(v, p.origin);
  const T fit = static_cast<T>(v);
  return role == Role::area && rules_of(p.measure).fractions ? fit / ytot : fit;
}

// Every parameter's range in the fit's own units; the sigmas of a group,
// which share one value, share the range all their bounds allow.
template <class T>
void set_fit_bounds(Workspace<T> &ws, const Problem &p) {
  const T ytot = total_count(ws, p);
  for (int32_t f = 0; f < p.npar(); ++f) {
    ws.lower[f] = in_fit_units(p, f, p.table.par[f].lower, ytot);
    ws.upper[f] = in_fit_units(p, f, p.table.par[f].upper, ytot);
  }
  for (int32_t f = 0; f < p.npar(); ++f) {
    const int32_t first = p.map.coord[f] >= 0 ? p.map.full[p.map.coord[f]] : f;
    ws.lower[first] = std::fmax(ws.lower[first], ws.lower[f]);
    ws.upper[first] = std::fmin(ws.upper[first], ws.upper[f]);
  }
  for (int32_t f = 0; f < p.npar(); ++f) {
    const int32_t first = p.map.coord[f] >= 0 ? p.map.full[p.map.coord[f]] : f;
    ws.lower[f] = ws.lower[first];
    ws.upper[f] = ws.upper[first];
  }
}

// A start the fit estimated moved into the bounds (a start given passed
// check_bounds, and stays), the dependent fraction following the others
// when one moved, and copied into trial for its evaluation.
template <class T>
void keep_start_within_bounds(Workspace<T> &ws, const Problem &p) {
  bool moved = false;
  for (int32_t f = 0; f < p.npar(); ++f) {
    if (p.map.coord[f] < 0) continue;
    const T kept = within(ws.par[f], ws.lower[f], ws.upper[f]);
    moved = moved || !(kept == ws.par[f]);
    ws.par[f] = kept;
  }
  if (moved && p.map.dependent >= 0) {
    T others;
    sum_areas_but_dependent(p.map, p.ncomp, ws.par, others);
    ws.par[p.map.dependent] = T(1) - others;
  }
  for (int32_t f = 0; f < p.npar(); ++f) ws.trial[f] = ws.par[f];
}

}  // namespace

// The words the start reads (start_reads): the means, the sigmas and areas
// too when the start is given (whole or the components) or they are held,
// and the background's terms when given whole or held. The moments start
// reads nothing else: the sigma and area words stay unread, as mixfit
// promises.
template <class T, class D>
void read_start(Workspace<T> &ws, const Problem &p, const Source<D> &in, Start start) {
  const int32_t n = p.ncomp;
  const int32_t ncp = component_parameters(n);
  for (int32_t i = 0; i < ncp; ++i) {
    const bool mean = p.table.par[i].role == Role::mean;
    if (start_reads(p, start, i)) ws.par[i] = from_caller<T>(in.par[i], mean ? p.origin : 0.0);
  }
  for (int32_t t = 0; t < p.nbackground; ++t) {
    if (start_reads(p, start, ncp + t)) ws.par[ncp + t] = static_cast<T>(in.background[t]);
  }
  // Under fractions a held area is held as its share of the total count.
  if (!rules_of(p.measure).fractions) return;
  const T ytot = total_count(ws, p);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t f = index_of(Role::area, k, n);
    if (p.constraints.held[f]) ws.par[f] = ws.par[f] / ytot;
  }
}

template <class T>
void read_weights(Workspace<T> &ws, const Problem &p) {
  if (!p.weighted()) return;
  T counts = 0, variance = 0;
  for (int32_t j = 0; j < p.nbins; ++j) {
    if (!(ws.ybin[j] > T(0))) continue;
    counts = counts + ws.ybin[j];
    variance = variance + static_cast<T>(p.variances[j]);
  }
  const T histogram_weight = counts > T(0) ? counts / variance : T(1);
  for (int32_t j = 0; j < p.nbins; ++j) {
    ws.wbin[j] = bin_weight(ws.ybin[j], static_cast<T>(p.variances[j]), histogram_weight);
  }
  for (int32_t j = p.nbins; j < p.regions(); ++j) ws.wbin[j] = histogram_weight;
}

template <class T, class D>
void start_parameters(Workspace<T> &ws, const Problem &p, const Source<D> &in, FitState<T> &st, Start start) {
  for (int32_t j = 0; j < p.nbins; ++j) ws.ybin[j] = static_cast<T>(in.counts[j]);
  if (p.outside) {
    ws.ybin[p.nbins] = static_cast<T>(p.overflow);
    ws.ybin[p.nbins + 1] = static_cast<T>(p.underflow);
  }
  read_weights(ws, p);
  read_start(ws, p, in, start);
  if (start != Start::moments) {
    given_start(ws, p, st, start == Start::components);
  } else {
    estimate_start(ws, p, st);
  }
  if (p.bounded()) {
    set_fit_bounds(ws, p);
    keep_start_within_bounds(ws, p);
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

namespace {

// The bound, in the caller's units, that free parameter f ended on (side
// -1: the lower, +1: the upper): for the sigmas of a group, which share one
// range, the tightest of their bounds.
double caller_bound(const Problem &p, int32_t f, int32_t side) {
  double bound = side < 0 ? p.table.par[f].lower : p.table.par[f].upper;
  for (int32_t g = 0; g < p.npar(); ++g) {
    if (p.map.coord[g] != p.map.coord[f]) continue;
    bound = side < 0 ? std::fmax(bound, p.table.par[g].lower) : std::fmin(bound, p.table.par[g].upper);
  }
  return bound;
}

}  // namespace

template <class T, class D>
void write_result(Workspace<T> &ws, const Problem &p, const Target<D> &out, const FitState<T> &st, int32_t *at_bound) {
  const int32_t n = p.ncomp;
  int32_t side[max_par];
  for (int32_t f = 0; f < p.npar(); ++f) side[f] = bound_side(ws, p, f);
  if (at_bound != nullptr) std::copy_n(side, p.npar(), at_bound);
  // Areas fitted as fractions or on a free scale are returned as counts.
  for (int32_t k = 0; k < n; ++k) {
    T &area = ws.par[index_of(Role::area, k, n)];
    area = returned_area(p.measure, area, st.ytot, st.atot, st.mass);
  }
  // A held word keeps the caller's value, bit for bit: the fit held it in
  // its own scalar, coordinates and units. A parameter on a bound is
  // returned as the caller's bound, which the fit held in those.
  const int32_t ncp = component_parameters(n);
  for (int32_t f = 0; f < p.npar(); ++f) {
    if (p.constraints.held[f]) continue;
    D &word = f < ncp ? out.par[f] : out.background[f - ncp];
    if (side[f] != 0) {
      word = static_cast<D>(caller_bound(p, f, side[f]));
    } else {
      word = to_caller<T, D>(ws.par[f], p.table.par[f].role == Role::mean ? p.origin : 0.0);
    }
  }
}

int32_t check_bounds(const Problem &p, const double *start, Start kind) {
  const MeasureRules rules = rules_of(p.measure);
  for (int32_t f = 0; f < p.npar(); ++f) {
    const Parameter &q = p.table.par[f];
    if (std::isnan(q.lower) || std::isnan(q.upper) || !(q.lower < q.upper)) return MIXFIT_BAD_BOUND;
    if (!has_bound(q)) continue;
    // Areas on a free common scale have no size to bound, and the
    // dependent fraction no step to cut.
    const bool area = q.role == Role::area;
    if (area && (rules.free_scale == FreeScale::area_total || f == p.map.dependent)) return MIXFIT_BAD_BOUND;
    if (start_reads(p, kind, f) && !(start[f] >= q.lower && start[f] <= q.upper)) return MIXFIT_BAD_BOUND;
  }
  return MIXFIT_OK;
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
  for (int32_t i = 0; i < component_parameters(n); ++i) dat[MIXFIT_DAT_PAR + i] = static_cast<D>(nan);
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
template void read_weights(Workspace<double> &, const Problem &);
template void start_parameters(Workspace<float> &, const Problem &, const Source<double> &, FitState<float> &, Start);
template void start_parameters(Workspace<float> &, const Problem &, const Source<float> &, FitState<float> &, Start);
template void start_parameters(Workspace<double> &, const Problem &, const Source<double> &, FitState<double> &, Start);
template void fit_parameters(Workspace<float> &, const Problem &, const float *, FitState<float> &, Start);
template void fit_parameters(Workspace<float> &, const Problem &, const double *, FitState<float> &, Start);
template void fit_parameters(Workspace<double> &, const Problem &, const double *, FitState<double> &, Start);
template void write_result(Workspace<float> &, const Problem &, const Target<float> &, const FitState<float> &,
                           int32_t *);
template void write_result(Workspace<float> &, const Problem &, const Target<double> &, const FitState<float> &,
                           int32_t *);
template void write_result(Workspace<double> &, const Problem &, const Target<double> &, const FitState<double> &,
                           int32_t *);
template bool background_start_is_sound(const Workspace<float> &, const Problem &);
template bool background_start_is_sound(const Workspace<double> &, const Problem &);
template bool counts_are_sound<float>(const Problem &, const float *);
template bool counts_are_sound<float>(const Problem &, const double *);
template bool counts_are_sound<double>(const Problem &, const double *);
template void mark_invalid(const int32_t *, float *);
template void mark_invalid(const int32_t *, double *);

}  // namespace mixfit_core
