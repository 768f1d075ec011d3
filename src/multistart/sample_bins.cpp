// Raw measurements into equal bins, and how many bins they get by default.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

// The default never goes below this many bins: fewer hide the shape of
// most mixtures.
constexpr std::size_t fewest_default_bins = 10;

// The default takes this many times the Freedman-Diaconis count. That count
// suits a histogram read as the density itself; here a fitted model supplies
// the smoothness, the Poisson likelihood loses less the narrower the bins,
// and a component evaluated at bin centres must be wider than about a
// quarter bin, so narrower bins serve mixtures with narrow parts better.
constexpr double fd_multiple = 2.0;

// The default range leaves out values far out: at either end, at most this
// fraction of them, beyond a gap wider than far_gap_iqr interquartile ranges.
constexpr double far_fraction = 0.01;
constexpr double far_gap_iqr = 2.0;

void require(bool ok, const std::string &what) {
  if (!ok) throw std::invalid_argument(what);
}

std::string shown(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Quantile q of sorted values, interpolated between neighbours.
double quantile(const std::vector<double> &sorted, double q) {
  const double at = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(at));
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (at - static_cast<double>(below)) * (sorted[above] - sorted[below]);
}

// How many of the sorted values at one end lie beyond the innermost gap
// wider than far_gap_iqr interquartile ranges among the outermost
// far_fraction of them; 0 when there is none.
std::size_t far_values(const std::vector<double> &sorted, double iqr, bool top) {
  // Without a spread in the middle there is no scale to call a gap wide.
  if (!(iqr > 0.0)) return 0;
  const auto most = static_cast<std::size_t>(far_fraction * static_cast<double>(sorted.size()));
  const std::size_t n = sorted.size();
  std::size_t cut = 0;
  for (std::size_t i = 1; i <= most; ++i) {
    const double gap = top ? sorted[n - i] - sorted[n - i - 1] : sorted[i] - sorted[i - 1];
    if (gap > far_gap_iqr * iqr) cut = i;
  }
  return cut;
}

std::pair<double, double> range_of(const std::vector<double> &values, const BinOptions &options) {
  if (options.range) {
    const auto [lo, hi] = *options.range;
    require(std::isfinite(lo) && std::isfinite(hi) && lo < hi,
            "range: " + shown(lo) + ":" + shown(hi) + " is not finite with lo < hi");
    return *options.range;
  }
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  require(sorted.front() < sorted.back(), "all " + std::to_string(values.size()) + " measurements equal " +
                                              shown(sorted.front()) + ": give a range");
  // A few values far out would spread the bins thin over empty space and
  // ask the fit for a component of their own: they are left out.
  const double iqr = quantile(sorted, 0.75) - quantile(sorted, 0.25);
  const std::size_t below = far_values(sorted, iqr, false);
  const std::size_t above = far_values(sorted, iqr, true);
  return {sorted[below], sorted[sorted.size() - 1 - above]};
}

}  // namespace

std::size_t default_bin_count(const std::vector<double> &values, double lo, double hi, int32_t components) {
  std::vector<double> inside;
  for (double x : values)
    if (x >= lo && x <= hi) inside.push_back(x);
  std::size_t bins = fewest_default_bins;
  if (!inside.empty()) {
    const double n = static_cast<double>(inside.size());
    const auto sturges = static_cast<std::size_t>(std::ceil(std::log2(n))) + 1;
    bins = std::max(bins, sturges);
    std::sort(inside.begin(), inside.end());
    const double iqr = quantile(inside, 0.75) - quantile(inside, 0.25);
    // A wide component beside a narrow one leaves the interquartile range
    // wide enough, while Sturges' count alone would smear the narrow one.
    if (iqr > 0.0) {
      const double fd = std::ceil(fd_multiple * (hi - lo) / (2.0 * iqr * std::cbrt(1.0 / n)));
      bins = std::max(bins, static_cast<std::size_t>(std::min(fd, static_cast<double>(MIXFIT_MAX_BINS))));
    }
  }
  const auto needed = static_cast<std::size_t>(3 * std::max(components, 1) + 2);
  return std::min<std::size_t>(std::max(bins, needed), MIXFIT_MAX_BINS);
}

SampleBins bin_samples(const std::vector<double> &values, const BinOptions &options) {
  require(!values.empty(), "values: no measurements");
  for (double x : values) require(std::isfinite(x), "values: " + shown(x) + " is not finite");
  const std::vector<double> &weights = options.weights;
  require(weights.empty() || weights.size() == values.size(),
          "weights: " + std::to_string(weights.size()) + " for " + std::to_string(values.size()) + " values");
  for (double w : weights)
    require(std::isfinite(w) && w >= 0.0, "weights: " + shown(w) + " is negative or not finite");
  const auto [lo, hi] = range_of(values, options);
  SampleBins b;
  b.lo = lo;
  b.hi = hi;
  const std::size_t nbins = options.bins.value_or(default_bin_count(values, lo, hi, options.components));
  require(nbins >= 1 && nbins <= MIXFIT_MAX_BINS,
          "bins: " + std::to_string(nbins) + "; give 1 to " + std::to_string(MIXFIT_MAX_BINS));
  b.counts.assign(nbins, 0.0);
  const auto width = static_cast<double>(nbins);
  b.dx = (hi - lo) / width;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = values[i];
    if (!(x >= lo && x <= hi)) {
      ++b.outside;
      continue;
    }
    const double j = std::min(std::floor((x - lo) / (hi - lo) * width), width - 1.0);
    b.counts[static_cast<std::size_t>(j)] += weights.empty() ? 1.0 : weights[i];
    ++b.inside;
  }
  require(b.inside > 0, "no measurement lies inside " + shown(lo) + ":" + shown(hi));
  return b;
}

}  // namespace mixfit_cpp
