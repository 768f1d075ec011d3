// Several starts for one number of components, and the choice of the
// number of components by BIC.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "starts.hpp"

namespace mixfit_multistart {
namespace {

using mixfit_cpp::ComponentsFit;
using mixfit_cpp::Result;
using mixfit_cpp::StartOptions;
using mixfit_cpp::Status;

// Measures within this of the lowest one are tied: a measure's own
// rounding, a few units in its last place, or the model's tolerance, all
// relative to the lowest; and where fits stop once converged, the spread of
// their ends at one minimum, each within 1e-6 of it at the default goal
// (measured over the benchmark's and random histograms).
constexpr double converged_spread = 1e-6;

double tie_of(const mixfit_cpp::Model &model, double lowest) {
  const double rounding = model.precision == mixfit_cpp::Precision::single ? 1e-6 : 1e-9;
  const double converged = model.goal > 0.0 ? converged_spread : 0.0;
  return std::max(std::max(rounding, model.tolerance) * std::abs(lowest), converged);
}

void require(bool ok, const std::string &what) {
  if (!ok) throw std::invalid_argument(what);
}

void check_histogram(const Histogram &h, int32_t n, const mixfit_cpp::Model &model) {
  const std::size_t most_bins = mixfit_cpp::most_bins(model);
  const int32_t most_n = mixfit_cpp::most_fitted_components(model);
  require(h.counts.size() <= most_bins,
          "histogram: " + std::to_string(h.counts.size()) + " bins; at most " + std::to_string(most_bins));
  require(std::isfinite(h.x0), "histogram: x0 is not finite");
  require(std::isfinite(h.dx) && h.dx > 0.0f, "histogram: dx is not finite and positive");
  const double total = total_of(counts_of(h));
  require(std::isfinite(total) && total > 0.0, "histogram: no positive count");
  require(n >= 1 && n <= most_n, "n: " + std::to_string(n) + " components; give 1 to " + std::to_string(most_n));
  const std::size_t needed = 3 * static_cast<std::size_t>(n) + 1;
  require(h.counts.size() >= needed,
          "histogram: " + std::to_string(n) + " components have " + std::to_string(3 * n) +
              " parameters, which need at least " + std::to_string(needed) + " bins; it has " +
              std::to_string(h.counts.size()));
}

// A fit whose parameters are all numbers, as fit() judged it: usable when
// nothing in it is unresolved or outside the histogram (ok, no_errors);
// flagged when something is. A spike narrower than the bins resolve can
// lower the measure without limit at the bin centres, and a component
// outside the histogram is not determined by it: a flagged fit is shown
// only when no start gives a usable one.
bool usable(const Result &r) { return r.status == Status::ok || r.status == Status::no_errors; }
bool flagged(const Result &r) { return r.status == Status::outside || r.status == Status::unresolved; }

Result fit_start(const Histogram &h, const Start &s, const mixfit_cpp::Options &options,
                 const mixfit_cpp::Model &model) {
  if (s.sigmas.empty()) return mixfit_cpp::fit(h, s.means, options, model);
  std::vector<mixfit_cpp::Component> whole;
  for (std::size_t k = 0; k < s.means.size(); ++k) whole.push_back({s.sigmas[k], s.means[k], s.areas[k], 0.0, 0.0, 0.0});
  return mixfit_cpp::fit_from(h, whole, options, model);
}

// Whether a (usable) beats b (usable) under the tie rule; on a full tie the
// earlier, b, stays.
bool better(const Result &a, const Result &b, double lowest, const mixfit_cpp::Model &model) {
  const double ma = a.report.measure;
  const double mb = b.report.measure;
  const double tie = tie_of(model, lowest);
  const bool a_tied = ma <= lowest + tie;
  const bool b_tied = mb <= lowest + tie;
  if (a_tied != b_tied) return a_tied;
  if (a_tied && a.ok() != b.ok()) return a.ok();
  return ma < mb;
}

// The winner among the results that pass: the lowest measure under the tie
// rule; -1 when none passes.
template <class Pass>
int32_t best_of(const std::vector<Result> &results, const mixfit_cpp::Model &model, Pass passes) {
  double lowest = std::numeric_limits<double>::infinity();
  for (const Result &r : results)
    if (passes(r)) lowest = std::min(lowest, r.report.measure);
  int32_t winner = -1;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!passes(results[i])) continue;
    if (winner < 0 || better(results[i], results[static_cast<std::size_t>(winner)], lowest, model))
      winner = static_cast<int32_t>(i);
  }
  return winner;
}

}  // namespace
}  // namespace mixfit_multistart

namespace mixfit_cpp {

int32_t most_components(std::size_t nbins, const Model &model) {
  if (nbins < 4) return 0;
  return static_cast<int32_t>(std::min<std::size_t>((nbins - 1) / 3, most_fitted_components(model)));
}

const char *start_source_name(StartSource source) {
  switch (source) {
    case StartSource::picked:
      return "picked means";
    case StartSource::quantiles:
      return "quantiles";
    case StartSource::peaks:
      return "maxima of the smoothed histogram";
    case StartSource::em:
      return "EM on the binned counts";
    case StartSource::spread:
      return "spread seeds";
    case StartSource::split:
      return "a component split in two";
    case StartSource::added:
      return "a component added on unexplained counts";
  }
  return "unknown";
}

ComponentsFit fit_components(const Histogram &histogram, int32_t n, const StartOptions &options) {
  using namespace mixfit_multistart;
  check_histogram(histogram, n, options.model);
  require(options.starts >= 1, "starts: " + std::to_string(options.starts) + "; give at least 1");
  const double per_count = area_per_count(method_in_force(options.method, n), histogram.dx, options.model.bins);
  const std::vector<Start> starts =
      candidate_starts(histogram, static_cast<std::size_t>(n), options.starts, per_count, options.model);
  const Options fit_options{options.method, options.maxiter};
  std::vector<Result> results;
  std::vector<Start> fitted;
  for (const Start &s : starts) {
    Result r = fit_start(histogram, s, fit_options, options.model);
    Start used = s;
    // The library's float moments can still fail where the double ones of
    // the degeneracy check did not: such a start is fitted again, repaired.
    if (r.status == Status::nan_start && s.sigmas.empty()) {
      used = repaired_start(histogram, s, per_count);
      if (!used.means.empty()) r = fit_start(histogram, used, fit_options, options.model);
    }
    results.push_back(std::move(r));
    fitted.push_back(std::move(used));
  }

  ComponentsFit out;
  out.tried = static_cast<int32_t>(results.size());
  out.succeeded = static_cast<int32_t>(std::count_if(results.begin(), results.end(), usable));
  // Never a flagged fit over a usable one, however low its measure.
  out.winner = best_of(results, options.model, usable);
  if (out.winner < 0) out.winner = best_of(results, options.model, flagged);
  const std::size_t shown = out.winner >= 0 ? static_cast<std::size_t>(out.winner) : 0;
  out.fit = results[shown];
  out.start_means = fitted[shown].means;
  out.source = fitted[shown].source;
  out.repaired = fitted[shown].repaired;
  return out;
}

Choice choose_components(const Histogram &histogram, int32_t min_n, int32_t max_n, const StartOptions &options) {
  using namespace mixfit_multistart;
  require(min_n >= 1, "min_n: " + std::to_string(min_n) + "; give at least 1");
  const int32_t most = most_components(histogram.counts.size(), options.model);
  const int32_t last = std::min(max_n, most);
  require(min_n <= last, "min_n, max_n: asked for " + std::to_string(min_n) + " to " + std::to_string(max_n) +
                             " components, but " + std::to_string(histogram.counts.size()) +
                             " bins allow at most " + std::to_string(most) + " (3 n + 1 bins for n)");
  const double total = total_of(counts_of(histogram));
  Choice choice;
  double best_bic = std::numeric_limits<double>::infinity();
  for (int32_t n = min_n; n <= last; ++n) {
    ComponentsFit f = fit_components(histogram, n, options);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double p = static_cast<double>(f.fit.report.nfree);
    const double loglik = f.fit.report.loglik;
    const bool counted = usable(f.fit) && std::isfinite(loglik);
    const double bic = counted ? -2.0 * loglik + p * std::log(total) : nan;
    const double aic = counted ? -2.0 * loglik + 2.0 * p : nan;
    choice.table.push_back({n, f.fit.status, loglik, bic, aic, f.tried, f.succeeded, counted});
    // Strictly lower: a tie goes to the smaller n.
    if (counted && bic < best_bic) {
      best_bic = bic;
      choice.chosen = n;
      choice.fit = std::move(f);
    } else if (choice.chosen == 0) {
      choice.fit = std::move(f);
    }
  }
  return choice;
}

}  // namespace mixfit_cpp
