// The C++ layer's fit through the problem descriptor: the Histogram and
// Model as a mixfit_histogram and a table of parameters, and the table and
// report read back into a Result.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "names.hpp"

namespace mixfit_cpp {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// What one thread reuses from fit to fit: the workspace, grown to the
// largest size asked of it, and the table. A fit allocates nothing beyond
// its Result once they are large enough.
struct Scratch {
  std::vector<unsigned char> workspace;
  std::vector<mixfit_parameter> table;
};

Scratch &thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// The histogram as the descriptor takes it: x0 the lower edge of bin 0.
mixfit_histogram descriptor_of(const Histogram &h, int32_t nbins, const Model &model) {
  mixfit_histogram d{};
  d.size = sizeof d;
  d.nbins = nbins;
  d.x0 = h.x0 - 0.5 * h.dx;
  d.dx = h.dx;
  d.counts = h.counts.data();
  d.variances = h.variances.empty() ? nullptr : h.variances.data();
  if (outside_read(h, model)) {
    d.outside = 1;
    d.underflow = h.underflow.value_or(0.0);
    d.overflow = h.overflow.value_or(0.0);
  }
  return d;
}

// The table indices a bound's name gives among ncomp components and
// nbackground terms, [first, last); empty when it names no parameter the fit
// has (a Model's bounds may be written without bound()).
std::pair<std::size_t, std::size_t> indices_named(const std::string &name, int32_t ncomp, int32_t nbackground) {
  const std::optional<mixfit_multistart::ParameterName> named = mixfit_multistart::parameter_named(name);
  if (!named) return {0, 0};
  const mixfit_multistart::ParameterName &p = *named;
  const auto n = static_cast<std::size_t>(ncomp);
  if (p.background_term >= 0) {
    const std::size_t i = 3 * n + static_cast<std::size_t>(p.background_term);
    return p.background_term < nbackground ? std::pair{i, i + 1} : std::pair{i, i};
  }
  const std::size_t first = static_cast<std::size_t>(p.parameter) * n;
  if (p.component == Held::every) return {first, first + n};
  const std::size_t i = first + static_cast<std::size_t>(p.component);
  return p.component < ncomp ? std::pair{i, i + 1} : std::pair{i, i};
}

// Fills the table from the start, what the model holds and shares, and its
// bounds; false when a bound names a parameter the fit does not have.
bool fill_table(std::vector<mixfit_parameter> &table, int32_t ncomp, int32_t nbackground,
                const std::vector<double> &start, bool whole, const std::optional<std::array<double, 2>> &background,
                const Model &model) {
  const auto n = static_cast<std::size_t>(ncomp);
  table.assign(3 * n + static_cast<std::size_t>(nbackground), mixfit_parameter{nan, -inf, inf, nan, 0, 0, 0, 0});
  if (whole)
    for (std::size_t i = 0; i < 3 * n; ++i) table[i].value = start[i];
  else
    for (std::size_t k = 0; k < n; ++k) table[n + k].value = start[k];
  for (std::size_t t = 0; t < static_cast<std::size_t>(nbackground); ++t)
    table[3 * n + t].value = background ? (*background)[t] : 0.0;
  for_each_held_word(model, ncomp, [&](int32_t i, double value) {
    table[static_cast<std::size_t>(i)].held = 1;
    table[static_cast<std::size_t>(i)].value = value;
  });
  // As on the blocks: a held parameter of a component beyond ncomp is a
  // sigma held at no value, which the entry refuses.
  if (holds_beyond(model, ncomp) && n > 0) table[0] = {nan, -inf, inf, nan, 1, 0, 0, 0};
  for (std::size_t t = 0; t < static_cast<std::size_t>(nbackground); ++t)
    if (model.held_background[t]) {
      table[3 * n + t].held = 1;
      table[3 * n + t].value = *model.held_background[t];
    }
  for (std::size_t k = 0; k < n; ++k)
    table[k].group = model.same_sigma ? 1 : k < model.sigma_group.size() ? model.sigma_group[k] : 0;
  for (const Bound &b : model.bounds) {
    const auto [first, last] = indices_named(b.parameter, ncomp, nbackground);
    if (first == last) return false;
    for (std::size_t i = first; i < last; ++i) {
      table[i].lower = b.lower.value_or(-inf);
      table[i].upper = b.upper.value_or(inf);
    }
  }
  return true;
}

// A report whose every field holds its sentinel (NaN, -1): the library's
// for a call without blocks, which it refuses before anything else.
mixfit_report blank_report() {
  mixfit_report out;
  mixfit_fit(nullptr, nullptr, nullptr, &out);
  return out;
}

// The classic report's fields from the descriptor's report and table,
// within the room of their fixed arrays; the rest stay blank.
mixfit_report report_of(const mixfit_histogram_report &r, const std::vector<mixfit_parameter> &table,
                        int32_t ncomp, int32_t nbackground, const std::vector<double> &covariance) {
  mixfit_report out = blank_report();
  out.method = r.method;
  out.stop = r.stop;
  out.accepted = r.accepted;
  out.tries = r.tries;
  out.start_measure = static_cast<float>(r.start_measure);
  out.final_measure = static_cast<float>(r.measure);
  out.lambda = static_cast<float>(r.lambda);
  out.dof = r.dof;
  out.chi2 = r.chi2;
  out.loglik = r.loglik;
  out.measure = r.measure;
  out.nfree = r.nfree;
  out.edm = r.edm;
  const auto n = static_cast<std::size_t>(ncomp);
  for (std::size_t k = 0; k < n && k < MIXFIT_MAX_COMP; ++k) {
    out.se_sigma[k] = table[k].error;
    out.se_mean[k] = table[n + k].error;
    out.se_area[k] = table[2 * n + k].error;
  }
  for (std::size_t t = 0; t < static_cast<std::size_t>(nbackground); ++t) out.se_background[t] = table[3 * n + t].error;
  const std::size_t npar = table.size();
  const std::size_t room = std::min<std::size_t>(npar, MIXFIT_MAX_MODEL_PAR);
  for (std::size_t i = 0; i < room; ++i) {
    if (table[i].held) out.held |= uint32_t{1} << i;
    for (std::size_t l = 0; l < room; ++l) out.covariance[i * MIXFIT_MAX_MODEL_PAR + l] = covariance[i * npar + l];
  }
  return out;
}

// Statuses of a call refused before it fitted: the table holds the start
// or less, and nothing of it is a result.
bool refused(int32_t status) {
  return (status >= MIXFIT_BAD_NCOMP && status <= MIXFIT_BAD_POINTER) || status >= MIXFIT_BAD_MODEL_SIZE;
}

// The components and background the table holds after a fit.
void read_table(const std::vector<mixfit_parameter> &table, int32_t ncomp, int32_t nbackground, Result &result) {
  const auto n = static_cast<std::size_t>(ncomp);
  for (std::size_t k = 0; k < n; ++k) {
    const mixfit_parameter &s = table[k], &m = table[n + k], &a = table[2 * n + k];
    result.components.push_back(
        {s.value, m.value, a.value, s.error, m.error, a.error, s.at_bound, m.at_bound, a.at_bound});
  }
  if (nbackground >= 1) {
    const mixfit_parameter &b0 = table[3 * n];
    result.background.b0 = b0.value;
    result.background.b0_error = b0.error;
    result.background.b0_at_bound = b0.at_bound;
  }
  if (nbackground == 2) {
    const mixfit_parameter &b1 = table[3 * n + 1];
    result.background.b1 = b1.value;
    result.background.b1_error = b1.error;
    result.background.b1_at_bound = b1.at_bound;
  }
}

// Every parameter of a refused call NaN, as the blocks mark theirs.
void mark_refused(std::vector<mixfit_parameter> &table, std::vector<double> &covariance) {
  for (mixfit_parameter &p : table) p.value = p.error = nan;
  std::fill(covariance.begin(), covariance.end(), nan);
}

}  // namespace

namespace detail {

Result fit_histogram(const Histogram &histogram, std::size_t ncomp_size, const std::vector<double> &start, bool whole,
                     const std::optional<std::array<double, 2>> &background, const Options &options,
                     const Model &model) {
  const int32_t ncomp = detail::size_word(ncomp_size, MIXFIT_HISTOGRAM_MAX_COMP);
  const int32_t nbins = detail::size_word(histogram.counts.size(), MIXFIT_HISTOGRAM_MAX_BINS);
  const int32_t nbackground = static_cast<int32_t>(model.background);
  const bool fits = ncomp >= 1 && ncomp <= MIXFIT_HISTOGRAM_MAX_COMP;
  const mixfit_histogram h = descriptor_of(histogram, nbins, model);
  const mixfit_model m = rules_of(model, start_code(whole, background.has_value()));

  Result result;
  result.report = blank_report();
  if (!fits) {
    result.status = Status::bad_ncomp;
    return result;
  }
  Scratch &scratch = thread_scratch();
  const bool named = fill_table(scratch.table, ncomp, nbackground, start, whole, background, model);
  const std::size_t npar = scratch.table.size();
  result.parameter_names = parameter_names(ncomp, model.background);
  result.covariance.assign(npar * npar, nan);
  mixfit_histogram_report r{};
  r.size = sizeof r;
  r.covariance = result.covariance.data();
  int32_t status = MIXFIT_BAD_BOUND;
  if (named && !histogram.variances.empty() && histogram.variances.size() != histogram.counts.size())
    status = MIXFIT_BAD_VARIANCES;
  else if (named) {
    const std::size_t size = mixfit_workspace_size(nbins, ncomp, &m);
    if (scratch.workspace.size() < size) scratch.workspace.resize(size);
    status = mixfit_fit_histogram(&h, ncomp, static_cast<int32_t>(options.method), options.maxiter, &m,
                                  scratch.table.data(), static_cast<int32_t>(npar), &r,
                                  size > 0 ? scratch.workspace.data() : nullptr, size);
    result.report = report_of(r, scratch.table, ncomp, nbackground, result.covariance);
  }
  if (refused(status)) mark_refused(scratch.table, result.covariance);
  read_table(scratch.table, ncomp, nbackground, result);
  result.status = static_cast<Status>(status);
  result.status = judged_status(result.status, result.components, histogram, model);
  return result;
}

}  // namespace detail
}  // namespace mixfit_cpp
