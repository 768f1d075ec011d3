// Quantities derived from a fit's components (widths, heights, resolutions,
// fractions, separations, area ratios) with their standard errors by the
// delta method: each quantity's gradient along the fitted parameters,
// written out here, against their covariance.
#include <cmath>
#include <stdexcept>
#include <string>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

// Turns fitted components and their covariance into derived values with standard errors. The
// caller's rows say where each sigma, mean and area sits in the covariance; all sizes, rows and
// pairs are checked first, because the helpers index without checks. Each helper then computes a
// value with its partial derivatives and passes both to one shared error routine. The overload for
// a whole fit result only prepares these inputs from the report.
constexpr double pi = 3.14159265358979323846;

// FWHM over sigma, 2 sqrt(2 ln 2).
const double fwhm_per_sigma = 2.0 * std::sqrt(2.0 * std::log(2.0));

// The components, their rows in the covariance and what it holds.
struct Fitted {
  // The reference members borrow the caller's objects, so a Fitted must not outlive the call that
  // builds it.
  const std::vector<Component> &components;
  double area_per_count;
  const std::vector<double> &cov;
  int32_t npar;
  const ParameterRows &rows;
};

Estimate estimate(const Fitted &fit, double value, const std::vector<Partial> &partials) {
  return {value, delta_method_error(fit.cov, fit.npar, partials)};
}

ComponentQuantities component_quantities(const Fitted &fit, std::size_t k, double total_area) {
  const Component &c = fit.components[k];
  const int32_t sigma = fit.rows.sigma[k], mean = fit.rows.mean[k], area = fit.rows.area[k];
  ComponentQuantities q;
  const double fwhm = fwhm_per_sigma * c.sigma;
  q.fwhm = estimate(fit, fwhm, {{sigma, fwhm_per_sigma}});
  const double height = c.area / (fit.area_per_count * c.sigma * std::sqrt(2.0 * pi));
  // Height goes as area over sigma, so its derivatives are the height itself divided by each, with
  // a minus sign for sigma.
  q.height = estimate(fit, height, {{sigma, -height / c.sigma}, {area, height / c.area}});
  const double resolution = fwhm / c.mean;
  q.resolution = estimate(fit, resolution, {{sigma, fwhm_per_sigma / c.mean}, {mean, -resolution / c.mean}});
  // A_k / sum A: its own area raises it, every area lowers it by its share.
  const double fraction = c.area / total_area;
  std::vector<Partial> partials;
  // With areas 30 and 10, the first fraction is 0.75 and its partials are 0.25 / 40 = 0.00625 and
  // -0.75 / 40 = -0.01875. Every area needs an entry, since each one moves the total.
  for (std::size_t l = 0; l < fit.components.size(); ++l)
    partials.push_back({fit.rows.area[l], ((l == k ? 1.0 : 0.0) - fraction) / total_area});
  q.fraction = estimate(fit, fraction, partials);
  return q;
}

PairQuantities pair_quantities(const Fitted &fit, int32_t first, int32_t second) {
  const Component &a = fit.components[static_cast<std::size_t>(first)];
  const Component &b = fit.components[static_cast<std::size_t>(second)];
  const auto row = [](const std::vector<int32_t> &rows, int32_t k) { return rows[static_cast<std::size_t>(k)]; };
  PairQuantities q;
  q.first = first;
  q.second = second;
  // Opposite signs make the covariance of the two means count against their variances: the
  // variance is V11 + V22 - 2 V12.
  q.separation = estimate(fit, b.mean - a.mean, {{row(fit.rows.mean, second), 1.0}, {row(fit.rows.mean, first), -1.0}});
  // Keeps the sign of the separation, so it is negative when the second mean lies below the first.
  q.significance = q.separation.value / q.separation.error;
  const double ratio = b.area / a.area;
  // Second over first: areas 20 and 50 give 2.5, with partials 1 / 20 = 0.05 and -2.5 / 20 =
  // -0.125.
  q.area_ratio =
      estimate(fit, ratio, {{row(fit.rows.area, second), 1.0 / a.area}, {row(fit.rows.area, first), -ratio / a.area}});
  return q;
}

// Every pair first < second.
std::vector<std::pair<int32_t, int32_t>> every_pair(int32_t n) {
  std::vector<std::pair<int32_t, int32_t>> pairs;
  // Three components give (0, 1), (0, 2), (1, 2); a single one gives no pairs.
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
  return pairs;
}

void check_pair(const std::pair<int32_t, int32_t> &pair, int32_t n) {
  // Indices count from 0. Order is free: (2, 0) passes and gives the separation of (0, 2) with its
  // sign turned.
  const auto inside = [n](int32_t k) { return k >= 0 && k < n; };
  if (!inside(pair.first) || !inside(pair.second) || pair.first == pair.second)
    throw std::invalid_argument("pair (" + std::to_string(pair.first) + ", " + std::to_string(pair.second) +
                                ") is not two of the " + std::to_string(n) + " components");
}

}  // namespace

ParameterRows ParameterRows::of_report(int32_t ncomp) {
  ParameterRows rows;
  // The report's order is all sigmas, then all means, then all areas: two components have sigma
  // rows 0 and 1, mean rows 2 and 3, area rows 4 and 5.
  for (int32_t k = 0; k < ncomp; ++k) {
    rows.sigma.push_back(k);
    rows.mean.push_back(ncomp + k);
    rows.area.push_back(2 * ncomp + k);
  }
  return rows;
}

double delta_method_error(const std::vector<double> &cov, int32_t npar, const std::vector<Partial> &partials) {
  // Sums derivative times derivative times covariance over all ordered pairs of partials, so each
  // off-diagonal term enters twice, as the delta method needs.
  double variance = 0.0;
  for (const Partial &a : partials) {
    // A negative row marks a parameter without a place in the covariance, which adds no variance.
    // A zero derivative is skipped rather than multiplied, because zero times a NaN entry would
    // still make the sum NaN.
    if (a.row < 0 || a.derivative == 0.0) continue;
    for (const Partial &b : partials) {
      if (b.row < 0 || b.derivative == 0.0) continue;
      variance += a.derivative * b.derivative * cov[static_cast<std::size_t>(a.row) * static_cast<std::size_t>(npar) +
                                                    static_cast<std::size_t>(b.row)];
    }
  }
  return std::sqrt(variance);
}

DerivedQuantities derived_quantities(const std::vector<Component> &components, double area_per_count,
                                     const std::vector<double> &cov, int32_t npar, const ParameterRows &rows,
                                     const std::vector<std::pair<int32_t, int32_t>> &pairs) {
  const std::size_t n = components.size();
  if (rows.sigma.size() != n || rows.mean.size() != n || rows.area.size() != n)
    throw std::invalid_argument("rows: one sigma, mean and area row per component");
  // The sign is tested first, since a negative npar would become a huge number in the unsigned
  // product.
  if (npar < 0 || cov.size() != static_cast<std::size_t>(npar) * static_cast<std::size_t>(npar))
    throw std::invalid_argument("cov: npar x npar entries");
  // Only the upper end is checked: negative rows are allowed through and skipped when the error is
  // summed.
  for (const std::vector<int32_t> *of : {&rows.sigma, &rows.mean, &rows.area})
    for (int32_t row : *of)
      if (row >= npar) throw std::invalid_argument("rows: row " + std::to_string(row) + " beyond the covariance");
  const auto ncomp = static_cast<int32_t>(n);
  for (const auto &pair : pairs) check_pair(pair, ncomp);

  const Fitted fit{components, area_per_count, cov, npar, rows};
  double total_area = 0.0;
  for (const Component &c : components) total_area += c.area;
  DerivedQuantities out;
  for (std::size_t k = 0; k < n; ++k) out.components.push_back(component_quantities(fit, k, total_area));
  // An empty list asks for every pair, not for none.
  for (const auto &pair : pairs.empty() ? every_pair(ncomp) : pairs)
    out.pairs.push_back(pair_quantities(fit, pair.first, pair.second));
  return out;
}

DerivedQuantities derived_quantities(const Result &result, double dx, const Model &model,
                                     const std::vector<std::pair<int32_t, int32_t>> &pairs) {
  const auto ncomp = static_cast<int32_t>(result.components.size());
  // The report's covariance is a fixed square array, so its row stride is MIXFIT_MAX_MODEL_PAR
  // however few parameters the fit has. That constant must be passed as npar, or entries would be
  // read from the wrong rows.
  const std::vector<double> cov(std::begin(result.report.covariance), std::end(result.report.covariance));
  // Uses the method recorded in the report, which can differ from the one asked for when there is
  // one component.
  const double per_count = area_per_count(static_cast<Method>(result.report.method), dx, model.bins);
  return derived_quantities(result.components, per_count, cov, MIXFIT_MAX_MODEL_PAR, ParameterRows::of_report(ncomp),
                            pairs);
}

}  // namespace mixfit_cpp
