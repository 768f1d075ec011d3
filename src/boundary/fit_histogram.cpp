// The entry point of the problem descriptor: a histogram given by pointers
// and lengths with a table of parameters, fitted in double under a
// mixfit_model's precise rules on a workspace the caller gives or the call
// allocates.
//
// A call is checked in this order, and the first failure is returned with
// nothing written but the report's sentinels: the pointers, the sizes of the
// histogram and report, the model's size, codes and tolerance, ncomp,
// nbins, method, x0, dx, the table's length, the counts, the variances, the
// bounds, the held values, the sigma groups, the background's measure,
// something free, the workspace's size, its allocation, and last the
// background's start.
#include <cmath>
#include <limits>
#include <new>

#include "../engine/workspace_layout.hpp"
#include "fpenv.hpp"
#include "mixfit.h"
#include "model_rules.hpp"
#include "report.hpp"

namespace mixfit_core {
namespace {

constexpr double nan_d = std::numeric_limits<double>::quiet_NaN();

bool sizes_are_known(const mixfit_histogram &h, const mixfit_histogram_report *report) {
  const bool report_known = report == nullptr || report->size == static_cast<int32_t>(sizeof *report);
  return h.size == static_cast<int32_t>(sizeof h) && report_known;
}

// Every field but the size and the caller's covariance at its sentinel.
void clear_histogram_report(mixfit_histogram_report &r) {
  r.method = r.stop = r.accepted = r.tries = r.nfree = r.dof = -1;
  r.reserved = 0;
  r.start_measure = r.measure = r.lambda = r.edm = r.chi2 = r.loglik = nan_d;
}

// The caller's model, its counts beyond the bins the histogram's, checked
// as mixfit_fit checks it and then in double; the table, not the model,
// says what is held and tied.
int32_t read_rules(const mixfit_model *model, const mixfit_histogram &h, mixfit_model &m) {
  if (!read_model(model, m)) return MIXFIT_BAD_MODEL_SIZE;
  m.outside = h.outside;
  m.underflow = h.underflow;
  m.overflow = h.overflow;
  const int32_t status = check_model(m);
  m.precision = MIXFIT_DOUBLE;
  return status;
}

// What the table holds, ties and bounds (the group of a parameter that is no
// sigma is not read).
Constraints constraints_of_table(const mixfit_parameter *table, int32_t ncomp, int32_t background) {
  Constraints c;
  c.background = background;
  for (int32_t i = 0; i < background_index(background, ncomp); ++i) {
    c.held[i] = table[i].held != 0;
    c.lower[i] = table[i].lower;
    c.upper[i] = table[i].upper;
  }
  for (int32_t k = 0; k < ncomp; ++k) c.sigma_group[k] = table[k].group;
  return c;
}

// The abscissa of bin 0, where the engine's model of it is evaluated: the
// centre of the histogram's first bin.
double first_centre(const mixfit_histogram &h) { return h.x0 + 0.5 * h.dx; }

// The status that refuses a call's shape: its sizes, measure, axis (the
// first centre too, which overflows beside the largest edges) and the
// table's length, or 0.
int32_t check_shape(const mixfit_histogram &h, int32_t ncomp, int32_t method, const mixfit_model &m, int32_t npar) {
  const Invalid why = why_invalid(ncomp, h.nbins, engine_max_comp, engine_max_bins, method, h.x0, h.dx);
  if (why != Invalid::none) return invalid_status(why);
  if (!std::isfinite(first_centre(h))) return MIXFIT_BAD_X0;
  return npar == background_index(m.background, ncomp) ? MIXFIT_OK : MIXFIT_BAD_TABLE;
}

// Variances not below 0 and numbers, and one above 0 wherever a count is.
bool variances_are_sound(const mixfit_histogram &h) {
  if (h.variances == nullptr) return true;
  for (int32_t j = 0; j < h.nbins; ++j) {
    const double v = h.variances[j];
    if (!(v >= 0.0) || (h.counts[j] > 0.0 && v == 0.0)) return false;
  }
  return true;
}

// Variances of their own need a measure that weighs them: the centre bins'
// fraction and scaled likelihoods have no weighted form.
bool measure_takes_variances(const mixfit_histogram &h, const Problem &p) {
  return h.variances == nullptr || takes_variances(p.measure);
}

// The status of the counts, variances, bounds and constraints of a call of
// sound shape, or 0.
int32_t check_contents(const mixfit_histogram &h, Start start,
                       const Source<double> &in, const Problem &p) {
  if (!counts_are_sound<double>(p, h.counts)) return MIXFIT_BAD_COUNTS;
  if (!variances_are_sound(h) || !measure_takes_variances(h, p)) return MIXFIT_BAD_VARIANCES;
  const int32_t bounds = check_bounds(p, in.par, start);
  if (bounds != MIXFIT_OK) return bounds;
  return check_constraints(p, in);
}

// The workspace of the call: placed in the caller's memory, or in memory
// allocated into owned. A workspace of no arrays (nbins 0) comes with the
// status that refuses it.
Workspace<double> workspace_of(const Problem &p, void *workspace, size_t workspace_size, void *&owned,
                               int32_t &status) {
  owned = nullptr;
  status = MIXFIT_OK;
  const size_t bytes = workspace_bytes<double>(p.nbins, p.ncomp);
  if (workspace == nullptr) {
    owned = ::operator new(bytes, std::nothrow);
    if (owned == nullptr) {
      status = MIXFIT_NO_MEMORY;
      return Workspace<double>();
    }
    workspace = owned;
    workspace_size = bytes;
  }
  Workspace<double> ws = place_workspace<double>(workspace, workspace_size, p.nbins, p.ncomp);
  if (ws.nbins == 0) status = MIXFIT_SMALL_WORKSPACE;
  return ws;
}

// The fitted values, their errors and bound marks into the table.
void write_table(const Problem &p, const double *values, const FitOutcome<double> &o, mixfit_parameter *table) {
  const int32_t n = p.ncomp;
  const ComponentErrors &se = o.se;
  for (int32_t i = 0; i < p.npar(); ++i) {
    table[i].value = values[i];
    table[i].at_bound = o.at_bound[i];
  }
  for (int32_t k = 0; k < n; ++k) {
    table[k].error = se.sigma[k];
    table[index_of(Role::mean, k, n)].error = se.mean[k];
    table[index_of(Role::area, k, n)].error = se.area[k];
  }
  for (int32_t t = 0; t < p.nbackground; ++t) table[background_index(t, n)].error = se.background[t];
}

void fill_histogram_report(const Problem &p, const FitOutcome<double> &o, mixfit_histogram_report &r) {
  r.method = method_code(p.measure);
  r.stop = static_cast<int32_t>(o.st.stop);
  r.accepted = o.st.accepted;
  r.tries = o.st.tries;
  r.nfree = determined_parameters(p);
  r.dof = o.gof.dof;
  r.start_measure = o.st.start_measure;
  r.measure = o.st.measure;
  if (o.st.stop != Stop::not_run) r.lambda = o.st.lambda;
  r.edm = o.st.edm;
  r.chi2 = o.gof.chi2;
  r.loglik = o.gof.loglik;
  if (r.covariance == nullptr) return;
  const int32_t npar = p.npar();
  for (int32_t i = 0; i < npar; ++i) {
    for (int32_t l = 0; l < npar; ++l) r.covariance[i * npar + l] = o.se.covariance[i][l];
  }
}

int32_t fit_histogram(const mixfit_histogram &h, int32_t ncomp, int32_t method, int32_t maxiter,
                      const mixfit_model *model, mixfit_parameter *table, int32_t npar,
                      mixfit_histogram_report *report, void *workspace, size_t workspace_size) {
  mixfit_model m;
  int32_t status = read_rules(model, h, m);
  if (status == MIXFIT_OK) status = check_shape(h, ncomp, method, m, npar);
  if (status != MIXFIT_OK) return status;
  const Start start = start_of(m);
  Settings s = settings_of(m, ncomp);
  s.constraints = constraints_of_table(table, ncomp, m.background);
  s.variances = h.variances;
  const Problem p = make_problem(ncomp, h.nbins, method_in_force(method, ncomp), maxiter, first_centre(h), h.dx, s);
  // The table's values in the order of the parameter vector: the start, and
  // the result the fit writes before the table takes it.
  double values[max_par];
  for (int32_t i = 0; i < npar; ++i) values[i] = table[i].value;
  const Source<double> in{h.counts, values, values + component_parameters(ncomp)};
  status = check_contents(h, start, in, p);
  if (status != MIXFIT_OK) return status;
  void *owned = nullptr;
  Workspace<double> ws = workspace_of(p, workspace, workspace_size, owned, status);
  FitOutcome<double> o;
  if (status == MIXFIT_OK) status = fit_on(ws, p, in, Target<double>{values, values + component_parameters(ncomp)}, start, m.errors == 1, o);
  ::operator delete(owned);
  if (ws.nbins == 0 || status == MIXFIT_BAD_BACKGROUND) return status;
  write_table(p, values, o, table);
  if (report != nullptr) fill_histogram_report(p, o, *report);
  return status;
}

}  // namespace
}  // namespace mixfit_core

extern "C" MIXFIT_API size_t MIXFIT_CALL mixfit_workspace_size(int32_t nbins, int32_t ncomp,
                                                              const mixfit_model *model) {
  using namespace mixfit_core;
  mixfit_model m;
  if (!read_model(model, m) || check_model(m) != MIXFIT_OK) return 0;
  if (nbins < 1 || nbins > engine_max_bins || ncomp < 1 || ncomp > engine_max_comp) return 0;
  return workspace_bytes<double>(nbins, ncomp);
}

extern "C" MIXFIT_API int32_t MIXFIT_CALL mixfit_fit_histogram(const mixfit_histogram *histogram, int32_t ncomp,
                                                               int32_t method, int32_t maxiter,
                                                               const mixfit_model *model, mixfit_parameter *table,
                                                               int32_t npar, mixfit_histogram_report *report,
                                                               void *workspace, size_t workspace_size) {
  using namespace mixfit_core;
  if (histogram == nullptr || table == nullptr) return MIXFIT_BAD_POINTER;
  if (!sizes_are_known(*histogram, report)) return MIXFIT_BAD_SIZE;
  if (report != nullptr) clear_histogram_report(*report);
  if (histogram->counts == nullptr) return MIXFIT_BAD_POINTER;
  const DefaultFloatEnv env;
  return fit_histogram(*histogram, ncomp, method, maxiter, model, table, npar, report, workspace, workspace_size);
}
