// The Python binding mixfit._core: numpy arrays in, checked and converted
// once, the library's blocks filled and fitted with the GIL released, and the
// result handed back as numpy arrays. The rules the tool reports by too
// (method names, counts and fractions, expected counts) come from the
// library's C++ layer, not from copies.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mixfit.h"
#include "mixfit.hpp"

namespace py = pybind11;

namespace mixfit_python {
namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Histograms fitted per call of mixfit_batch: few enough that the chunk's
// blocks stay in the cache and in pages already touched, many enough that
// starting the call's threads costs little beside the fits.
constexpr py::ssize_t batch_chunk = 2048;

std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

// Any numeric array (or sequence) as C-ordered float32, or a ValueError
// that names the argument.
FloatArray float_array(py::handle value, const char *name) {
  FloatArray a = FloatArray::ensure(value);
  if (!a) {
    PyErr_Clear();
    throw py::value_error(std::string(name) + " must be an array of numbers, not " + shown(value));
  }
  return a;
}

void require_ndim(const py::array &a, py::ssize_t ndim, const char *name, const char *what) {
  if (a.ndim() != ndim)
    throw py::value_error(std::string(name) + " must be " + what + ", not an array of " + std::to_string(a.ndim()) +
                          " dimensions");
}

void require_length(py::ssize_t length, py::ssize_t capacity, const char *name, const char *unit) {
  if (length < 1 || length > capacity)
    throw py::value_error(std::string(name) + " must hold 1 to " + std::to_string(capacity) + " " + unit + ", not " +
                          std::to_string(length));
}

void require_finite(const float *v, py::ssize_t n, const char *name, bool non_negative) {
  for (py::ssize_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i]) || (non_negative && v[i] < 0.0f))
      throw py::value_error(std::string(name) + " must be finite" + (non_negative ? " and not negative" : "") +
                            "; element " + std::to_string(i) + " is " + std::to_string(v[i]));
  }
}

void require_scale(const float *x0, const float *dx, py::ssize_t n) {
  for (py::ssize_t i = 0; i < n; ++i) {
    if (!std::isfinite(x0[i])) throw py::value_error("x0 must be finite, not " + std::to_string(x0[i]));
    if (!std::isfinite(dx[i]) || !(dx[i] > 0.0f))
      throw py::value_error("dx must be finite and positive, not " + std::to_string(dx[i]));
  }
}

// An integer argument (anything with __index__, numpy's integers too), or a
// ValueError that names it.
long long integer(py::handle value, const char *name) {
  if (!py::isinstance<py::bool_>(value)) {
    if (PyObject *index = PyNumber_Index(value.ptr())) {
      const long long v = PyLong_AsLongLong(index);
      Py_DECREF(index);
      if (!(v == -1 && PyErr_Occurred())) return v;
    }
    PyErr_Clear();
  }
  throw py::value_error(std::string(name) + " must be an integer, not " + shown(value));
}

int32_t method_code(py::handle method) {
  if (py::isinstance<py::str>(method)) {
    if (const auto m = mixfit_cpp::parse_method(method.cast<std::string>())) return static_cast<int32_t>(*m);
  } else if (py::isinstance<py::int_>(method) && !py::isinstance<py::bool_>(method)) {
    const long long code = integer(method, "method");
    if (code >= MIXFIT_METHOD_CHI2 && code <= MIXFIT_METHOD_ML_SCALED) return static_cast<int32_t>(code);
  }
  throw py::value_error("method must be 'chi2', 'lsq', 'ml', 'ml-scaled' or a code 1 to 4, not " + shown(method));
}

int32_t maxiter_word(long long maxiter) {
  if (maxiter < INT32_MIN || maxiter > INT32_MAX)
    throw py::value_error("maxiter must fit in 32 bits, not " + std::to_string(maxiter));
  return static_cast<int32_t>(maxiter);
}

mixfit_cpp::Options fit_options(py::handle method, long long maxiter) {
  return {static_cast<mixfit_cpp::Method>(method_code(method)), maxiter_word(maxiter)};
}

using Counted = std::vector<mixfit_cpp::CountedComponent>;

// The method in force, as the report gives it.
mixfit_cpp::Method fitted_method(const mixfit_report &report) {
  return static_cast<mixfit_cpp::Method>(report.method);
}

// The components of a finished call, with their counts.
Counted block_components(const float *dat, int32_t ncomp, const mixfit_report &report, float dx) {
  return mixfit_cpp::counted_components(mixfit_cpp::read_components(dat, ncomp, report), fitted_method(report),
                                        static_cast<double>(dx));
}

template <typename T, typename Field>
py::array_t<T> field_array(const Counted &comps, Field field) {
  py::array_t<T> a(static_cast<py::ssize_t>(comps.size()));
  T *out = a.mutable_data();
  for (const mixfit_cpp::CountedComponent &c : comps) *out++ = static_cast<T>(c.*field);
  return a;
}

// One fit's result: plain fields. Its arrays are made on first reading and
// kept, since making them costs more than a small fit and many callers read
// one or two.
struct Result {
  enum Field { sigma, mean, area, sigma_se, mean_se, area_se, count, count_se, fraction, counts, fields };

  int32_t status = MIXFIT_OK;
  mixfit_report report{};
  float x0 = 0.0f, dx = 1.0f;
  Counted components;
  std::vector<float> histogram;  // the counts fitted, copied
  std::vector<double> start_means;
  // What the several starts tried; empty for a fit from given means.
  std::optional<int32_t> starts_tried, starts_succeeded, start_winner;
  std::optional<std::string> start_source;
  std::optional<bool> start_repaired;
  py::object arrays[fields];

  bool ok() const { return status == MIXFIT_OK; }
  const char *status_text() const { return mixfit_status_text(status); }
  const char *method() const { return mixfit_cpp::method_name(fitted_method(report)); }

  py::object array(Field f) {
    if (!arrays[f]) arrays[f] = make_array(f);
    return arrays[f];
  }

  py::object make_array(Field f) const {
    using C = mixfit_cpp::CountedComponent;
    switch (f) {
      case sigma:
        return field_array<float>(components, &C::sigma);
      case mean:
        return field_array<float>(components, &C::mean);
      case area:
        return field_array<float>(components, &C::area);
      case sigma_se:
        return field_array<double>(components, &C::sigma_error);
      case mean_se:
        return field_array<double>(components, &C::mean_error);
      case area_se:
        return field_array<double>(components, &C::area_error);
      case count:
        return field_array<double>(components, &C::count);
      case count_se:
        return field_array<double>(components, &C::count_error);
      case fraction:
        return field_array<double>(components, &C::fraction);
      case counts:
      case fields:
        break;
    }
    return py::array_t<float>(static_cast<py::ssize_t>(histogram.size()), histogram.data());
  }
};

float scalar_float(py::handle value, const char *name) {
  try {
    return static_cast<float>(value.cast<double>());
  } catch (const py::cast_error &) {
    throw py::value_error(std::string(name) + " must be a number, not " + shown(value));
  }
}

Result fit_means(py::handle counts_in, py::handle means_in, py::handle x0_in, py::handle dx_in,
                py::handle method_in, long long maxiter_in) {
  const FloatArray counts = float_array(counts_in, "counts");
  const FloatArray means = float_array(means_in, "means");
  require_ndim(counts, 1, "counts", "a 1-D array");
  require_ndim(means, 1, "means", "a 1-D array");
  require_length(counts.shape(0), MIXFIT_MAX_BINS, "counts", "bins");
  require_length(means.shape(0), MIXFIT_MAX_COMP, "means", "starting means");
  require_finite(counts.data(), counts.shape(0), "counts", true);
  require_finite(means.data(), means.shape(0), "means", false);
  const float x0 = scalar_float(x0_in, "x0");
  const float dx = scalar_float(dx_in, "dx");
  require_scale(&x0, &dx, 1);
  const mixfit_cpp::Options options = fit_options(method_in, maxiter_in);

  const auto nbins = static_cast<int32_t>(counts.shape(0));
  const auto ncomp = static_cast<int32_t>(means.shape(0));
  int32_t ctl[MIXFIT_CTL_WORDS];
  float dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS];
  mixfit_cpp::fill_blocks(ctl, dat, ncomp, nbins, options, x0, dx, means.data(), false, counts.data());
  mixfit_report report;
  int32_t status;
  {
    py::gil_scoped_release unlocked;
    status = mixfit_ex(ctl, dat, &report);
  }
  Result r;
  r.status = status;
  r.report = report;
  r.x0 = x0;
  r.dx = dx;
  r.components = block_components(dat, ncomp, report, dx);
  r.histogram.assign(counts.data(), counts.data() + nbins);
  r.start_means.assign(means.data(), means.data() + ncomp);
  return r;
}

// A 1-D histogram for the layer of several starts, checked as fit checks it.
mixfit_cpp::Histogram layer_histogram(py::handle counts_in, py::handle x0_in, py::handle dx_in) {
  const FloatArray counts = float_array(counts_in, "counts");
  require_ndim(counts, 1, "counts", "a 1-D array");
  require_length(counts.shape(0), MIXFIT_MAX_BINS, "counts", "bins");
  require_finite(counts.data(), counts.shape(0), "counts", true);
  mixfit_cpp::Histogram h;
  h.x0 = scalar_float(x0_in, "x0");
  h.dx = scalar_float(dx_in, "dx");
  require_scale(&h.x0, &h.dx, 1);
  h.counts.assign(counts.data(), counts.data() + counts.shape(0));
  return h;
}

mixfit_cpp::StartOptions start_options(py::handle method, long long maxiter, long long starts) {
  if (starts < 1 || starts > INT32_MAX) throw py::value_error("starts must be at least 1, not " + std::to_string(starts));
  mixfit_cpp::StartOptions o;
  const mixfit_cpp::Options fit = fit_options(method, maxiter);
  o.method = fit.method;
  o.maxiter = fit.maxiter;
  o.starts = static_cast<int32_t>(starts);
  return o;
}

int32_t components_word(long long n, const char *name) {
  if (n < 1 || n > MIXFIT_MAX_COMP)
    throw py::value_error(std::string(name) + " must be 1 to " + std::to_string(MIXFIT_MAX_COMP) + ", not " +
                          std::to_string(n));
  return static_cast<int32_t>(n);
}

Result components_result(const mixfit_cpp::Histogram &h, const mixfit_cpp::ComponentsFit &f) {
  Result r;
  r.status = static_cast<int32_t>(f.fit.status);
  r.report = f.fit.report;
  r.x0 = h.x0;
  r.dx = h.dx;
  r.components = mixfit_cpp::counted_components(f.fit.components, fitted_method(f.fit.report),
                                                static_cast<double>(h.dx));
  r.histogram = h.counts;
  r.start_means = f.start_means;
  r.starts_tried = f.tried;
  r.starts_succeeded = f.succeeded;
  r.start_winner = f.winner;
  r.start_source = mixfit_cpp::start_source_name(f.source);
  r.start_repaired = f.repaired;
  return r;
}

Result fit_n(py::handle counts_in, long long n_components, long long starts, py::handle x0_in, py::handle dx_in,
             py::handle method_in, long long maxiter_in) {
  const mixfit_cpp::Histogram h = layer_histogram(counts_in, x0_in, dx_in);
  const int32_t n = components_word(n_components, "n_components");
  const mixfit_cpp::StartOptions options = start_options(method_in, maxiter_in, starts);
  mixfit_cpp::ComponentsFit f;
  {
    py::gil_scoped_release unlocked;
    f = mixfit_cpp::fit_components(h, n, options);
  }
  return components_result(h, f);
}

Result fit(py::handle counts, py::handle means, py::handle n_components, long long starts, py::handle x0,
           py::handle dx, py::handle method, long long maxiter) {
  if (means.is_none() == n_components.is_none())
    throw py::value_error("give either means (starting means) or n_components (several starts), not " +
                          std::string(means.is_none() ? "neither" : "both"));
  if (!means.is_none()) return fit_means(counts, means, x0, dx, method, maxiter);
  return fit_n(counts, integer(n_components, "n_components"), starts, x0, dx, method, maxiter);
}

// The choice of the number of components, its table as arrays of fields.
struct Choice {
  int32_t chosen = 0;
  py::dict table;
  Result fit;
};

Choice choose(py::handle counts_in, long long min_components, long long max_components, long long starts,
              py::handle x0_in, py::handle dx_in, py::handle method_in, long long maxiter_in) {
  const mixfit_cpp::Histogram h = layer_histogram(counts_in, x0_in, dx_in);
  const int32_t min_n = components_word(min_components, "min_components");
  const int32_t max_n = components_word(max_components, "max_components");
  if (min_n > max_n) throw py::value_error("min_components must not exceed max_components");
  const mixfit_cpp::StartOptions options = start_options(method_in, maxiter_in, starts);
  mixfit_cpp::Choice c;
  {
    py::gil_scoped_release unlocked;
    c = mixfit_cpp::choose_components(h, min_n, max_n, options);
  }
  const auto rows = static_cast<py::ssize_t>(c.table.size());
  py::array_t<int32_t> n(rows), status(rows), tried(rows), succeeded(rows);
  py::array_t<double> loglik(rows), bic(rows), aic(rows);
  py::array_t<bool> usable(rows);
  for (py::ssize_t i = 0; i < rows; ++i) {
    const mixfit_cpp::ChoiceRow &row = c.table[static_cast<size_t>(i)];
    n.mutable_at(i) = row.n;
    status.mutable_at(i) = static_cast<int32_t>(row.status);
    tried.mutable_at(i) = row.tried;
    succeeded.mutable_at(i) = row.succeeded;
    loglik.mutable_at(i) = row.loglik;
    bic.mutable_at(i) = row.bic;
    aic.mutable_at(i) = row.aic;
    usable.mutable_at(i) = row.usable;
  }
  Choice out;
  out.chosen = c.chosen;
  out.table["n"] = n;
  out.table["status"] = status;
  out.table["loglik"] = loglik;
  out.table["bic"] = bic;
  out.table["aic"] = aic;
  out.table["tried"] = tried;
  out.table["succeeded"] = succeeded;
  out.table["usable"] = usable;
  out.fit = components_result(h, c.fit);
  return out;
}

// Raw measurements in equal bins, by the library's rules.
struct Histogram {
  py::array_t<float> counts;
  float x0 = 0.0f, dx = 1.0f;
  double lo = 0.0, hi = 0.0;
  std::size_t inside = 0, outside = 0;
};

Histogram from_samples(py::handle values_in, py::object bins, py::object range, long long n_components) {
  const DoubleArray values = DoubleArray::ensure(values_in);
  if (!values) {
    PyErr_Clear();
    throw py::value_error("values must be an array of numbers, not " + shown(values_in));
  }
  mixfit_cpp::BinOptions o;
  if (!bins.is_none()) {
    const long long b = integer(bins, "bins");
    if (b < 1 || b > MIXFIT_MAX_BINS) throw py::value_error("bins must be 1 to 100, not " + std::to_string(b));
    o.bins = static_cast<std::size_t>(b);
  }
  if (!range.is_none()) {
    const DoubleArray bounds = DoubleArray::ensure(range);
    if (!bounds || bounds.ndim() != 1 || bounds.shape(0) != 2) {
      PyErr_Clear();
      throw py::value_error("range must be (lo, hi), not " + shown(range));
    }
    const std::pair<double, double> r{bounds.at(0), bounds.at(1)};
    if (!(std::isfinite(r.first) && std::isfinite(r.second) && r.first < r.second))
      throw py::value_error("range must be (lo, hi) with finite lo < hi");
    o.range = r;
  }
  o.components = components_word(n_components, "n_components");
  const std::vector<double> v(values.data(), values.data() + values.size());
  const mixfit_cpp::SampleBins b = mixfit_cpp::bin_samples(v, o);
  const mixfit_cpp::Histogram h = b.histogram();
  Histogram out;
  out.counts = py::array_t<float>(static_cast<py::ssize_t>(h.counts.size()), h.counts.data());
  out.x0 = h.x0;
  out.dx = h.dx;
  out.lo = b.lo;
  out.hi = b.hi;
  out.inside = b.inside;
  out.outside = b.outside;
  return out;
}

py::array_t<double> pick_means(py::handle counts, long long n_components, py::handle x0, py::handle dx) {
  const mixfit_cpp::Histogram h = layer_histogram(counts, x0, dx);
  const std::vector<double> means =
      mixfit_cpp::pick_means(h, static_cast<std::size_t>(components_word(n_components, "n_components")));
  return py::array_t<double>(static_cast<py::ssize_t>(means.size()), means.data());
}

// The centre of every bin, where the library evaluates its model.
py::array_t<double> centers(const Histogram &h) {
  py::array_t<double> out(h.counts.size());
  for (py::ssize_t j = 0; j < out.size(); ++j)
    out.mutable_at(j) = static_cast<double>(h.x0) + static_cast<double>(j) * static_cast<double>(h.dx);
  return out;
}

// The expected counts of the fit (or of component k alone) at abscissae x,
// in bins of the fit's width.
py::array_t<double> model(const Result &r, py::handle x_in, py::object component) {
  const DoubleArray x = DoubleArray::ensure(x_in);
  if (!x) {
    PyErr_Clear();
    throw py::value_error("x must be an array of numbers, not " + shown(x_in));
  }
  size_t first = 0, last = r.components.size();
  if (!component.is_none()) {
    const long long k = integer(component, "component");
    if (k < 0 || k >= static_cast<long long>(last))
      throw py::value_error("component must be 0 to " + std::to_string(last - 1) + ", not " + std::to_string(k));
    first = static_cast<size_t>(k);
    last = first + 1;
  }
  py::array_t<double> out(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
  const double *in = x.data();
  double *values = out.mutable_data();
  for (py::ssize_t i = 0; i < x.size(); ++i) {
    double sum = 0.0;
    for (size_t k = first; k < last; ++k)
      sum += mixfit_cpp::expected_count(r.components[k], static_cast<double>(r.dx), in[i]);
    values[i] = sum;
  }
  return out;
}

// The names Result shows, in the order to_dict gives them.
constexpr const char *result_fields[] = {
    "sigma",  "mean",   "area",     "sigma_se", "mean_se", "area_se",       "count",         "count_se",
    "fraction", "status", "status_text", "ok", "method", "stop", "accepted", "tries", "start_measure",
    "final_measure", "chi2", "dof", "loglik", "counts", "x0", "dx", "start_means", "starts_tried",
    "starts_succeeded", "start_winner", "start_source", "start_repaired"};

py::dict to_dict(py::object self) {
  py::dict d;
  for (const char *name : result_fields) d[name] = self.attr(name);
  return d;
}

// A scalar or one value per histogram, as float32.
FloatArray per_histogram(py::handle value, py::ssize_t count, const char *name) {
  FloatArray a = float_array(value, name);
  if (a.ndim() == 0) {
    FloatArray filled(count);
    std::fill(filled.mutable_data(), filled.mutable_data() + count, *a.data());
    return filled;
  }
  if (a.ndim() != 1 || a.shape(0) != count)
    throw py::value_error(std::string(name) + " must be a number or a 1-D array of one per histogram (" +
                          std::to_string(count) + ")");
  return a;
}

int32_t thread_count(py::handle threads) {
  if (threads.is_none()) return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  const long long t = integer(threads, "threads");
  if (t < 1 || t > 4096) throw py::value_error("threads must be 1 to 4096, not " + std::to_string(t));
  return static_cast<int32_t>(t);
}

// Where fit_batch writes each histogram's result.
struct BatchOut {
  float *sigma, *mean, *area;
  double *sigma_se, *mean_se, *area_se, *count, *fraction;
  int32_t *status, *accepted;
  double *chi2, *loglik;
};

void store_row(const BatchOut &o, py::ssize_t row, const float *dat, int32_t ncomp, const mixfit_report &report,
               int32_t status) {
  const Counted comps = block_components(dat, ncomp, report, dat[MIXFIT_DAT_DX]);
  for (int32_t k = 0; k < ncomp; ++k) {
    const py::ssize_t at = row * ncomp + k;
    const mixfit_cpp::CountedComponent &c = comps[static_cast<size_t>(k)];
    o.sigma[at] = c.sigma;
    o.mean[at] = c.mean;
    o.area[at] = c.area;
    o.sigma_se[at] = c.sigma_error;
    o.mean_se[at] = c.mean_error;
    o.area_se[at] = c.area_error;
    o.count[at] = c.count;
    o.fraction[at] = c.fraction;
  }
  o.status[row] = status;
  o.accepted[row] = report.accepted;
  o.chi2[row] = report.chi2;
  o.loglik[row] = report.loglik;
}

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
  std::vector<float> dat;
  std::vector<int32_t *> ctl_of;
  std::vector<float *> dat_of;
  std::vector<int32_t> status;
  std::vector<mixfit_report> reports;
};

// Fits rows [first, first + n) through mixfit_batch; runs without the GIL.
void fit_rows(const BatchOut &o, ChunkBlocks &b, py::ssize_t first, py::ssize_t n, const float *counts,
              int32_t nbins, const float *means, bool means_per_row, int32_t ncomp, const float *x0,
              const float *dx, const mixfit_cpp::Options &options, int32_t threads) {
  for (py::ssize_t i = 0; i < n; ++i) {
    const py::ssize_t row = first + i;
    mixfit_cpp::fill_blocks(b.ctl_of[static_cast<size_t>(i)], b.dat_of[static_cast<size_t>(i)], ncomp, nbins,
                            options, x0[row], dx[row], means + (means_per_row ? row * ncomp : 0), false,
                            counts + row * nbins);
  }
  mixfit_batch(static_cast<int32_t>(n), b.ctl_of.data(), b.dat_of.data(), b.status.data(), b.reports.data(),
               threads);
  for (py::ssize_t i = 0; i < n; ++i)
    store_row(o, first + i, b.dat_of[static_cast<size_t>(i)], ncomp, b.reports[static_cast<size_t>(i)],
              b.status[static_cast<size_t>(i)]);
}

py::dict fit_batch(py::handle counts_in, py::handle means_in, py::handle x0_in, py::handle dx_in,
                   py::handle method_in, long long maxiter_in, py::handle threads_in) {
  const FloatArray counts = float_array(counts_in, "counts");
  const FloatArray means = float_array(means_in, "means");
  require_ndim(counts, 2, "counts", "a 2-D array (histograms x bins)");
  const py::ssize_t n = counts.shape(0);
  require_length(counts.shape(1), MIXFIT_MAX_BINS, "counts", "bins per histogram");
  const bool means_per_row = means.ndim() == 2;
  if (means.ndim() != 1 && !means_per_row)
    throw py::value_error("means must be 1-D (the same for every histogram) or 2-D (histograms x components)");
  if (means_per_row && means.shape(0) != n)
    throw py::value_error("means must have one row per histogram (" + std::to_string(n) + "), not " +
                          std::to_string(means.shape(0)));
  const py::ssize_t ncomp = means.shape(means.ndim() - 1);
  require_length(ncomp, MIXFIT_MAX_COMP, "means", "starting means per histogram");
  require_finite(counts.data(), counts.size(), "counts", true);
  require_finite(means.data(), means.size(), "means", false);
  const FloatArray x0 = per_histogram(x0_in, n, "x0");
  const FloatArray dx = per_histogram(dx_in, n, "dx");
  require_scale(x0.data(), dx.data(), n);
  const mixfit_cpp::Options options = fit_options(method_in, maxiter_in);
  const int32_t threads = thread_count(threads_in);

  const std::vector<py::ssize_t> by_component{n, ncomp};
  py::array_t<float> sigma(by_component), mean(by_component), area(by_component);
  py::array_t<double> sigma_se(by_component), mean_se(by_component), area_se(by_component);
  py::array_t<double> count(by_component), fraction(by_component);
  py::array_t<int32_t> status(n), accepted(n);
  py::array_t<double> chi2(n), loglik(n);
  const BatchOut out{sigma.mutable_data(),   mean.mutable_data(),     area.mutable_data(),  sigma_se.mutable_data(),
                     mean_se.mutable_data(), area_se.mutable_data(),  count.mutable_data(), fraction.mutable_data(),
                     status.mutable_data(),  accepted.mutable_data(), chi2.mutable_data(),  loglik.mutable_data()};
  {
    py::gil_scoped_release unlocked;
    const int32_t nbins = static_cast<int32_t>(counts.shape(1));
    ChunkBlocks blocks(std::min(batch_chunk, n), nbins);
    for (py::ssize_t first = 0; first < n; first += batch_chunk)
      fit_rows(out, blocks, first, std::min(batch_chunk, n - first), counts.data(), nbins, means.data(),
               means_per_row, static_cast<int32_t>(ncomp), x0.data(), dx.data(), options, threads);
  }
  py::dict d;
  d["sigma"] = sigma;
  d["mean"] = mean;
  d["area"] = area;
  d["sigma_se"] = sigma_se;
  d["mean_se"] = mean_se;
  d["area_se"] = area_se;
  d["count"] = count;
  d["fraction"] = fraction;
  d["status"] = status;
  d["accepted"] = accepted;
  d["chi2"] = chi2;
  d["loglik"] = loglik;
  return d;
}

}  // namespace
}  // namespace mixfit_python

namespace mixfit_python {
namespace {

constexpr const char *fit_doc = R"(Fit a mixture of normal curves to one histogram.

Parameters
----------
counts : array_like, 1-D
    The count of each bin, 1 to 100 bins; any numeric dtype, converted to
    float32 (the array passed in is copied, never modified). Counts must be
    finite and not negative.
means : array_like, 1-D, optional
    One starting mean per component, 1 to 10 of them: one fit from them.
n_components : int, optional
    Instead of means: the number of components, fitted from several starts
    (means picked from the histogram, quantiles, wider maxima, a few rounds
    of EM, spread seeds with a fixed seed); the best usable fit is returned.
    Needs at least 3 n_components + 1 bins.
starts : int, default 10
    With n_components: the most starts tried.
x0 : float, default 0.0
    The abscissa at which the model of bin 0 is evaluated: its centre.
dx : float, default 1.0
    The bin width, positive; bin j sits at ``x0 + j * dx``.
method : str or int, default "ml-scaled"
    The fit measure: "chi2" (1), "lsq" (2), "ml" (3) or "ml-scaled" (4).
maxiter : int, default 500
    At most ``maxiter + 1`` accepted steps; negative: the starting estimates.

Returns
-------
Result
    The fitted components and what happened. A fit that runs but does not
    succeed is no exception: see ``Result.status`` and ``Result.ok``.

Raises
------
ValueError
    For input the library cannot fit; the message names the argument.
)";

constexpr const char *choose_doc = R"(Choose the number of components by BIC, each fitted from several starts.

Every N from ``min_components`` to ``max_components`` (lowered to what the
bins allow: 3N + 1 bins for N components) is fitted as
``fit(counts, n_components=N)`` does; the N with the lowest
BIC = -2 loglik + (3N - 1) ln(total count) among usable fits is chosen, ties
to the smaller N.

Parameters
----------
counts : array_like, 1-D
    The histogram, as for ``fit``.
min_components, max_components : int, default 1 and 6
    The range of N tried.
starts : int, default 10
    Most starts per N.
x0, dx, method, maxiter
    As for ``fit``.

Returns
-------
Choice
    ``chosen`` (0 when no N gave a usable fit), ``table`` (a dict of arrays
    ``n``, ``status``, ``loglik``, ``bic``, ``aic``, ``tried``, ``succeeded``,
    ``usable``, one entry per N) and ``fit``, the chosen N's Result.

Raises
------
ValueError
    For input the library cannot fit; the message names the argument.
)";

constexpr const char *from_samples_doc = R"(Bin raw measurements into equal bins by the library's rules.

Parameters
----------
values : array_like
    The measurements, all finite.
bins : int, optional
    The number of bins, 1 to 100; by default the larger of the
    Freedman-Diaconis and Sturges counts, kept within 10 to 100 and at least
    3 n_components + 2.
range : (float, float), optional
    (lo, hi); by default the smallest to the largest value. Values outside
    are counted in ``outside``, not binned.
n_components : int, default 1
    The components the histogram is meant for (the default bins leave room
    for them).

Returns
-------
Histogram
    ``counts`` (float32), ``x0`` (the centre of bin 0), ``dx``, ``lo``,
    ``hi``, ``inside``, ``outside``; ``centers`` gives every bin's centre.
)";

constexpr const char *pick_means_doc = R"(Starting means picked from a histogram, as ``fit(..., n_components=N)`` first tries them.

The centres of the N highest well-separated maxima of the lightly smoothed
histogram or, when it has fewer, the abscissae that split the counts into N
equal parts at their middles.

Parameters
----------
counts : array_like, 1-D
n_components : int
x0, dx : float
    As for ``fit``.

Returns
-------
numpy.ndarray of float64, ascending
)";

constexpr const char *fit_batch_doc = R"(Fit many histograms on several threads (see ``mixfit.fit_batch``).

Returns a dict of the BatchResult's arrays.
)";

constexpr const char *result_doc = R"(The result of ``mixfit.fit``: plain fields, arrays per component.

Attributes
----------
sigma, mean, area : numpy.ndarray of float32
    Each component's parameters exactly as the library returns them. Areas
    are about ``dx`` times the component's count under "chi2" and "lsq",
    counts under "ml" and "ml-scaled".
sigma_se, mean_se, area_se : numpy.ndarray of float64
    Their standard errors; NaN where the curvature does not determine them.
count, count_se : numpy.ndarray of float64
    Each component's area as a number of counts, and its standard error.
fraction : numpy.ndarray of float64
    Each count over the sum of the counts.
status : int
    The library's status code: 0 when the fit ran and every value is a number.
status_text : str
    A sentence for the status.
ok : bool
    ``status == 0``.
method : str
    The method in force: one component fits "chi2", "lsq" and "ml" by the
    next method.
stop : int
    Why the iteration ended: 0 no iteration asked for, 1 step limit, 2 no
    further step lowered the measure.
accepted, tries : int
    Accepted steps, and damped attempts in all.
start_measure, final_measure : float
    The fit measure of the starting and of the returned parameters.
chi2 : float
    Sum of (y - e)^2 / e over bins with expected count e > 0.
dof : int
    Bins minus fitted parameters.
loglik : float
    Poisson log-likelihood of the counts under the fit.
counts : numpy.ndarray of float32
    The histogram fitted (a copy).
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
)";

constexpr const char *model_doc = R"(Expected counts per bin of the fit at the given abscissae.

Parameters
----------
x : array_like
    Abscissae (bin centres), any shape.
component : int, optional
    Only this component (0-based); by default the sum of all.

Returns
-------
numpy.ndarray of float64
    The expected count of a bin of width ``dx`` centred at each ``x``.
)";

constexpr const char *plot_doc = R"(Draw the histogram, each component and their total with matplotlib.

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
)";

}  // namespace
}  // namespace mixfit_python

PYBIND11_MODULE(_core, m) {
  using namespace mixfit_python;
  m.doc() = "The compiled part of mixfit; use the mixfit package.";

  py::class_<Result> result(m, "Result", result_doc);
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
  result.def_readonly("status", &Result::status)
      .def_property_readonly("status_text", &Result::status_text)
      .def_property_readonly("ok", &Result::ok)
      .def_property_readonly("method", &Result::method)
      .def_property_readonly("stop", [](const Result &r) { return r.report.stop; })
      .def_property_readonly("accepted", [](const Result &r) { return r.report.accepted; })
      .def_property_readonly("tries", [](const Result &r) { return r.report.tries; })
      .def_property_readonly("start_measure", [](const Result &r) { return r.report.start_measure; })
      .def_property_readonly("final_measure", [](const Result &r) { return r.report.final_measure; })
      .def_property_readonly("chi2", [](const Result &r) { return r.report.chi2; })
      .def_property_readonly("dof", [](const Result &r) { return r.report.dof; })
      .def_property_readonly("loglik", [](const Result &r) { return r.report.loglik; })
      .def_readonly("x0", &Result::x0)
      .def_readonly("dx", &Result::dx)
      .def_property_readonly("start_means",
                             [](const Result &r) {
                               return py::array_t<double>(static_cast<py::ssize_t>(r.start_means.size()),
                                                          r.start_means.data());
                             })
      .def_readonly("starts_tried", &Result::starts_tried)
      .def_readonly("starts_succeeded", &Result::starts_succeeded)
      .def_readonly("start_winner", &Result::start_winner)
      .def_readonly("start_source", &Result::start_source)
      .def_readonly("start_repaired", &Result::start_repaired)
      .def("model", &model, py::arg("x"), py::arg("component") = py::none(), model_doc)
      .def("to_dict", &to_dict, "All fields as a dict (arrays as they are).")
      .def(
          "plot",
          [](py::object self, py::object ax) {
            return py::module_::import("mixfit._plot").attr("plot_result")(self, ax);
          },
          py::arg("ax") = py::none(), plot_doc)
      .def("__repr__", [](const Result &r) {
        return "<mixfit.Result " + std::to_string(r.components.size()) + " components, " + r.method() +
               ", status " + std::to_string(r.status) + ": " + r.status_text() + ">";
      });

  m.def("fit", &fit, py::arg("counts"), py::arg("means") = py::none(), py::kw_only(),
        py::arg("n_components") = py::none(), py::arg("starts") = mixfit_cpp::default_starts, py::arg("x0") = 0.0,
        py::arg("dx") = 1.0, py::arg("method") = "ml-scaled", py::arg("maxiter") = 500, fit_doc);

  py::class_<Choice>(m, "Choice", "The result of choose: chosen, table (a dict of arrays) and fit.")
      .def_readonly("chosen", &Choice::chosen)
      .def_readonly("table", &Choice::table)
      .def_readonly("fit", &Choice::fit)
      .def("__repr__", [](const Choice &c) { return "<mixfit.Choice chosen " + std::to_string(c.chosen) + ">"; });
  m.def("choose", &choose, py::arg("counts"), py::kw_only(), py::arg("min_components") = 1,
        py::arg("max_components") = 6, py::arg("starts") = mixfit_cpp::default_starts, py::arg("x0") = 0.0,
        py::arg("dx") = 1.0, py::arg("method") = "ml-scaled", py::arg("maxiter") = 500, choose_doc);

  py::class_<Histogram>(m, "Histogram", "Equal bins of raw measurements; made by Histogram.from_samples.")
      .def_readonly("counts", &Histogram::counts)
      .def_readonly("x0", &Histogram::x0)
      .def_readonly("dx", &Histogram::dx)
      .def_readonly("lo", &Histogram::lo)
      .def_readonly("hi", &Histogram::hi)
      .def_readonly("inside", &Histogram::inside)
      .def_readonly("outside", &Histogram::outside)
      .def_property_readonly("centers", &centers, "The centre of every bin: x0 + j dx.")
      .def_static("from_samples", &from_samples, py::arg("values"), py::arg("bins") = py::none(),
                  py::arg("range") = py::none(), py::arg("n_components") = 1, from_samples_doc);
  m.def("pick_means", &pick_means, py::arg("counts"), py::arg("n_components"), py::kw_only(), py::arg("x0") = 0.0,
        py::arg("dx") = 1.0, pick_means_doc);
  m.def("fit_batch", &fit_batch, py::arg("counts"), py::arg("means"), py::kw_only(), py::arg("x0") = 0.0,
        py::arg("dx") = 1.0, py::arg("method") = "ml-scaled", py::arg("maxiter") = 500,
        py::arg("threads") = py::none(), fit_batch_doc);
}
