// Starting means from the shape of the histogram: its separated maxima at
// several smoothing widths, and its quantiles.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "starts.hpp"

namespace mixfit_multistart {
namespace {

// Two maxima count as separate components only when the smoothed histogram
// between them falls below this fraction of the lower one: noise rarely
// digs a dip that deep beside a peak.
constexpr double dip_ratio = 0.75;

std::vector<double> smooth_once(const std::vector<double> &c) {
  std::vector<double> s(c.size());
  for (std::size_t j = 0; j < c.size(); ++j) {
    const bool left = j > 0;
    const bool right = j + 1 < c.size();
    const double sum = 2.0 * c[j] + (left ? c[j - 1] : 0.0) + (right ? c[j + 1] : 0.0);
    s[j] = sum / (2.0 + (left ? 1.0 : 0.0) + (right ? 1.0 : 0.0));
  }
  return s;
}

// Bins higher than the one before and not lower than the one after: the
// first bin of a plateau.
std::vector<std::size_t> local_maxima(const std::vector<double> &s) {
  std::vector<std::size_t> peaks;
  for (std::size_t j = 0; j < s.size(); ++j) {
    const bool rises = j == 0 || s[j] > s[j - 1];
    const bool holds = j + 1 == s.size() || s[j] >= s[j + 1];
    if (s[j] > 0.0 && rises && holds) peaks.push_back(j);
  }
  return peaks;
}

bool separated(const std::vector<double> &s, std::size_t a, std::size_t b) {
  const auto [lo, hi] = std::minmax(a, b);
  const double dip = *std::min_element(s.begin() + static_cast<std::ptrdiff_t>(lo),
                                       s.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
  return dip <= dip_ratio * std::min(s[a], s[b]);
}

double distance_to_nearest(double x, const std::vector<double> &means) {
  double d = std::numeric_limits<double>::infinity();
  for (double m : means) d = std::min(d, std::abs(x - m));
  return d;
}

}  // namespace

std::vector<double> counts_of(const Histogram &h) { return {h.counts.begin(), h.counts.end()}; }

double total_of(const std::vector<double> &counts) {
  double total = 0.0;
  for (double c : counts) total += c;
  return total;
}

double centre_of(const Histogram &h, std::size_t j) {
  return static_cast<double>(h.x0) + static_cast<double>(j) * static_cast<double>(h.dx);
}

std::vector<double> smoothed(const std::vector<double> &counts, int32_t passes) {
  std::vector<double> s = counts;
  for (int32_t i = 0; i < passes; ++i) s = smooth_once(s);
  return s;
}

// Maxima from the highest down, each kept when it stands apart from every
// higher one kept before it.
std::vector<std::size_t> separate_peaks(const std::vector<double> &s) {
  std::vector<std::size_t> candidates = local_maxima(s);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return s[a] > s[b]; });
  std::vector<std::size_t> kept;
  for (std::size_t c : candidates)
    if (std::all_of(kept.begin(), kept.end(), [&](std::size_t k) { return separated(s, c, k); }))
      kept.push_back(c);
  return kept;
}

std::vector<double> quantile_means(const Histogram &h, std::size_t n) {
  const std::vector<double> counts = counts_of(h);
  const double total = total_of(counts);
  const double dx = static_cast<double>(h.dx);
  std::vector<double> means;
  double below = 0.0;  // counts in the bins before bin j
  std::size_t j = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double target = (static_cast<double>(k) + 0.5) / static_cast<double>(n) * total;
    while (j + 1 < counts.size() && below + counts[j] < target) below += counts[j++];
    const double within = counts[j] > 0.0 ? (target - below) / counts[j] : 0.5;
    const double lower_edge = centre_of(h, j) - 0.5 * dx;
    means.push_back(lower_edge + std::clamp(within, 0.0, 1.0) * dx);
  }
  return means;
}

std::vector<double> peak_means(const Histogram &h, std::size_t n, int32_t passes) {
  const std::vector<std::size_t> peaks = separate_peaks(smoothed(counts_of(h), passes));
  std::vector<double> means;
  for (std::size_t k = 0; k < std::min(n, peaks.size()); ++k) means.push_back(centre_of(h, peaks[k]));
  // The quantile means cover where the counts are; those farthest from the
  // maxima found stand for the components the maxima do not show.
  std::vector<double> fill = quantile_means(h, n);
  while (means.size() < n) {
    auto farthest = fill.begin();
    for (auto it = fill.begin(); it != fill.end(); ++it)
      if (distance_to_nearest(*it, means) > distance_to_nearest(*farthest, means)) farthest = it;
    means.push_back(*farthest);
    fill.erase(farthest);
  }
  std::sort(means.begin(), means.end());
  return means;
}

}  // namespace mixfit_multistart

namespace mixfit_cpp {

std::vector<double> pick_means(const Histogram &histogram, std::size_t n, const Model &model) {
  const auto most = static_cast<std::size_t>(most_fitted_components(model));
  if (n < 1 || n > most)
    throw std::invalid_argument("n: " + std::to_string(n) + " components; give 1 to " + std::to_string(most));
  if (histogram.counts.empty()) throw std::invalid_argument("histogram: no bins");
  const std::vector<std::size_t> peaks =
      mixfit_multistart::separate_peaks(mixfit_multistart::smoothed(mixfit_multistart::counts_of(histogram), 1));
  if (peaks.size() < n) return mixfit_multistart::quantile_means(histogram, n);
  std::vector<double> means;
  for (std::size_t k = 0; k < n; ++k) means.push_back(mixfit_multistart::centre_of(histogram, peaks[k]));
  std::sort(means.begin(), means.end());
  return means;
}

}  // namespace mixfit_cpp
