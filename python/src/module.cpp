// The Python binding mixfit._core: numpy arrays in, checked and converted
// once, the library's blocks filled and fitted with the GIL released, and the
// result handed back as numpy arrays. The rules the tool reports by too
// (method names, counts and fractions, expected counts, the bins of
// measurements, the table of a fit) come from the library's C++ layer, not
// from copies. The package's Python files give these functions their
// signatures and documentation; here they take every argument by position.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mixfit.h"
#include "mixfit.hpp"

namespace py = pybind11;

namespace mixfit_python {
namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Counted = std::vector<mixfit_cpp::CountedComponent>;

// A batch goes to the library in chunks, and Ctrl-C is looked for between
// them. A chunk is sized from the pace of the one before to last about
// chunk_seconds: long enough that starting its threads costs little beside
// its fits, short enough that Ctrl-C is answered at once whether a fit takes
// microseconds or milliseconds. It holds at most batch_chunk rows, few
// enough that its blocks stay in the cache and in pages already touched.
constexpr double chunk_seconds = 0.1;
constexpr py::ssize_t batch_chunk = 2048;

// The status of a batch row the library was not given, because its values
// are ones it cannot fit.
constexpr int32_t row_refused = -1;

const char *status_text(int32_t status) {
  if (status == row_refused)
    return "the row was not fitted: a count is negative or not finite, a starting mean or x0 is not finite, "
           "dx is not finite and positive, or (with n_components) no count is positive";
  return mixfit_status_text(status);
}

std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

[[noreturn]] void refuse_type(const char *name, const char *what, py::handle value) {
  throw py::type_error(std::string(name) + " must be " + what + ", not " + shown(value));
}

// ---------------------------------------------------------------------------
// Arguments: TypeError for the wrong kind of thing, ValueError for a value
// the library cannot take; each message names the argument.

// Any array of real numbers, or a sequence of them, as a numpy array. A
// masked array is refused: the conversion would drop its mask, and the
// masked bins would be fitted as if they held data.
py::array real_array(py::handle value, const char *name) {
  if (py::isinstance(value, py::module_::import("numpy.ma").attr("MaskedArray")))
    throw py::type_error(std::string(name) +
                         " must not be a masked array, whose mask would be ignored: give its filled() or "
                         "compressed() values");
  py::array a = py::array::ensure(value);
  if (!a) {
    PyErr_Clear();  // numpy's own complaint: a ragged sequence
    throw py::value_error(std::string(name) + " must be a rectangular array of numbers, not " + shown(value));
  }
  const char kind = a.dtype().kind();
  if (kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O')
    refuse_type(name, "an array of real numbers", value);
  return a;
}

DoubleArray double_array(py::handle value, const char *name) {
  DoubleArray a = DoubleArray::ensure(real_array(value, name));
  if (!a) {
    PyErr_Clear();  // an object array holding something other than numbers
    refuse_type(name, "an array of real numbers", value);
  }
  return a;
}

void require_ndim(const py::array &a, py::ssize_t ndim, const char *name, const char *what) {
  if (a.ndim() != ndim)
    throw py::value_error(std::string(name) + " must be " + what + ", not an array of " + std::to_string(a.ndim()) +
                          " dimensions");
}

// note follows the capacity in the message: where it is the classic rules',
// what the precise rules take.
void require_length(py::ssize_t length, py::ssize_t capacity, const char *name, const char *unit,
                    const std::string &note = "") {
  if (length < 1 || length > capacity)
    throw py::value_error(std::string(name) + " must hold 1 to " + std::to_string(capacity) + " " + unit + note +
                          ", not " + std::to_string(length));
}

// A value as the rules take it: the classic rules read the blocks in single
// precision, so they are checked, fitted and shown rounded to float.
double in_precision(double v, bool single) { return single ? static_cast<double>(static_cast<float>(v)) : v; }

// What is wrong with the counts of one histogram, or "" when nothing is:
// the first bin whose count is negative or not finite. at names the row of a
// batch ("row 7"), or is empty.
std::string counts_problem(const double *v, py::ssize_t n, const std::string &at, bool single) {
  for (py::ssize_t j = 0; j < n; ++j) {
    const double c = in_precision(v[j], single);
    if (!(std::isfinite(c) && c >= 0.0))
      return "counts must be finite and not negative; " + (at.empty() ? "" : at + ", ") + "bin " +
             std::to_string(j) + " is " + number(c);
  }
  return "";
}

// Several starts need a count to fit: all zero leaves nothing.
std::string empty_problem(const double *v, py::ssize_t n, const std::string &at) {
  if (std::any_of(v, v + n, [](double c) { return c > 0.0; })) return "";
  return "counts must hold a positive count; " + (at.empty() ? "all are 0" : at + " has none");
}

std::string means_problem(const double *v, py::ssize_t n, const std::string &at, bool single) {
  for (py::ssize_t k = 0; k < n; ++k)
    if (!std::isfinite(in_precision(v[k], single)))
      return "means must be finite; " + (at.empty() ? "" : at + ", ") + "mean " + std::to_string(k) + " is " +
             number(in_precision(v[k], single));
  return "";
}

std::string scale_problem(double x0, double dx, const std::string &at, bool single) {
  const auto problem = [&at](const char *rule, double v) {
    return std::string(rule) + (at.empty() ? ", not " : "; " + at + " is ") + number(v);
  };
  x0 = in_precision(x0, single);
  dx = in_precision(dx, single);
  if (!std::isfinite(x0)) return problem("x0 must be finite", x0);
  if (!(std::isfinite(dx) && dx > 0.0)) return problem("dx must be finite and positive", dx);
  return "";
}

// What is wrong with the variances of one histogram's counts, or "" when
// nothing is: the first bin whose variance is negative or not finite, or 0
// under a positive count, which would give that bin unlimited weight.
std::string variances_problem(const double *v, const double *counts, py::ssize_t n, const std::string &at) {
  for (py::ssize_t j = 0; j < n; ++j) {
    const std::string bin = (at.empty() ? "" : at + ", ") + "bin " + std::to_string(j);
    if (!(std::isfinite(v[j]) && v[j] >= 0.0))
      return "variances must be finite and not negative; " + bin + " is " + number(v[j]);
    if (v[j] == 0.0 && counts[j] > 0.0)
      return "variances must be above 0 where a count is; " + bin + " counts " + number(counts[j]) +
             " with variance 0";
  }
  return "";
}

void require(const std::string &problem) {
  if (!problem.empty()) throw py::value_error(problem);
}

// n components have 3 n parameters: the bins must leave a degree of freedom.
void require_bins_for(int32_t n, py::ssize_t nbins, const char *name) {
  if (n > mixfit_cpp::most_components(static_cast<std::size_t>(nbins)))
    throw py::value_error(std::string(name) + " " + std::to_string(n) + " has " + std::to_string(3 * n) +
                          " parameters, which need at least " + std::to_string(3 * n + 1) + " bins, not " +
                          std::to_string(nbins));
}

// An integer argument: anything with __index__ (numpy's integers too) but a
// bool.
long long integer(py::handle value, const char *name) {
  if (py::isinstance<py::bool_>(value) || !PyIndex_Check(value.ptr())) refuse_type(name, "an integer", value);
  int overflow = 0;
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) throw py::value_error(std::string(name) + " is out of range: " + shown(value));
  return v;
}

// A real number: a float, an int or a numpy scalar, not a string.
double scalar_number(py::handle value, const char *name) {
  if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) refuse_type(name, "a number", value);
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    refuse_type(name, "a number", value);
  }
  return v;
}

// numpy's bool_, which is no Python bool.
bool numpy_bool(py::handle value) {
  if (!py::hasattr(value, "dtype")) return false;
  const py::array a = py::array::ensure(value);
  return a && a.ndim() == 0 && a.dtype().kind() == 'b';
}

// A flag: True or False, Python's or numpy's.
bool flag(py::handle value, const char *name) {
  if (!py::isinstance<py::bool_>(value) && !numpy_bool(value)) refuse_type(name, "True or False", value);
  return PyObject_IsTrue(value.ptr()) == 1;
}

int32_t method_code(py::handle method) {
  const char *expected = "'chi2', 'lsq', 'ml', 'ml-scaled' or a code 1 to 4";
  if (py::isinstance<py::str>(method)) {
    if (const auto m = mixfit_cpp::parse_method(method.cast<std::string>())) return static_cast<int32_t>(*m);
  } else {
    if (py::isinstance<py::bool_>(method) || !PyIndex_Check(method.ptr()))
      refuse_type("method", "a str or an integer", method);
    const long long code = integer(method, "method");
    if (code >= MIXFIT_METHOD_CHI2 && code <= MIXFIT_METHOD_ML_SCALED) return static_cast<int32_t>(code);
  }
  throw py::value_error(std::string("method must be ") + expected + ", not " + shown(method));
}

int32_t bounded(py::handle value, const char *name, long long lo, long long hi) {
  const long long v = integer(value, name);
  if (v < lo || v > hi)
    throw py::value_error(std::string(name) + " must be " + std::to_string(lo) + " to " + std::to_string(hi) +
                          ", not " + std::to_string(v));
  return static_cast<int32_t>(v);
}

// The classic rules keep the classic blocks' capacities; the precise rules
// fit through the problem descriptor, with its own.
bool classic(const mixfit_cpp::Model &m) { return mixfit_cpp::classic_rules(m); }

std::string capacity_note(const mixfit_cpp::Model &m, long long precise_capacity) {
  if (!classic(m)) return "";
  return " under the classic rules (the precise rules take up to " + std::to_string(precise_capacity) + ")";
}

void require_bins_within(py::ssize_t nbins, const mixfit_cpp::Model &m, const char *name, const char *unit) {
  require_length(nbins, static_cast<py::ssize_t>(mixfit_cpp::most_bins(m)), name, unit,
                 capacity_note(m, MIXFIT_HISTOGRAM_MAX_BINS));
}

void require_means_within(py::ssize_t ncomp, const mixfit_cpp::Model &m, const char *unit) {
  require_length(ncomp, mixfit_cpp::most_fitted_components(m), "means", unit,
                 capacity_note(m, MIXFIT_HISTOGRAM_MAX_COMP));
}

int32_t components_word(py::handle n, const char *name, const mixfit_cpp::Model &m) {
  const long long v = integer(n, name);
  const int32_t most = mixfit_cpp::most_fitted_components(m);
  if (v < 1 || v > most)
    throw py::value_error(std::string(name) + " must be 1 to " + std::to_string(most) +
                          capacity_note(m, MIXFIT_HISTOGRAM_MAX_COMP) + ", not " + std::to_string(v));
  return static_cast<int32_t>(v);
}

mixfit_cpp::Options fit_options(py::handle method, py::handle maxiter) {
  return {static_cast<mixfit_cpp::Method>(method_code(method)), bounded(maxiter, "maxiter", INT32_MIN, INT32_MAX)};
}

int32_t thread_count(py::handle threads) {
  if (threads.is_none()) return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  return bounded(threads, "threads", 1, 4096);
}

void require_one_start(py::handle means, py::handle n_components) {
  if (means.is_none() == n_components.is_none())
    throw py::value_error("give either means (starting means) or n_components (several starts), not " +
                         std::string(means.is_none() ? "neither" : "both"));
}

// ---------------------------------------------------------------------------
// The model: the rules of a fit, what it holds and shares, its background.

// The package's keywords for the model, as given.
struct ModelArgs {
  py::handle rules, fixed, bounds, same_sigma, sigma_groups, background, tolerance, errors;
};

bool single_precision(const mixfit_cpp::Model &m) {
  return m.precision == mixfit_cpp::Precision::single && m.bins == mixfit_cpp::Bins::centre;
}

// A component's parameter by name, as fixed takes it: kind 0 sigma, 1
// mean, 2 area, of component k (0-based) shown from 1.
std::string component_parameter(int32_t kind, int32_t k) {
  static const char *const kinds[] = {"sigma", "mean", "area"};
  return kinds[kind] + std::to_string(k + 1);
}

mixfit_cpp::Model rules_of(py::handle rules) {
  if (!py::isinstance<py::str>(rules)) refuse_type("rules", "'precise' or 'classic'", rules);
  const std::string name = rules.cast<std::string>();
  if (name == "precise") return mixfit_cpp::Model::precise();
  if (name == "classic") return mixfit_cpp::Model::classic();
  throw py::value_error("rules must be 'precise' or 'classic', not " + shown(rules));
}

mixfit_cpp::Background background_of(py::handle background) {
  if (background.is_none()) return mixfit_cpp::Background::none;
  if (py::isinstance<py::str>(background)) {
    const std::string name = background.cast<std::string>();
    if (name == "constant") return mixfit_cpp::Background::constant;
    if (name == "linear") return mixfit_cpp::Background::linear;
  } else {
    refuse_type("background", "None, 'constant' or 'linear'", background);
  }
  throw py::value_error("background must be None, 'constant' or 'linear', not " + shown(background));
}

// Holds each parameter fixed names, as mixfit_cpp::hold reads the names.
void hold_fixed(mixfit_cpp::Model &m, py::handle fixed) {
  if (fixed.is_none()) return;
  if (!py::isinstance<py::dict>(fixed)) refuse_type("fixed", "a dict of parameter names and values", fixed);
  for (const auto &item : py::reinterpret_borrow<py::dict>(fixed)) {
    if (!py::isinstance<py::str>(item.first)) refuse_type("fixed", "keyed by parameter names (str)", item.first);
    const std::string name = item.first.cast<std::string>();
    const double value = scalar_number(item.second, ("fixed['" + name + "']").c_str());
    try {
      mixfit_cpp::hold(m, name, value);
    } catch (const std::invalid_argument &e) {
      throw py::value_error(std::string("fixed: ") + e.what());
    }
  }
  const auto terms = static_cast<int32_t>(m.background);
  for (int32_t t = terms; t < 2; ++t)
    if (m.held_background[t])
      throw py::value_error("fixed holds b" + std::to_string(t) + ", which " +
                            (t == 0 ? "needs a background" : "only background='linear' has"));
}

// One side of a bound: None (open) or a number.
std::optional<double> bound_side(py::handle side, const std::string &name) {
  if (side.is_none()) return std::nullopt;
  return scalar_number(side, name.c_str());
}

// Bounds each parameter bounds names, as mixfit_cpp::bound reads the names.
void bound_parameters(mixfit_cpp::Model &m, py::handle bounds) {
  if (bounds.is_none()) return;
  if (!py::isinstance<py::dict>(bounds))
    refuse_type("bounds", "a dict of parameter names and (lower, upper) pairs", bounds);
  for (const auto &item : py::reinterpret_borrow<py::dict>(bounds)) {
    if (!py::isinstance<py::str>(item.first)) refuse_type("bounds", "keyed by parameter names (str)", item.first);
    const std::string name = item.first.cast<std::string>();
    const std::string at = "bounds['" + name + "']";
    if (py::isinstance<py::str>(item.second) || !py::isinstance<py::sequence>(item.second) ||
        py::len(item.second) != 2)
      refuse_type(at.c_str(), "a pair (lower, upper), each a number or None", item.second);
    const auto pair = py::reinterpret_borrow<py::sequence>(item.second);
    try {
      mixfit_cpp::bound(m, name, bound_side(pair[0], at), bound_side(pair[1], at));
    } catch (const std::invalid_argument &e) {
      throw py::value_error(std::string("bounds: ") + e.what());
    }
  }
  if (classic(m) && !m.bounds.empty())
    throw py::value_error("bounds need the precise rules: the classic rules fit without bounds");
}

std::vector<int32_t> groups_of(py::handle groups) {
  std::vector<int32_t> out;
  if (groups.is_none()) return out;
  if (py::isinstance<py::str>(groups) || !py::isinstance<py::iterable>(groups))
    refuse_type("sigma_groups", "a sequence of group numbers", groups);
  for (py::handle g : groups) out.push_back(bounded(g, "sigma_groups", 0, MIXFIT_HISTOGRAM_MAX_COMP));
  return out;
}

mixfit_cpp::Model model_of_args(const ModelArgs &a) {
  mixfit_cpp::Model m = rules_of(a.rules);
  // A tolerance given, 0 included, ends the fit as before the stop on
  // convergence: by the tolerance, or with 0 as the classic rules end.
  if (!a.tolerance.is_none()) {
    m.tolerance = scalar_number(a.tolerance, "tolerance");
    if (!(std::isfinite(m.tolerance) && m.tolerance >= 0.0))
      throw py::value_error("tolerance must be None, or finite and not negative, not " + number(m.tolerance));
    m.goal = 0.0;
  }
  m.errors = flag(a.errors, "errors");
  m.same_sigma = flag(a.same_sigma, "same_sigma");
  m.sigma_group = groups_of(a.sigma_groups);
  if (m.same_sigma && !m.sigma_group.empty())
    throw py::value_error("give same_sigma or sigma_groups, not both");
  m.background = background_of(a.background);
  hold_fixed(m, a.fixed);
  bound_parameters(m, a.bounds);
  return m;
}

// What the model holds must name one of ncomp components.
void require_held_within(const mixfit_cpp::Model &m, int32_t ncomp) {
  for (const mixfit_cpp::Held &h : m.held)
    if (!mixfit_cpp::holds_inside(h, ncomp))
      throw py::value_error("fixed holds " + component_parameter(static_cast<int32_t>(h.parameter), h.component) +
                            ", but the fit has " + std::to_string(ncomp) + (ncomp == 1 ? " component" : " components"));
}

// sigma_groups, when given, gives each of ncomp components its group.
void require_groups_for(const mixfit_cpp::Model &m, int32_t ncomp) {
  if (!m.sigma_group.empty() && m.sigma_group.size() != static_cast<std::size_t>(ncomp))
    throw py::value_error("sigma_groups must hold one group per component (" + std::to_string(ncomp) + "), not " +
                          std::to_string(m.sigma_group.size()));
}

// What the model bounds must name one of ncomp components' parameters, or
// a background term it has, or every component's sigma, mean or area.
void require_bounds_within(const mixfit_cpp::Model &m, int32_t ncomp) {
  const std::vector<std::string> names = mixfit_cpp::parameter_names(ncomp, m.background);
  for (const mixfit_cpp::Bound &b : m.bounds) {
    const bool every = b.parameter == "sigma" || b.parameter == "mean" || b.parameter == "area";
    if (!every && std::find(names.begin(), names.end(), b.parameter) == names.end())
      throw py::value_error("bounds names " + b.parameter + ", which the fit of " + std::to_string(ncomp) +
                            (ncomp == 1 ? " component" : " components") + " does not have");
  }
}

void require_model_for(const mixfit_cpp::Model &m, int32_t ncomp) {
  require_held_within(m, ncomp);
  require_groups_for(m, ncomp);
  require_bounds_within(m, ncomp);
}

// The library refuses a model that cannot be fitted (what it holds, its
// sigma groups, its background under the method) with a status of its own:
// such a refusal is the caller's error, raised naming the keyword.
void refuse_model(int32_t status, const mixfit_cpp::Model &m) {
  const bool model_status = status >= MIXFIT_BAD_FIXED && status <= MIXFIT_NOTHING_FREE;
  if (!model_status && status != MIXFIT_BAD_BOUND && status != MIXFIT_BAD_VARIANCES) return;
  const char *keyword = status == MIXFIT_BAD_GROUP        ? (m.same_sigma ? "same_sigma" : "sigma_groups")
                        : status == MIXFIT_BAD_BACKGROUND ? "background"
                        : status == MIXFIT_BAD_BOUND      ? "bounds"
                        : status == MIXFIT_BAD_VARIANCES  ? "variances"
                                                          : "fixed";
  throw py::value_error(std::string(keyword) + " cannot be fitted: " + mixfit_status_text(status));
}

// Whether the library takes the model for ncomp components in nbins bins
// under the method, asked before a batch fits any row: a call on empty bins
// without an iteration, which meets every refusal of the model and no
// refusal of a histogram's (an empty histogram has no bin whose model the
// background's start could leave at 0). The bounds are left out of it:
// their names and values are checked already, and whether a start lies
// within them is each row's own outcome.
void require_model_fits(const mixfit_cpp::Model &m, int32_t ncomp, int32_t nbins, mixfit_cpp::Method method) {
  require_model_for(m, ncomp);
  mixfit_cpp::Model unbounded = m;
  unbounded.bounds.clear();
  mixfit_cpp::Histogram empty;
  empty.counts.assign(static_cast<std::size_t>(nbins), 0.0);
  const std::vector<double> means(static_cast<std::size_t>(ncomp), 0.0);
  refuse_model(static_cast<int32_t>(mixfit_cpp::fit(empty, means, {method, -1}, unbounded).status), m);
}

// The start options of several starts under the model.
mixfit_cpp::StartOptions start_options(py::handle method, py::handle maxiter, py::handle starts,
                                       const mixfit_cpp::Model &model) {
  const mixfit_cpp::Options fit = fit_options(method, maxiter);
  mixfit_cpp::StartOptions o;
  o.method = fit.method;
  o.maxiter = fit.maxiter;
  o.starts = bounded(starts, "starts", 1, INT32_MAX);
  o.model = model;
  return o;
}

// A 1-D histogram, checked as every fit checks it, with its counts in the
// rules' precision.
// A count outside the bins: None (unknown), or a finite number not below 0.
std::optional<double> outside_count(py::handle v, const char *name) {
  if (v.is_none()) return std::nullopt;
  const double c = scalar_number(v, name);
  if (!(std::isfinite(c) && c >= 0.0))
    throw py::value_error(std::string(name) + " must be a finite count, 0 or more, not " + shown(v));
  return c;
}

// The variances given with counts: none (empty) for None, else one per
// count, checked.
std::vector<double> given_variances(py::handle given, const double *counts, py::ssize_t n) {
  if (given.is_none()) return {};
  const DoubleArray v = double_array(given, "variances");
  require_ndim(v, 1, "variances", "a 1-D array");
  if (v.shape(0) != n)
    throw py::value_error("variances must be one per count (" + std::to_string(n) + "), not " +
                          std::to_string(v.shape(0)));
  require(variances_problem(v.data(), counts, n, ""));
  return {v.data(), v.data() + n};
}

// The classic rules fit counts alone: variances given need the precise ones.
void require_rules_take_variances(const mixfit_cpp::Model &m, bool given) {
  if (given && classic(m)) throw py::value_error("variances need the precise rules: the classic rules fit counts");
}

// What the histogram's source knows beyond its counts, as given: the counts
// below and above the bins, the values' recording step and the counts'
// variances, each None when unknown.
struct Known {
  py::handle underflow, overflow, step, variances;
};

// Sets what is known beyond the counts: the counts below and above the
// bins, when either is known (the other is then 0), the values' recording
// step (None: unknown), which judges a narrow component, and the counts'
// variances, which the classic rules cannot fit by.
void set_known(mixfit_cpp::Histogram &h, const Known &known, const mixfit_cpp::Model &model) {
  h.underflow = outside_count(known.underflow, "underflow");
  h.overflow = outside_count(known.overflow, "overflow");
  h.step = known.step.is_none() ? 0.0 : scalar_number(known.step, "step");
  h.variances = given_variances(known.variances, h.counts.data(), static_cast<py::ssize_t>(h.counts.size()));
  require_rules_take_variances(model, !h.variances.empty());
  if (!h.outside_known()) return;
  h.underflow = h.underflow.value_or(0.0);
  h.overflow = h.overflow.value_or(0.0);
}

mixfit_cpp::Histogram histogram_of(py::handle counts_in, py::handle x0_in, py::handle dx_in,
                                   const mixfit_cpp::Model &model) {
  const bool single = single_precision(model);
  const DoubleArray counts = double_array(counts_in, "counts");
  require_ndim(counts, 1, "counts", "a 1-D array");
  require_bins_within(counts.shape(0), model, "counts", "bins");
  require(counts_problem(counts.data(), counts.shape(0), "", single));
  mixfit_cpp::Histogram h;
  h.x0 = scalar_number(x0_in, "x0");
  h.dx = scalar_number(dx_in, "dx");
  require(scale_problem(h.x0, h.dx, "", single));
  for (py::ssize_t j = 0; j < counts.shape(0); ++j) h.counts.push_back(in_precision(counts.data()[j], single));
  return h;
}

// ---------------------------------------------------------------------------
// Results.

// The array, made read-only: the fields of a result describe its fit, and
// must not drift from what model() and summary() use.
template <typename Array>
Array read_only(Array a) {
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return a;
}

template <typename T>
py::array_t<T> vector_array(const std::vector<T> &v) {
  return read_only(py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data()));
}

// Values of a fit, read-only: float32 under the classic rules, which fit in
// single precision, else float64.
py::array values_array(const std::vector<double> &v, bool single) {
  if (!single) return vector_array(v);
  return vector_array(std::vector<float>(v.begin(), v.end()));
}

template <typename Field>
std::vector<double> field_of(const Counted &comps, Field field) {
  std::vector<double> out;
  for (const mixfit_cpp::CountedComponent &c : comps) out.push_back(c.*field);
  return out;
}

mixfit_cpp::Method fitted_method(const mixfit_report &report) {
  return static_cast<mixfit_cpp::Method>(report.method);
}

// The components of a finished call, with their counts: areas in units of
// the bin width the rules fitted with.
Counted counted(const std::vector<mixfit_cpp::Component> &comps, const mixfit_report &report, double dx,
                mixfit_cpp::Bins bins) {
  return mixfit_cpp::counted_components(comps, fitted_method(report), dx, bins);
}

// The background's terms a finished call wrote into dat; 0 and NaN errors
// without a background, as mixfit_cpp::fit gives them.
mixfit_cpp::BackgroundFit background_fit(const mixfit_cpp::Model &m, const double *dat, const mixfit_report &r) {
  if (m.background == mixfit_cpp::Background::none) return {};
  return {dat[MIXFIT_DAT_B0], dat[MIXFIT_DAT_B1], r.se_background[0], r.se_background[1]};
}

// What the several starts tried; absent for a fit from given means.
struct Starts {
  int32_t tried = 0, succeeded = 0, winner = -1;  // winner 0-based; -1: none usable
  std::string source;
  bool repaired = false;
};

// One fit's result: plain fields. Its arrays are made on first reading and
// kept, since making them costs more than a small fit and many callers read
// one or two.
struct Result {
  enum Field {
    sigma, mean, area, sigma_se, mean_se, area_se, count, count_se, fraction, counts, covariance, background,
    background_se, fields
  };

  int32_t status = MIXFIT_OK;
  mixfit_cpp::Method method_asked = mixfit_cpp::Method::scaled_likelihood;
  mixfit_cpp::Model model;
  mixfit_report report{};    // every field of the report
  double given_x0 = 0.0, given_dx = 1.0;  // as the library was given them
  Counted components;
  mixfit_cpp::BackgroundFit background_terms;
  std::vector<double> covariance_values;  // parameters() x parameters(); empty when the call was refused
  std::vector<double> histogram;          // the counts fitted, copied
  std::vector<double> start_means;
  std::optional<Starts> starts;
  py::object arrays[fields];

  // As the tool exits 0: errors the bins do not determine are reported
  // (undetermined), not a failed fit.
  bool ok() const { return status == MIXFIT_OK || status == MIXFIT_NO_ERRORS; }
  const char *method() const { return mixfit_cpp::method_name(fitted_method(report)); }
  bool single() const { return single_precision(model); }
  // The histogram's place as the rules fitted it: in float under the
  // classic rules.
  double x0() const { return in_precision(given_x0, single()); }
  double dx() const { return in_precision(given_dx, single()); }
  int32_t ncomp() const { return static_cast<int32_t>(components.size()); }
  // Parameters in the covariance: 3 per component, then the background's terms.
  int32_t parameters() const { return 3 * ncomp() + static_cast<int32_t>(model.background); }

  std::vector<std::string> names() const { return mixfit_cpp::parameter_names(ncomp(), model.background); }

  // Whether the model held parameter i (in the covariance's order); the
  // report's mask has room for the first 32 parameters alone.
  bool is_held(int32_t i) const {
    if (i >= 3 * ncomp()) return model.held_background[static_cast<std::size_t>(i - 3 * ncomp())].has_value();
    return std::any_of(model.held.begin(), model.held.end(), [&](const mixfit_cpp::Held &h) {
      return static_cast<int32_t>(h.parameter) == i / ncomp() &&
             (h.component == mixfit_cpp::Held::every || h.component == i % ncomp());
    });
  }

  // The names of the parameters the fit held, in the covariance's order.
  py::tuple held() const {
    const std::vector<std::string> all = names();
    py::list out;
    for (int32_t i = 0; i < parameters(); ++i)
      if (is_held(i)) out.append(all[static_cast<std::size_t>(i)]);
    return py::tuple(out);
  }

  // Where each parameter ended, in the covariance's order: MIXFIT_FREE or
  // MIXFIT_AT_LOWER or MIXFIT_AT_UPPER.
  std::vector<int32_t> bound_marks() const {
    std::vector<int32_t> marks;
    for (const auto &c : components) marks.push_back(c.sigma_at_bound);
    for (const auto &c : components) marks.push_back(c.mean_at_bound);
    for (const auto &c : components) marks.push_back(c.area_at_bound);
    const int32_t terms[] = {background_terms.b0_at_bound, background_terms.b1_at_bound};
    marks.insert(marks.end(), terms, terms + static_cast<int32_t>(model.background));
    return marks;
  }

  // The parameters that ended on a bound, each with "lower" or "upper".
  py::dict at_bound() const {
    const std::vector<std::string> all = names();
    const std::vector<int32_t> marks = bound_marks();
    py::dict out;
    for (std::size_t i = 0; i < marks.size(); ++i)
      if (marks[i] != MIXFIT_FREE) out[py::str(all[i])] = marks[i] == MIXFIT_AT_LOWER ? "lower" : "upper";
    return out;
  }

  py::object array(Field f) {
    if (!arrays[f]) arrays[f] = make_array(f);
    return arrays[f];
  }

  py::object make_array(Field f) const {
    using C = mixfit_cpp::CountedComponent;
    const mixfit_cpp::BackgroundFit &b = background_terms;
    switch (f) {
      case sigma:
        return values_array(field_of(components, &C::sigma), single());
      case mean:
        return values_array(field_of(components, &C::mean), single());
      case area:
        return values_array(field_of(components, &C::area), single());
      case sigma_se:
        return vector_array(field_of(components, &C::sigma_error));
      case mean_se:
        return vector_array(field_of(components, &C::mean_error));
      case area_se:
        return vector_array(field_of(components, &C::area_error));
      case count:
        return vector_array(field_of(components, &C::count));
      case count_se:
        return vector_array(field_of(components, &C::count_error));
      case fraction:
        return vector_array(field_of(components, &C::fraction));
      case covariance:
        return covariance_array();
      case background:
        return vector_array(std::vector<double>{b.b0, b.b1});
      case background_se:
        return vector_array(std::vector<double>{b.b0_error, b.b1_error});
      case counts:
      case fields:
        break;
    }
    return values_array(histogram, single());
  }

  // NaN throughout for a call the library refused.
  py::array_t<double> covariance_array() const {
    const py::ssize_t n = parameters();
    py::array_t<double> a({n, n});
    const bool known = covariance_values.size() == static_cast<std::size_t>(n * n);
    for (py::ssize_t i = 0; i < n * n; ++i)
      a.mutable_data()[i] =
          known ? covariance_values[static_cast<std::size_t>(i)] : std::numeric_limits<double>::quiet_NaN();
    return read_only(a);
  }
};

// A finished fit of the histogram h as the library was given it, under the
// model, from the starting means.
Result result_of(const mixfit_cpp::Result &fit, const mixfit_cpp::Histogram &h, const mixfit_cpp::Model &model,
                 mixfit_cpp::Method asked, std::vector<double> start_means) {
  Result r;
  r.status = static_cast<int32_t>(fit.status);
  r.method_asked = asked;
  r.model = model;
  r.report = fit.report;
  r.given_x0 = h.x0;
  r.given_dx = h.dx;
  r.components = counted(fit.components, fit.report, r.dx(), model.bins);
  r.background_terms = fit.background;
  r.covariance_values = fit.covariance;
  r.histogram = h.counts;
  r.start_means = std::move(start_means);
  return r;
}

// The standard errors the bins do not determine, and why.
std::vector<mixfit_cpp::Undetermined> undetermined_of(const Result &r) {
  mixfit_cpp::Result fit;
  fit.status = static_cast<mixfit_cpp::Status>(r.status);
  fit.report = r.report;
  fit.components.assign(r.components.begin(), r.components.end());
  mixfit_cpp::Histogram h;
  h.x0 = r.x0();
  h.dx = r.dx();
  h.counts = r.histogram;
  return mixfit_cpp::undetermined_errors(fit, h);
}

mixfit_cpp::FitTable fit_table_of(const Result &r) {
  mixfit_cpp::FitTable t;
  t.first_center = r.x0();
  t.dx = r.dx();
  t.counts = r.histogram;
  t.method_asked = r.method_asked;
  t.start_means = r.start_means;
  t.means_picked = r.starts.has_value();
  t.status = r.status;
  t.report = r.report;
  t.components = r.components;
  t.undetermined = undetermined_of(r);
  t.model = r.model;
  t.background = r.background_terms;
  if (r.starts) t.starts = mixfit_cpp::StartsSummary{r.starts->tried, r.starts->succeeded, r.starts->winner + 1,
                                                     r.starts->source, r.starts->repaired};
  return t;
}

// The background's terms as the components' rows show their values: to the
// decimals their errors warrant, or held.
std::string background_row(const Result &r) {
  const double values[] = {r.background_terms.b0, r.background_terms.b1};
  const double errors[] = {r.background_terms.b0_error, r.background_terms.b1_error};
  std::string row = "background";
  for (int32_t t = 0; t < static_cast<int32_t>(r.model.background); ++t) {
    const bool held = r.is_held(3 * r.ncomp() + t);
    const auto shown_value = mixfit_cpp::with_error(values[t], held ? NAN : errors[t]);
    row += std::string(t == 0 ? "  " : ", ") + "b" + std::to_string(t) + " " + shown_value.first + " " +
           (held ? "held" : shown_value.second);
  }
  return row + "\n";
}

std::string result_repr(const Result &r) {
  std::string out = "mixfit.Result(status=" + std::to_string(r.status) + ", ok=" + (r.ok() ? "True" : "False") +
                    ", method='" + r.method() + "', rules='" + mixfit_cpp::model_name(r.model) + "')\n" +
                    mixfit_cpp::components_table(r.components, r.report.held, r.model.errors);
  if (r.model.background != mixfit_cpp::Background::none) out += background_row(r);
  return out;
}

template <typename T>
py::bytes bytes_of(const T *data, std::size_t count) {
  return py::bytes(reinterpret_cast<const char *>(data), count * sizeof(T));
}

template <typename T>
std::vector<T> vector_of(py::handle bytes) {
  const std::string b = bytes.cast<std::string>();
  if (b.size() % sizeof(T) != 0) throw py::value_error("a mixfit pickle of another build");
  std::vector<T> v(b.size() / sizeof(T));
  std::memcpy(v.data(), b.data(), b.size());
  return v;
}

// A Model as plain values for pickle, and back.
py::tuple model_state(const mixfit_cpp::Model &m) {
  py::list held;
  for (const mixfit_cpp::Held &h : m.held)
    held.append(py::make_tuple(static_cast<int32_t>(h.parameter), h.component, h.value));
  py::list bounds;
  for (const mixfit_cpp::Bound &b : m.bounds) bounds.append(py::make_tuple(b.parameter, b.lower, b.upper));
  return py::make_tuple(static_cast<int32_t>(m.precision), static_cast<int32_t>(m.bins),
                        static_cast<int32_t>(m.mean_steps), m.tolerance, m.errors, held, m.sigma_group, m.same_sigma,
                        static_cast<int32_t>(m.background), m.held_background[0], m.held_background[1], m.goal,
                        bounds);
}

mixfit_cpp::Model model_from_state(const py::tuple &s) {
  if (s.size() != 13) throw py::value_error("a mixfit pickle of another build");
  mixfit_cpp::Model m;
  m.precision = static_cast<mixfit_cpp::Precision>(s[0].cast<int32_t>());
  m.bins = static_cast<mixfit_cpp::Bins>(s[1].cast<int32_t>());
  m.mean_steps = static_cast<mixfit_cpp::MeanSteps>(s[2].cast<int32_t>());
  m.tolerance = s[3].cast<double>();
  m.errors = s[4].cast<bool>();
  for (py::handle h : s[5].cast<py::list>()) {
    const py::tuple t = h.cast<py::tuple>();
    m.held.push_back({static_cast<mixfit_cpp::Parameter>(t[0].cast<int32_t>()), t[1].cast<int32_t>(),
                      t[2].cast<double>()});
  }
  m.sigma_group = s[6].cast<std::vector<int32_t>>();
  m.same_sigma = s[7].cast<bool>();
  m.background = static_cast<mixfit_cpp::Background>(s[8].cast<int32_t>());
  m.held_background = {s[9].cast<std::optional<double>>(), s[10].cast<std::optional<double>>()};
  m.goal = s[11].cast<double>();
  for (py::handle b : s[12].cast<py::list>()) {
    const py::tuple t = b.cast<py::tuple>();
    m.bounds.push_back({t[0].cast<std::string>(), t[1].cast<std::optional<double>>(),
                        t[2].cast<std::optional<double>>()});
  }
  return m;
}

// A Result as plain values for pickle, and back. The report is kept as its
// bytes: every field, the ones to come too, exactly. A report of another
// size came from another build of mixfit and is refused.
// A component's doubles and bound marks apart, as plain values: its padding
// would make equal components' bytes differ.
py::tuple components_state(const Counted &components) {
  std::vector<double> values;
  std::vector<int32_t> marks;
  for (const mixfit_cpp::Component &c : components) {
    values.insert(values.end(), {c.sigma, c.mean, c.area, c.sigma_error, c.mean_error, c.area_error});
    marks.insert(marks.end(), {c.sigma_at_bound, c.mean_at_bound, c.area_at_bound});
  }
  return py::make_tuple(bytes_of(values.data(), values.size()), bytes_of(marks.data(), marks.size()));
}

std::vector<mixfit_cpp::Component> components_from_state(const py::tuple &state) {
  const std::vector<double> values = vector_of<double>(state[0]);
  const std::vector<int32_t> marks = vector_of<int32_t>(state[1]);
  if (values.size() % 6 != 0 || marks.size() != values.size() / 2)
    throw py::value_error("a mixfit pickle of another build");
  std::vector<mixfit_cpp::Component> out;
  for (std::size_t k = 0; k < marks.size() / 3; ++k) {
    const double *v = &values[6 * k];
    const int32_t *m = &marks[3 * k];
    out.push_back({v[0], v[1], v[2], v[3], v[4], v[5], m[0], m[1], m[2]});
  }
  return out;
}

py::tuple result_state(const Result &r) {
  const py::object starts = r.starts ? py::object(py::make_tuple(r.starts->tried, r.starts->succeeded,
                                                                 r.starts->winner, r.starts->source,
                                                                 r.starts->repaired))
                                     : py::object(py::none());
  return py::make_tuple(r.status, static_cast<int32_t>(r.method_asked), bytes_of(&r.report, 1),
                        components_state(r.components), r.given_x0, r.given_dx,
                        bytes_of(r.histogram.data(), r.histogram.size()),
                        bytes_of(r.start_means.data(), r.start_means.size()), starts, model_state(r.model),
                        bytes_of(&r.background_terms, 1),
                        bytes_of(r.covariance_values.data(), r.covariance_values.size()));
}

Result result_from_state(const py::tuple &state) {
  if (state.size() != 12) throw py::value_error("a mixfit pickle of another build");
  const std::vector<mixfit_report> report = vector_of<mixfit_report>(state[2]);
  const std::vector<mixfit_cpp::Component> components = components_from_state(state[3].cast<py::tuple>());
  const std::vector<mixfit_cpp::BackgroundFit> background = vector_of<mixfit_cpp::BackgroundFit>(state[10]);
  if (report.size() != 1 || background.size() != 1) throw py::value_error("a mixfit pickle of another build");
  Result r;
  r.status = state[0].cast<int32_t>();
  r.method_asked = static_cast<mixfit_cpp::Method>(state[1].cast<int32_t>());
  r.report = report[0];
  r.given_x0 = state[4].cast<double>();
  r.given_dx = state[5].cast<double>();
  r.model = model_from_state(state[9]);
  r.components = counted(components, r.report, r.dx(), r.model.bins);
  r.background_terms = background[0];
  r.covariance_values = vector_of<double>(state[11]);
  r.histogram = vector_of<double>(state[6]);
  r.start_means = vector_of<double>(state[7]);
  if (!state[8].is_none()) {
    const py::tuple s = state[8];
    r.starts = Starts{s[0].cast<int32_t>(), s[1].cast<int32_t>(), s[2].cast<int32_t>(), s[3].cast<std::string>(),
                      s[4].cast<bool>()};
  }
  return r;
}

// What work returns, made without the GIL, in place: a result holds a
// report of some kilobytes, not worth copying.
template <typename Work>
auto unlocked(Work work) {
  py::gil_scoped_release released;
  return work();
}

Result fit_means(py::handle counts, py::handle means_in, py::handle x0, py::handle dx, py::handle method,
                 py::handle maxiter, const mixfit_cpp::Model &model, const Known &known) {
  const bool single = single_precision(model);
  mixfit_cpp::Histogram h = histogram_of(counts, x0, dx, model);
  set_known(h, known, model);
  const DoubleArray means_array = double_array(means_in, "means");
  require_ndim(means_array, 1, "means", "a 1-D array");
  require_means_within(means_array.shape(0), model, "starting means");
  require(means_problem(means_array.data(), means_array.shape(0), "", single));
  const mixfit_cpp::Options options = fit_options(method, maxiter);
  std::vector<double> means;
  for (py::ssize_t k = 0; k < means_array.shape(0); ++k) means.push_back(in_precision(means_array.data()[k], single));
  require_model_for(model, static_cast<int32_t>(means.size()));
  const mixfit_cpp::Result fit = unlocked([&] { return mixfit_cpp::fit(h, means, options, model); });
  refuse_model(static_cast<int32_t>(fit.status), model);
  return result_of(fit, h, model, options.method, std::move(means));
}

Result components_result(const mixfit_cpp::Histogram &h, const mixfit_cpp::ComponentsFit &f,
                         const mixfit_cpp::StartOptions &options) {
  Result r = result_of(f.fit, h, options.model, options.method, f.start_means);
  r.starts = Starts{f.tried, f.succeeded, f.winner, mixfit_cpp::start_source_name(f.source), f.repaired};
  return r;
}

Result fit_n(py::handle counts, py::handle n_components, py::handle starts, py::handle x0, py::handle dx,
             py::handle method, py::handle maxiter, const mixfit_cpp::Model &model, const Known &known) {
  mixfit_cpp::Histogram h = histogram_of(counts, x0, dx, model);
  set_known(h, known, model);
  const int32_t n = components_word(n_components, "n_components", model);
  require_bins_for(n, static_cast<py::ssize_t>(h.counts.size()), "n_components");
  require(empty_problem(h.counts.data(), static_cast<py::ssize_t>(h.counts.size()), ""));
  const mixfit_cpp::StartOptions options = start_options(method, maxiter, starts, model);
  require_model_for(model, n);
  const mixfit_cpp::ComponentsFit f = unlocked([&] { return mixfit_cpp::fit_components(h, n, options); });
  refuse_model(static_cast<int32_t>(f.fit.status), model);
  return components_result(h, f, options);
}

Result fit(py::handle counts, py::handle means, py::handle n_components, py::handle starts, py::handle x0,
           py::handle dx, py::handle method, py::handle maxiter, py::handle rules, py::handle fixed,
           py::handle bounds, py::handle same_sigma, py::handle sigma_groups, py::handle background,
           py::handle tolerance, py::handle errors, py::handle underflow, py::handle overflow, py::handle step,
           py::handle variances) {
  require_one_start(means, n_components);
  const mixfit_cpp::Model model =
      model_of_args({rules, fixed, bounds, same_sigma, sigma_groups, background, tolerance, errors});
  const Known known{underflow, overflow, step, variances};
  if (!means.is_none()) return fit_means(counts, means, x0, dx, method, maxiter, model, known);
  return fit_n(counts, n_components, starts, x0, dx, method, maxiter, model, known);
}

// The expected counts of the fit (or of component k alone) at abscissae x,
// in bins of the fit's width, the background's with the whole fit's.
py::array_t<double> model(const Result &r, py::handle x_in, py::handle component) {
  const DoubleArray x = double_array(x_in, "x");
  size_t first = 0, last = r.components.size();
  if (!component.is_none()) {
    first = static_cast<size_t>(bounded(component, "component", 0, static_cast<long long>(last) - 1));
    last = first + 1;
  }
  const bool whole = component.is_none();
  // The background's terms count from the histogram's centre.
  const double dx = r.dx();
  const double centre = r.x0() + 0.5 * dx * (static_cast<double>(r.histogram.size()) - 1.0);
  py::array_t<double> out(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
  const double *in = x.data();
  double *values = out.mutable_data();
  for (py::ssize_t i = 0; i < x.size(); ++i) {
    double sum = whole ? r.background_terms.b0 + r.background_terms.b1 * (in[i] - centre) : 0.0;
    for (size_t k = first; k < last; ++k) sum += mixfit_cpp::expected_count(r.components[k], dx, in[i], r.model.bins);
    values[i] = sum;
  }
  return out;
}

// The names Result shows, in the order to_dict gives them.
constexpr const char *result_fields[] = {
    "sigma", "mean", "area", "sigma_se", "mean_se", "area_se", "count", "count_se", "fraction", "background",
    "background_se", "covariance", "held", "at_bound", "rules", "status", "status_text", "ok", "method", "stop",
    "accepted", "tries", "start_measure", "final_measure", "measure", "edm", "chi2", "dof", "loglik", "counts", "x0",
    "dx", "start_means", "starts_tried", "starts_succeeded", "start_winner", "start_source", "start_repaired"};

py::dict to_dict(py::object self) {
  py::dict d;
  for (const char *name : result_fields) d[name] = self.attr(name);
  return d;
}

// ---------------------------------------------------------------------------
// The choice of the number of components.

struct Choice {
  mixfit_cpp::ChoiceSummary summary;
  Result fit;
  py::dict table;  // the summary's rows as arrays of fields
};

py::dict choice_arrays(const std::vector<mixfit_cpp::ChoiceRow> &rows) {
  const auto n = static_cast<py::ssize_t>(rows.size());
  py::array_t<int32_t> count(n), status(n), tried(n), succeeded(n);
  py::array_t<double> loglik(n), bic(n), aic(n);
  py::array_t<bool> usable(n);
  for (py::ssize_t i = 0; i < n; ++i) {
    const mixfit_cpp::ChoiceRow &row = rows[static_cast<size_t>(i)];
    count.mutable_at(i) = row.n;
    status.mutable_at(i) = static_cast<int32_t>(row.status);
    tried.mutable_at(i) = row.tried;
    succeeded.mutable_at(i) = row.succeeded;
    loglik.mutable_at(i) = row.loglik;
    bic.mutable_at(i) = row.bic;
    aic.mutable_at(i) = row.aic;
    usable.mutable_at(i) = row.usable;
  }
  py::dict table;
  table["n"] = read_only(count);
  table["status"] = read_only(status);
  table["loglik"] = read_only(loglik);
  table["bic"] = read_only(bic);
  table["aic"] = read_only(aic);
  table["tried"] = read_only(tried);
  table["succeeded"] = read_only(succeeded);
  table["usable"] = read_only(usable);
  return table;
}

Choice make_choice(mixfit_cpp::ChoiceSummary summary, Result fit) {
  Choice c{std::move(summary), std::move(fit), {}};
  c.table = choice_arrays(c.summary.table);
  return c;
}

// The model's sigma groups are given for max_components; a smaller number of
// components reads the first of them.
Choice choose(py::handle counts_in, py::handle min_components, py::handle max_components, py::handle starts,
              py::handle x0_in, py::handle dx_in, py::handle method_in, py::handle maxiter_in, py::handle rules,
              py::handle fixed, py::handle bounds, py::handle same_sigma, py::handle sigma_groups,
              py::handle background, py::handle tolerance, py::handle errors, py::handle underflow,
              py::handle overflow, py::handle step, py::handle variances) {
  const mixfit_cpp::Model model =
      model_of_args({rules, fixed, bounds, same_sigma, sigma_groups, background, tolerance, errors});
  mixfit_cpp::Histogram h = histogram_of(counts_in, x0_in, dx_in, model);
  set_known(h, {underflow, overflow, step, variances}, model);
  const int32_t min_n = components_word(min_components, "min_components", model);
  const int32_t max_n = components_word(max_components, "max_components", model);
  if (min_n > max_n) throw py::value_error("min_components must not exceed max_components");
  require_bins_for(min_n, static_cast<py::ssize_t>(h.counts.size()), "min_components");
  require(empty_problem(h.counts.data(), static_cast<py::ssize_t>(h.counts.size()), ""));
  const mixfit_cpp::StartOptions options = start_options(method_in, maxiter_in, starts, model);
  require_held_within(model, min_n);
  require_groups_for(model, max_n);
  const mixfit_cpp::Choice c = unlocked([&] { return mixfit_cpp::choose_components(h, min_n, max_n, options); });
  refuse_model(static_cast<int32_t>(c.fit.fit.status), model);
  return make_choice({c.chosen, c.table}, components_result(h, c.fit, options));
}

py::tuple choice_state(const Choice &c) {
  std::vector<int32_t> ints;  // n, status, tried, succeeded, usable of each row
  std::vector<double> doubles;  // loglik, bic, aic of each row
  for (const mixfit_cpp::ChoiceRow &r : c.summary.table) {
    ints.insert(ints.end(), {r.n, static_cast<int32_t>(r.status), r.tried, r.succeeded, r.usable ? 1 : 0});
    doubles.insert(doubles.end(), {r.loglik, r.bic, r.aic});
  }
  return py::make_tuple(c.summary.chosen, bytes_of(ints.data(), ints.size()),
                        bytes_of(doubles.data(), doubles.size()), result_state(c.fit));
}

Choice choice_from_state(const py::tuple &state) {
  if (state.size() != 4) throw py::value_error("a mixfit pickle of another build");
  const std::vector<int32_t> ints = vector_of<int32_t>(state[1]);
  const std::vector<double> doubles = vector_of<double>(state[2]);
  if (ints.size() % 5 != 0 || ints.size() / 5 != doubles.size() / 3)
    throw py::value_error("a mixfit pickle of another build");
  mixfit_cpp::ChoiceSummary summary{state[0].cast<int32_t>(), {}};
  for (size_t i = 0; i < ints.size() / 5; ++i) {
    const int32_t *n = &ints[5 * i];
    const double *d = &doubles[3 * i];
    summary.table.push_back({n[0], static_cast<mixfit_cpp::Status>(n[1]), d[0], d[1], d[2], n[2], n[3], n[4] != 0});
  }
  return make_choice(std::move(summary), result_from_state(state[3]));
}

// ---------------------------------------------------------------------------
// Histograms: raw measurements binned by the library's rules, or counts
// between given edges. Each comes back as the package's Histogram's fields,
// (counts, x0, dx, lo, hi, inside, outside, underflow, overflow, step,
// variances).

// The bins of a histogram within what both rules take: the classic rules fit
// in float32, so x0, dx and the counts must be finite there. name is the
// argument that set them.
mixfit_cpp::Histogram float_histogram(const mixfit_cpp::SampleBins &b, const char *name) {
  const mixfit_cpp::Histogram h = b.histogram();
  const float x0 = static_cast<float>(h.x0), dx = static_cast<float>(h.dx);
  if (!(std::isfinite(x0) && std::isfinite(dx) && dx > 0.0f))
    throw py::value_error(std::string(name) + " lie beyond float32, in which the classic rules fit: the bins from " +
                          number(b.lo) + " to " + number(b.hi) + " give x0 " + number(static_cast<double>(h.x0)) +
                          " and dx " + number(static_cast<double>(h.dx)));
  return h;
}

// The variances of the counts as a Histogram holds them: None when there
// are none. Weights of 0 and 1 give variances equal to the counts, which
// the likelihoods fit as Poisson counts and chi-square takes as given.
py::object variances_field(const std::vector<double> &variances) {
  if (variances.empty()) return py::none();
  return vector_array(variances);
}

py::tuple histogram_fields(const mixfit_cpp::Histogram &h, const mixfit_cpp::SampleBins &b, py::object inside,
                           py::object outside, py::object underflow, py::object overflow, py::object step,
                           const std::vector<double> &variances) {
  return py::make_tuple(vector_array(h.counts), h.x0, h.dx, b.lo, b.hi, inside, outside, underflow, overflow, step,
                        variances_field(variances));
}

// The sums of squared weights in the bins of the values, by the same bins:
// the range and the bins are those of the values alone, whatever weights
// they are given.
std::vector<double> squared_weight_sums(std::vector<double> values, mixfit_cpp::BinOptions o) {
  for (double &w : o.weights) {
    w *= w;
    if (!std::isfinite(w))
      throw py::value_error("weights must be below 1e154, so that their squares, the counts' variances, are "
                            "finite");
  }
  return mixfit_cpp::bin_samples(std::move(values), o).counts;
}

// bins: None or "auto" (the library's rule), a number of bins, or edges,
// which set the range too.
void bin_options(py::handle bins, py::handle range, mixfit_cpp::BinOptions &o) {
  if (py::isinstance<py::str>(bins)) {
    if (bins.cast<std::string>() != "auto")
      throw py::value_error("bins must be a number, 'auto' or equally spaced edges, not " + shown(bins));
  } else if (PyIndex_Check(bins.ptr()) && !py::isinstance<py::array>(bins)) {
    o.bins = static_cast<std::size_t>(bounded(bins, "bins", 1, MIXFIT_HISTOGRAM_MAX_BINS));
  } else if (!bins.is_none()) {
    if (!range.is_none()) throw py::value_error("range cannot be given with bin edges, which set it");
    const DoubleArray e = double_array(bins, "bins");
    if (e.ndim() == 0) refuse_type("bins", "an integer, 'auto' or a 1-D array of edges", bins);
    require_ndim(e, 1, "bins", "an integer, 'auto' or a 1-D array of edges");
    const mixfit_cpp::SampleBins given = mixfit_cpp::bins_from_edges({e.data(), e.data() + e.size()}, o.model);
    o.bins = given.counts.size();
    o.range = std::make_pair(given.lo, given.hi);
    return;
  }
  if (!range.is_none()) {
    const DoubleArray r = double_array(range, "range");
    if (r.ndim() != 1 || r.shape(0) != 2) throw py::value_error("range must be (lo, hi), not " + shown(range));
    o.range = std::make_pair(r.at(0), r.at(1));
  }
}

py::tuple bin_samples(py::handle values_in, py::handle bins, py::handle range, py::handle weights_in,
                      py::handle n_components) {
  const DoubleArray values = double_array(values_in, "values");
  mixfit_cpp::BinOptions o;
  // A Histogram is for either rules: it takes as many bins as the precise
  // rules do, and a fit by the classic rules refuses more than theirs.
  o.model = mixfit_cpp::Model::precise();
  bin_options(bins, range, o);
  if (!weights_in.is_none()) {
    const DoubleArray w = double_array(weights_in, "weights");
    if (w.size() != values.size() || w.ndim() != values.ndim())
      throw py::value_error("weights must have the shape of values, " + shown(values.attr("shape")) + ", not " +
                            shown(w.attr("shape")));
    o.weights.assign(w.data(), w.data() + w.size());
  }
  o.components = components_word(n_components, "n_components", mixfit_cpp::Model::precise());
  const std::vector<double> flat(values.data(), values.data() + values.size());
  const mixfit_cpp::SampleBins b = mixfit_cpp::bin_samples(flat, o);
  const std::vector<double> variances = o.weights.empty() ? std::vector<double>() : squared_weight_sums(flat, o);
  const mixfit_cpp::Histogram h = float_histogram(b, "values");
  for (std::size_t j = 0; j < h.counts.size(); ++j)
    if (!std::isfinite(static_cast<float>(h.counts[j])))
      throw py::value_error("weights must add up to counts within float32, in which the classic rules fit; bin " +
                            std::to_string(j) + " holds " + number(b.counts[j]));
  // A comb is told apart: the Python side warns of it, naming a count that
  // would make none (0: none found).
  py::object comb = b.comb ? py::object(py::int_(b.comb_free_bins)) : py::none();
  py::object step = b.step > 0.0 ? py::object(py::float_(b.step)) : py::none();
  return py::make_tuple(histogram_fields(h, b, py::int_(b.inside), py::int_(b.outside), py::float_(b.below),
                                         py::float_(b.above), step, variances),
                        comb);
}

py::tuple histogram_from_edges(py::handle counts_in, py::handle edges_in, py::handle variances_in) {
  const DoubleArray counts = double_array(counts_in, "counts");
  require_ndim(counts, 1, "counts", "a 1-D array");
  require_bins_within(counts.shape(0), mixfit_cpp::Model::precise(), "counts", "bins");
  require(counts_problem(counts.data(), counts.shape(0), "", true));
  const DoubleArray edges = double_array(edges_in, "edges");
  require_ndim(edges, 1, "edges", "a 1-D array");
  if (edges.shape(0) != counts.shape(0) + 1)
    throw py::value_error("edges must be one more than the counts (" + std::to_string(counts.shape(0) + 1) +
                          "), not " + std::to_string(edges.shape(0)));
  mixfit_cpp::SampleBins b =
      mixfit_cpp::bins_from_edges({edges.data(), edges.data() + edges.size()}, mixfit_cpp::Model::precise());
  b.counts.assign(counts.data(), counts.data() + counts.shape(0));
  const std::vector<double> variances = given_variances(variances_in, counts.data(), counts.shape(0));
  return histogram_fields(float_histogram(b, "edges"), b, py::none(), py::none(), py::none(), py::none(), py::none(),
                          variances);
}

py::array_t<double> pick_means(py::handle counts, py::handle n_components, py::handle x0, py::handle dx) {
  const mixfit_cpp::Model precise = mixfit_cpp::Model::precise();
  const mixfit_cpp::Histogram h = histogram_of(counts, x0, dx, precise);
  const int32_t n = components_word(n_components, "n_components", precise);
  return vector_array(mixfit_cpp::pick_means(h, static_cast<std::size_t>(n), precise));
}

// ---------------------------------------------------------------------------
// Batches.

// A scalar or one value per histogram.
DoubleArray per_histogram(py::handle value, py::ssize_t count, const char *name) {
  DoubleArray a = double_array(value, name);
  if (a.ndim() == 0) {
    DoubleArray filled(count);
    std::fill(filled.mutable_data(), filled.mutable_data() + count, *a.data());
    return filled;
  }
  if (a.ndim() != 1 || a.shape(0) != count)
    throw py::value_error(std::string(name) + " must be a number or a 1-D array of one per histogram (" +
                          std::to_string(count) + ")");
  return a;
}

// The batch's input, checked as a whole; each row's values are checked on
// their own (row_problem).
struct BatchInput {
  DoubleArray counts, means, x0, dx;
  std::optional<DoubleArray> underflow, overflow;  // one per row, NaN: unknown; none given: all unknown
  std::optional<DoubleArray> variances;            // as counts; none given: Poisson counts
  py::ssize_t rows = 0;
  int32_t nbins = 0, ncomp = 0;
  bool means_per_row = false;
  std::optional<int32_t> n_components;  // several starts, in place of means
  mixfit_cpp::StartOptions options;     // with the model
  bool single = false;                  // the classic rules, in single precision
  int32_t threads = 1;
  py::ssize_t first_row = 0;  // the index of row 0 in the whole array, for messages

  const double *counts_of(py::ssize_t row) const { return counts.data() + row * nbins; }
  const double *means_of(py::ssize_t row) const { return means.data() + (means_per_row ? row * ncomp : 0); }
  const double *variances_of(py::ssize_t row) const { return variances->data() + row * nbins; }
  // Why the library cannot fit the row, or "" when it can.
  std::string row_problem(py::ssize_t row) const {
    const std::string at = "row " + std::to_string(first_row + row);
    std::string problem = counts_problem(counts_of(row), nbins, at, single);
    if (problem.empty()) problem = n_components ? empty_problem(counts_of(row), nbins, at)
                                                : means_problem(means_of(row), ncomp, at, single);
    if (problem.empty()) problem = scale_problem(x0.data()[row], dx.data()[row], at, single);
    if (problem.empty() && variances) problem = variances_problem(variances_of(row), counts_of(row), nbins, at);
    return problem;
  }
  // The row's histogram as fit gives it to the library.
  mixfit_cpp::Histogram histogram(py::ssize_t row) const {
    mixfit_cpp::Histogram h{x0.data()[row], dx.data()[row], {}};
    for (int32_t j = 0; j < nbins; ++j) h.counts.push_back(in_precision(counts_of(row)[j], single));
    const auto known = [row](const std::optional<DoubleArray> &a) {
      return a && !std::isnan(a->data()[row]) ? std::optional<double>(a->data()[row]) : std::nullopt;
    };
    h.underflow = known(underflow);
    h.overflow = known(overflow);
    if (variances) h.variances.assign(variances_of(row), variances_of(row) + nbins);
    if (h.outside_known()) {
      h.underflow = h.underflow.value_or(0.0);
      h.overflow = h.overflow.value_or(0.0);
    }
    return h;
  }
  // The bin width the row's areas are in.
  double dx_of(py::ssize_t row) const { return in_precision(dx.data()[row], single); }
};

// Counts known beyond the bins of each row: None (unknown for all), or one
// per row, each NaN (unknown) or a finite count, 0 or more.
std::optional<DoubleArray> outside_counts(py::handle given, py::ssize_t rows, const char *name) {
  if (given.is_none()) return std::nullopt;
  DoubleArray a = per_histogram(given, rows, name);
  for (py::ssize_t row = 0; row < rows; ++row) {
    const double c = a.data()[row];
    if (!std::isnan(c) && !(std::isfinite(c) && c >= 0.0))
      throw py::value_error(std::string(name) + " of row " + std::to_string(row) + " must be a finite count, 0 or more, not " +
                            number(c));
  }
  return a;
}

BatchInput batch_input(py::handle counts_in, py::handle means_in, py::handle n_components, py::handle starts,
                       py::handle x0_in, py::handle dx_in, py::handle method_in, py::handle maxiter_in,
                       const ModelArgs &model_args, py::handle threads_in, py::handle first_row,
                       py::handle underflow_in, py::handle overflow_in, py::handle variances_in) {
  require_one_start(means_in, n_components);
  const mixfit_cpp::Model model = model_of_args(model_args);
  BatchInput in;
  in.single = single_precision(model);
  in.counts = double_array(counts_in, "counts");
  require_ndim(in.counts, 2, "counts", "a 2-D array (histograms x bins)");
  in.rows = in.counts.shape(0);
  require_bins_within(in.counts.shape(1), model, "counts", "bins per histogram");
  in.nbins = static_cast<int32_t>(in.counts.shape(1));
  if (means_in.is_none()) {
    in.n_components = components_word(n_components, "n_components", model);
    in.ncomp = *in.n_components;
    require_bins_for(in.ncomp, in.nbins, "n_components");
  } else {
    in.means = double_array(means_in, "means");
    in.means_per_row = in.means.ndim() == 2;
    if (in.means.ndim() != 1 && !in.means_per_row)
      throw py::value_error("means must be 1-D (the same for every histogram) or 2-D (histograms x components)");
    if (in.means_per_row && in.means.shape(0) != in.rows)
      throw py::value_error("means must have one row per histogram (" + std::to_string(in.rows) + "), not " +
                            std::to_string(in.means.shape(0)));
    require_means_within(in.means.shape(in.means.ndim() - 1), model, "starting means per histogram");
    in.ncomp = static_cast<int32_t>(in.means.shape(in.means.ndim() - 1));
  }
  in.x0 = per_histogram(x0_in, in.rows, "x0");
  in.dx = per_histogram(dx_in, in.rows, "dx");
  in.underflow = outside_counts(underflow_in, in.rows, "underflow");
  in.overflow = outside_counts(overflow_in, in.rows, "overflow");
  require_rules_take_variances(model, !variances_in.is_none());
  if (!variances_in.is_none()) {
    in.variances = double_array(variances_in, "variances");
    if (in.variances->ndim() != 2 || in.variances->shape(0) != in.rows || in.variances->shape(1) != in.nbins)
      throw py::value_error("variances must have the shape of counts, " + shown(in.counts.attr("shape")) +
                            ", not " + shown(in.variances->attr("shape")));
  }
  in.options = start_options(method_in, maxiter_in, starts, model);
  in.threads = thread_count(threads_in);
  in.first_row = integer(first_row, "first_row");
  return in;
}

// The batch's arrays, one row per histogram; a row the library was not
// given keeps NaN, row_refused and -1.
struct BatchOut {
  BatchOut(py::ssize_t rows, int32_t ncomp)
      : ncomp(ncomp), shape{rows, ncomp}, sigma(shape), mean(shape), area(shape), sigma_se(shape), mean_se(shape),
        area_se(shape), count(shape), count_se(shape), fraction(shape), status(rows), ok(rows), accepted(rows),
        stop(rows), edm(rows), chi2(rows), loglik(rows), b0(rows), b1(rows), b0_se(rows), b1_se(rows),
        sigma_at_bound(shape), mean_at_bound(shape), area_at_bound(shape), b0_at_bound(rows), b1_at_bound(rows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto *a : {&sigma, &mean, &area, &sigma_se, &mean_se, &area_se, &count, &count_se, &fraction, &edm, &chi2,
                    &loglik, &b0, &b1, &b0_se, &b1_se})
      std::fill(a->mutable_data(), a->mutable_data() + a->size(), nan);
    std::fill(status.mutable_data(), status.mutable_data() + rows, row_refused);
    std::fill(ok.mutable_data(), ok.mutable_data() + rows, false);
    std::fill(accepted.mutable_data(), accepted.mutable_data() + rows, -1);
    std::fill(stop.mutable_data(), stop.mutable_data() + rows, -1);
    for (auto *a : {&sigma_at_bound, &mean_at_bound, &area_at_bound, &b0_at_bound, &b1_at_bound})
      std::fill(a->mutable_data(), a->mutable_data() + a->size(), MIXFIT_FREE);
  }

  // Runs without the GIL: the arrays are not yet anyone else's.
  void store(py::ssize_t row, const Counted &comps, int32_t fit_status, const mixfit_report &report,
             const mixfit_cpp::BackgroundFit &background) {
    for (int32_t k = 0; k < ncomp; ++k) {
      const py::ssize_t at = row * ncomp + k;
      const mixfit_cpp::CountedComponent &c = comps[static_cast<size_t>(k)];
      sigma.mutable_data()[at] = c.sigma;
      mean.mutable_data()[at] = c.mean;
      area.mutable_data()[at] = c.area;
      sigma_se.mutable_data()[at] = c.sigma_error;
      mean_se.mutable_data()[at] = c.mean_error;
      area_se.mutable_data()[at] = c.area_error;
      count.mutable_data()[at] = c.count;
      count_se.mutable_data()[at] = c.count_error;
      fraction.mutable_data()[at] = c.fraction;
      sigma_at_bound.mutable_data()[at] = c.sigma_at_bound;
      mean_at_bound.mutable_data()[at] = c.mean_at_bound;
      area_at_bound.mutable_data()[at] = c.area_at_bound;
    }
    b0_at_bound.mutable_data()[row] = background.b0_at_bound;
    b1_at_bound.mutable_data()[row] = background.b1_at_bound;
    status.mutable_data()[row] = fit_status;
    ok.mutable_data()[row] = fit_status == MIXFIT_OK || fit_status == MIXFIT_NO_ERRORS;
    accepted.mutable_data()[row] = report.accepted;
    stop.mutable_data()[row] = report.stop;
    edm.mutable_data()[row] = report.edm;
    chi2.mutable_data()[row] = report.chi2;
    loglik.mutable_data()[row] = report.loglik;
    b0.mutable_data()[row] = background.b0;
    b1.mutable_data()[row] = background.b1;
    b0_se.mutable_data()[row] = background.b0_error;
    b1_se.mutable_data()[row] = background.b1_error;
  }

  // The fields; the parameters in float32 under the classic rules, whose
  // values are floats.
  py::dict dict(bool single) const {
    const auto values = [single](const py::array_t<double> &a) {
      return single ? py::object(a.attr("astype")("float32")) : py::object(a);
    };
    py::dict d;
    d["sigma"] = values(sigma);
    d["mean"] = values(mean);
    d["area"] = values(area);
    d["sigma_se"] = sigma_se;
    d["mean_se"] = mean_se;
    d["area_se"] = area_se;
    d["count"] = count;
    d["count_se"] = count_se;
    d["fraction"] = fraction;
    d["status"] = status;
    d["ok"] = ok;
    d["accepted"] = accepted;
    d["stop"] = stop;
    d["edm"] = edm;
    d["chi2"] = chi2;
    d["loglik"] = loglik;
    d["b0"] = b0;
    d["b1"] = b1;
    d["b0_se"] = b0_se;
    d["b1_se"] = b1_se;
    d["sigma_at_bound"] = sigma_at_bound;
    d["mean_at_bound"] = mean_at_bound;
    d["area_at_bound"] = area_at_bound;
    d["b0_at_bound"] = b0_at_bound;
    d["b1_at_bound"] = b1_at_bound;
    return d;
  }

  int32_t ncomp;
  std::vector<py::ssize_t> shape;  // of the fields per component: histograms x components
  py::array_t<double> sigma, mean, area, sigma_se, mean_se, area_se, count, count_se, fraction;
  py::array_t<int32_t> status;
  py::array_t<bool> ok;
  py::array_t<int32_t> accepted, stop;
  py::array_t<double> edm, chi2, loglik, b0, b1, b0_se, b1_se;
  // MIXFIT_AT_LOWER, MIXFIT_FREE or MIXFIT_AT_UPPER: where each parameter ended
  py::array_t<int32_t> sigma_at_bound, mean_at_bound, area_at_bound, b0_at_bound, b1_at_bound;
};

// The blocks of one chunk, allocated once per fit_batch and reused by every
// chunk: fresh blocks for each chunk would cost page faults and clearing on
// the calling thread alone, while the other threads wait.
struct ChunkBlocks {
  ChunkBlocks(py::ssize_t rows, int32_t nbins)
      : stride(MIXFIT_DAT_Y + static_cast<size_t>(nbins)),
        ctl(static_cast<size_t>(rows) * MIXFIT_CTL_WORDS),
        dat(static_cast<size_t>(rows) * stride),
        ctl_of(static_cast<size_t>(rows)),
        dat_of(static_cast<size_t>(rows)),
        status(static_cast<size_t>(rows)),
        reports(static_cast<size_t>(rows)) {
    for (size_t i = 0; i < ctl_of.size(); ++i) {
      ctl_of[i] = ctl.data() + i * MIXFIT_CTL_WORDS;
      dat_of[i] = dat.data() + i * stride;
    }
  }

  size_t stride;
  std::vector<int32_t> ctl;
  std::vector<double> dat;
  std::vector<int32_t *> ctl_of;
  std::vector<double *> dat_of;
  std::vector<int32_t> status;
  std::vector<mixfit_report> reports;
};

// Calls fit_one(i) for every i below count on up to threads threads, the
// calling thread one of them, each taking the next i when done with one.
template <typename Work>
void on_threads(std::size_t count, int32_t threads, Work fit_one) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) fit_one(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(count, static_cast<std::size_t>(std::max(threads, 1)));
  for (std::size_t t = 1; t < wanted; ++t) helpers.emplace_back(work);
  work();
  for (std::thread &t : helpers) t.join();
}

// Fits the given rows from their means one by one as fit() fits each, by
// rules other than the classic ones (the problem descriptor, which takes
// any size, bounds and variances); runs without the GIL.
void fit_rows_one_by_one(const BatchInput &in, BatchOut &out, const std::vector<py::ssize_t> &rows) {
  const mixfit_cpp::Options options{in.options.method, in.options.maxiter};
  on_threads(rows.size(), in.threads, [&](std::size_t i) {
    const py::ssize_t row = rows[i];
    const mixfit_cpp::Histogram h = in.histogram(row);
    const std::vector<double> means(in.means_of(row), in.means_of(row) + in.ncomp);
    const mixfit_cpp::Result r = mixfit_cpp::fit(h, means, options, in.options.model);
    out.store(row, counted(r.components, r.report, in.dx_of(row), in.options.model.bins),
              static_cast<int32_t>(r.status), r.report, r.background);
  });
}

// Fits the given rows from their means through mixfit_fit_batch, as fit()
// fits each by the classic rules; runs without the GIL.
void fit_rows_from_means(const BatchInput &in, BatchOut &out, ChunkBlocks &b, const std::vector<py::ssize_t> &rows) {
  const mixfit_cpp::Model &model = in.options.model;
  const mixfit_cpp::Options options{in.options.method, in.options.maxiter};
  for (size_t i = 0; i < rows.size(); ++i) {
    const py::ssize_t row = rows[i];
    mixfit_cpp::fill_blocks(b.ctl_of[i], b.dat_of[i], in.ncomp, in.nbins, options, in.x0.data()[row],
                            in.dx.data()[row], in.means_of(row), false, in.counts_of(row));
    mixfit_cpp::write_held(model, in.ncomp, b.dat_of[i]);
  }
  // The counts outside the bins are the model's: rows in a run with the same
  // model (all of them, where none are known) go to the library together.
  for (size_t first = 0; first < rows.size();) {
    const mixfit_model m = mixfit_cpp::model_for(model, in.ncomp, MIXFIT_START_MEANS, in.histogram(rows[first]));
    size_t end = first + 1;
    while (end < rows.size()) {
      const mixfit_model next = mixfit_cpp::model_for(model, in.ncomp, MIXFIT_START_MEANS, in.histogram(rows[end]));
      if (std::memcmp(&next, &m, sizeof m) != 0) break;
      ++end;
    }
    mixfit_fit_batch(static_cast<int32_t>(end - first), b.ctl_of.data() + first, b.dat_of.data() + first, &m,
                     b.status.data() + first, b.reports.data() + first, in.threads);
    first = end;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const mixfit_report &report = b.reports[i];
    const std::vector<mixfit_cpp::Component> components = mixfit_cpp::read_components(b.dat_of[i], in.ncomp, report);
    // Judged as fit() judges a single fit.
    const mixfit_cpp::Status status =
        mixfit_cpp::judged_status(static_cast<mixfit_cpp::Status>(b.status[i]), components,
                                  mixfit_cpp::as_read_by(in.histogram(rows[i]), model));
    out.store(rows[i], counted(components, report, in.dx_of(rows[i]), model.bins), static_cast<int32_t>(status),
              report, background_fit(model, b.dat_of[i], report));
  }
}

// Fits the given rows from several starts; runs without the GIL. The rows
// have passed row_problem, which tells what fit_components would refuse; a
// row it refused all the same would stay marked as not fitted.
void fit_rows_from_starts(const BatchInput &in, BatchOut &out, const std::vector<py::ssize_t> &rows) {
  std::vector<mixfit_cpp::Histogram> histograms;
  for (py::ssize_t row : rows) histograms.push_back(in.histogram(row));
  const std::vector<mixfit_cpp::BatchComponentsFit> fits =
      mixfit_cpp::fit_components_batch(histograms, *in.n_components, in.options, in.threads);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!fits[i].refused.empty()) continue;
    const mixfit_cpp::Result &r = fits[i].fit.fit;
    out.store(rows[i], counted(r.components, r.report, in.dx_of(rows[i]), in.options.model.bins),
              static_cast<int32_t>(r.status), r.report, r.background);
  }
}

// The rows of the next chunk, from the last one's: as many as its pace fits
// into chunk_seconds, at least one per thread.
py::ssize_t next_chunk(py::ssize_t rows, std::chrono::duration<double> took, int32_t threads) {
  const double paced = took.count() > 0.0 ? static_cast<double>(rows) * chunk_seconds / took.count() : 1e300;
  return static_cast<py::ssize_t>(std::clamp(paced, static_cast<double>(threads), static_cast<double>(batch_chunk)));
}

bool raise_bad_rows(py::handle bad_rows) {
  if (!py::isinstance<py::str>(bad_rows)) refuse_type("bad_rows", "'status' or 'raise'", bad_rows);
  const std::string mode = bad_rows.cast<std::string>();
  if (mode != "status" && mode != "raise")
    throw py::value_error("bad_rows must be 'status' or 'raise', not " + shown(bad_rows));
  return mode == "raise";
}

py::dict fit_batch(py::handle counts, py::handle means, py::handle n_components, py::handle starts, py::handle x0,
                   py::handle dx, py::handle method, py::handle maxiter, py::handle rules, py::handle fixed,
                   py::handle bounds, py::handle same_sigma, py::handle sigma_groups, py::handle background,
                   py::handle tolerance, py::handle errors, py::handle threads, py::handle bad_rows,
                   py::handle progress, py::handle first_row, py::handle underflow, py::handle overflow,
                   py::handle variances) {
  const BatchInput in =
      batch_input(counts, means, n_components, starts, x0, dx, method, maxiter,
                  {rules, fixed, bounds, same_sigma, sigma_groups, background, tolerance, errors}, threads, first_row,
                  underflow, overflow, variances);
  const bool raising = raise_bad_rows(bad_rows);
  if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
    refuse_type("progress", "None or a callable", progress);
  // A model the library refuses is refused before any row is fitted.
  require_model_fits(in.options.model, in.ncomp, in.nbins, in.options.method);

  std::vector<bool> fitted(static_cast<size_t>(in.rows));
  for (py::ssize_t row = 0; row < in.rows; ++row) {
    const std::string problem = in.row_problem(row);
    if (raising) require(problem);
    fitted[static_cast<size_t>(row)] = problem.empty();
  }
  BatchOut out(in.rows, in.ncomp);
  const bool blocks_fit = !in.n_components && classic(in.options.model);
  ChunkBlocks blocks(blocks_fit ? std::min(batch_chunk, in.rows) : 0, in.nbins);
  std::vector<py::ssize_t> rows;
  py::ssize_t chunk = std::min<py::ssize_t>(in.threads, batch_chunk);
  for (py::ssize_t first = 0, end = 0; first < in.rows; first = end) {
    end = std::min(first + chunk, in.rows);
    rows.clear();
    for (py::ssize_t row = first; row < end; ++row)
      if (fitted[static_cast<size_t>(row)]) rows.push_back(row);
    {
      py::gil_scoped_release unlocked;
      const auto start = std::chrono::steady_clock::now();
      if (in.n_components)
        fit_rows_from_starts(in, out, rows);
      else if (blocks_fit)
        fit_rows_from_means(in, out, blocks, rows);
      else
        fit_rows_one_by_one(in, out, rows);
      chunk = next_chunk(end - first, std::chrono::steady_clock::now() - start, in.threads);
    }
    // Ctrl-C and the like are handled where the GIL is held.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!progress.is_none()) progress(end, in.rows);
  }
  return out.dict(in.single);
}

}  // namespace
}  // namespace mixfit_python

PYBIND11_MODULE(_core, m) {
  using namespace mixfit_python;
  m.doc() = "The compiled part of mixfit; use the mixfit package.";
  m.attr("__version__") = MIXFIT_VERSION;
  m.attr("ROW_REFUSED") = row_refused;
  // Docstrings open with the signature in the form inspect.signature reads.
  py::options options;
  options.disable_function_signatures();

  py::class_<Result> result(m, "Result", R"(The result of ``mixfit.fit``: plain fields, arrays per component.

Every array is read-only. A Result pickles, and two compare equal when every
field has the same bits.

Attributes
----------
sigma, mean, area : numpy.ndarray
    Each component's parameters exactly as the library returns them:
    float64 under the precise rules, float32 under the classic ones, which
    fit in single precision. Areas are counts, except under "chi2" and "lsq"
    by the classic rules, where they are about ``dx`` times the count.
sigma_se, mean_se, area_se : numpy.ndarray of float64
    Their standard errors; NaN where the curvature does not determine them,
    0 for a held parameter.
count, count_se : numpy.ndarray of float64
    Each component's area as a number of counts, and its standard error.
fraction : numpy.ndarray of float64
    Each count over the sum of the counts.
background, background_se : numpy.ndarray of float64
    The background's terms ``(b0, b1)``: b0 counts a bin at the histogram's
    centre, b1 their change per unit of x; and their standard errors. 0
    and NaN for terms the model does not have.
covariance : numpy.ndarray of float64, (P, P)
    The covariance of the parameters in the order sigmas, means, areas
    (component by component), then b0 and b1 as the background has them:
    P = 3 components + background terms. NaN where undetermined.
held : tuple of str
    The parameters the fit held, named as ``fixed`` names them ("sigma1",
    "mean2", "b1", ...), in the covariance's order.
at_bound : dict of str to str
    The parameters that ended on one of their ``bounds``, each with
    "lower" or "upper", named as ``held`` names them; empty when none
    did. The standard error of such a parameter is the one with it held
    there, and its row and column of the covariance are 0.
rules : str
    The rules fitted by: "precise", "classic", or "custom" (a tolerance
    given, which ends the fit as before the stop on convergence).
status : int
    The library's status code: 0 when the fit ran and every value is a number.
status_text : str
    A sentence for the status.
ok : bool
    The fit succeeded: ``status`` 0, or 13, where the bins do not determine
    some standard errors (NaN; ``undetermined`` says which and why). Not
    for a component outside the histogram (14) or unresolved (15).
undetermined : dict of str to str
    The parameters whose standard errors the bins do not determine
    ("sigma2", "mean1", ...), each with the reason: its sigma narrower than
    a bin, the component at the histogram's edge, ...
method : str
    The method in force: one component fits "chi2", "lsq" and "ml" by the
    next method.
stop : int
    Why the iteration ended: 0 no iteration asked for, 1 step limit, 2 no
    further step lowered the measure, 3 two steps in a row lowered it by
    less than the tolerance, 4 converged: the estimated distance to the
    minimum fell below the goal, 1e-8 units of the measure.
accepted, tries : int
    Accepted steps, and damped attempts in all.
start_measure, final_measure : float
    The fit measure of the starting and of the returned parameters, in
    single precision.
measure : float
    The fit measure of the returned parameters in the fit's precision.
edm : float
    The estimated distance to the minimum, 1/2 g' C^-1 g from the gradient g
    and curvature C of the last system built, in units of the measure; NaN
    under the classic rules or where C is not positive definite.
chi2 : float
    Sum of (y - e)^2 / e over bins with expected count e > 0.
dof : int
    Bins minus fitted parameters.
loglik : float
    Poisson log-likelihood of the counts under the fit.
counts : numpy.ndarray
    The histogram fitted (a copy), in the dtype of ``sigma``.
x0, dx : float
    Its abscissa of bin 0 and bin width.
start_means : numpy.ndarray of float64
    The starting means of the fit returned.
starts_tried, starts_succeeded, start_winner : int or None
    With n_components: starts fitted, usable results among them, and the
    0-based index of the one returned (-1 when none was usable).
start_source : str or None
    With n_components: where the returned start came from.
start_repaired : bool or None
    With n_components: whether that start was repaired (given whole, with
    floored sigmas) because its means left a share empty or in one bin.
)");
  const auto array_field = [&result](const char *name, Result::Field f) {
    result.def_property_readonly(name, [f](Result &r) { return r.array(f); });
  };
  array_field("sigma", Result::sigma);
  array_field("mean", Result::mean);
  array_field("area", Result::area);
  array_field("sigma_se", Result::sigma_se);
  array_field("mean_se", Result::mean_se);
  array_field("area_se", Result::area_se);
  array_field("count", Result::count);
  array_field("count_se", Result::count_se);
  array_field("fraction", Result::fraction);
  array_field("counts", Result::counts);
  array_field("covariance", Result::covariance);
  array_field("background", Result::background);
  array_field("background_se", Result::background_se);
  const auto starts_field = [](auto field) {
    return [field](const Result &r) { return r.starts ? py::cast((*r.starts).*field) : py::none(); };
  };
  result.def_readonly("status", &Result::status)
      .def_property_readonly("status_text", [](const Result &r) { return status_text(r.status); })
      .def_property_readonly("ok", &Result::ok)
      .def_property_readonly("undetermined",
                             [](const Result &r) {
                               py::dict out;
                               for (const mixfit_cpp::Undetermined &u : undetermined_of(r)) out[py::str(u.parameter)] = u.reason;
                               return out;
                             })
      .def_property_readonly("method", &Result::method)
      .def_property_readonly("held", &Result::held)
      .def_property_readonly("at_bound", &Result::at_bound)
      .def_property_readonly("rules", [](const Result &r) { return mixfit_cpp::model_name(r.model); })
      .def_property_readonly("stop", [](const Result &r) { return r.report.stop; })
      .def_property_readonly("accepted", [](const Result &r) { return r.report.accepted; })
      .def_property_readonly("tries", [](const Result &r) { return r.report.tries; })
      .def_property_readonly("start_measure", [](const Result &r) { return r.report.start_measure; })
      .def_property_readonly("final_measure", [](const Result &r) { return r.report.final_measure; })
      .def_property_readonly("measure", [](const Result &r) { return r.report.measure; })
      .def_property_readonly("edm", [](const Result &r) { return r.report.edm; })
      .def_property_readonly("chi2", [](const Result &r) { return r.report.chi2; })
      .def_property_readonly("dof", [](const Result &r) { return r.report.dof; })
      .def_property_readonly("loglik", [](const Result &r) { return r.report.loglik; })
      .def_property_readonly("x0", &Result::x0)
      .def_property_readonly("dx", &Result::dx)
      .def_property_readonly("start_means", [](const Result &r) { return vector_array(r.start_means); })
      .def_property_readonly("starts_tried", starts_field(&Starts::tried))
      .def_property_readonly("starts_succeeded", starts_field(&Starts::succeeded))
      .def_property_readonly("start_winner", starts_field(&Starts::winner))
      .def_property_readonly("start_source", starts_field(&Starts::source))
      .def_property_readonly("start_repaired", starts_field(&Starts::repaired))
      .def("model", &model, py::arg("x"), py::arg("component") = py::none(),
           R"(model(self, /, x, component=None)
--

Expected counts per bin of the fit at the given abscissae.

Parameters
----------
x : array_like
    Abscissae (bin centres), any shape.
component : int, optional
    Only this component (0-based); by default the sum of all.

Returns
-------
numpy.ndarray of float64
    The expected count of a bin of width ``dx`` centred at each ``x``:
    the component's alone, or the sum of all and the background.
)")
      .def("summary", [](const Result &r) { return mixfit_cpp::fit_table(fit_table_of(r)); },
           R"(summary(self, /)
--

The fit as the table the command-line tool prints.

The histogram, the method, the model (its rules, what it holds and shares,
its background), the starting means, each component's mean, sigma and count
to the decimals its standard error warrants (or "held"), its fraction, the
background's terms, and the report.

Returns
-------
str
)")
      .def("to_dict", &to_dict, "to_dict(self, /)\n--\n\nAll fields as a dict (arrays as they are).")
      .def(
          "plot",
          [](py::object self, py::object ax) {
            return py::module_::import("mixfit._plot").attr("plot_result")(self, ax);
          },
          py::arg("ax") = py::none(), R"(plot(self, /, ax=None)
--

Draw the histogram, each component and their total with matplotlib.

Parameters
----------
ax : matplotlib.axes.Axes, optional
    Where to draw; by default the current axes.

Returns
-------
matplotlib.axes.Axes

Raises
------
ImportError
    When matplotlib is not installed.
)")
      .def("__repr__", &result_repr)
      .def("_repr_html_",
           [](const Result &r) {
             const py::object escape = py::module_::import("html").attr("escape");
             return "<pre>" + escape(mixfit_cpp::fit_table(fit_table_of(r))).cast<std::string>() + "</pre>";
           })
      .def("__eq__",
           [](const Result &a, py::handle b) {
             return py::isinstance<Result>(b) && result_state(a).equal(result_state(b.cast<const Result &>()));
           })
      .def(py::pickle(&result_state, [](const py::tuple &state) { return result_from_state(state); }));
  result.attr("__hash__") = py::none();

  py::class_<Choice>(m, "Choice", R"(The result of ``mixfit.choose``.

A Choice pickles, and two compare equal when every field has the same bits.

Attributes
----------
chosen : int
    The number of components with the lowest BIC among usable fits; 0 when
    none was usable.
table : dict of numpy.ndarray
    One entry per number of components tried: ``n``, ``status``,
    ``loglik``, ``bic``, ``aic``, ``tried``, ``succeeded``, ``usable``
    (read-only arrays).
fit : Result
    The chosen number's fit (of the last number tried when none was usable).
)")
      .def_property_readonly("chosen", [](const Choice &c) { return c.summary.chosen; })
      .def_readonly("table", &Choice::table)
      .def_readonly("fit", &Choice::fit)
      .def("summary",
           [](const Choice &c) {
             mixfit_cpp::FitTable t = fit_table_of(c.fit);
             t.choice = c.summary;
             return mixfit_cpp::fit_table(t);
           },
           "summary(self, /)\n--\n\nThe choice and the chosen fit as the table the command-line tool prints.")
      .def("__repr__",
           [](const Choice &c) {
             return "mixfit.Choice(chosen=" + std::to_string(c.summary.chosen) + ")\n" +
                    mixfit_cpp::choice_table(c.summary);
           })
      .def("__eq__",
           [](const Choice &a, py::handle b) {
             return py::isinstance<Choice>(b) && choice_state(a).equal(choice_state(b.cast<const Choice &>()));
           })
      .def(py::pickle(&choice_state, [](const py::tuple &state) { return choice_from_state(state); }));
  m.attr("Choice").attr("__hash__") = py::none();

  m.def("fit", &fit);
  m.def("choose", &choose);
  m.def("pick_means", &pick_means);
  m.def("bin_samples", &bin_samples);
  m.def("histogram_from_edges", &histogram_from_edges);
  m.def("fit_batch", &fit_batch);
  m.def("method_in_force", [](py::handle method, py::handle n) {
    return mixfit_cpp::method_name(mixfit_cpp::method_in_force(static_cast<mixfit_cpp::Method>(method_code(method)),
                                                               bounded(n, "n", 0, INT32_MAX)));
  });
  m.def("status_text", [](py::handle status) { return status_text(bounded(status, "status", INT32_MIN, INT32_MAX)); });
}
