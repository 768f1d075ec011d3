// Peak finding on a smoothed histogram, with a quantile fallback.
#include "start_means.hpp"

#include <algorithm>

namespace mixfit_cli {
namespace {

// Two maxima count as separate components only when the smoothed histogram
// between them falls below this fraction of the lower one: noise rarely
// digs a dip that deep beside a peak.
constexpr double dip_ratio = 0.75;

// Weights 1, 2, 1 over each bin and its neighbours; at the ends only the
// neighbours that exist.
std::vector<double> smooth(const std::vector<double> &c) {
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

// Counts spread evenly over each bin; mean k at the quantile (k + 1/2)/n.
std::vector<double> quantile_means(const Histogram &h, std::size_t n) {
  double total = 0.0;
  for (double c : h.counts) total += c;
  std::vector<double> means;
  double below = 0.0;  // counts in the bins before bin j
  std::size_t j = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double target = (static_cast<double>(k) + 0.5) / static_cast<double>(n) * total;
    while (j + 1 < h.counts.size() && below + h.counts[j] < target) below += h.counts[j++];
    const double within = h.counts[j] > 0.0 ? (target - below) / h.counts[j] : 0.5;
    const double lower_edge = h.first_center + (static_cast<double>(j) - 0.5) * h.dx;
    means.push_back(lower_edge + std::clamp(within, 0.0, 1.0) * h.dx);
  }
  return means;
}

}  // namespace

std::vector<double> pick_means(const Histogram &h, std::size_t n) {
  const std::vector<std::size_t> peaks = separate_peaks(smooth(h.counts));
  if (peaks.size() < n) return quantile_means(h, n);
  std::vector<double> means;
  for (std::size_t k = 0; k < n; ++k)
    means.push_back(h.first_center + static_cast<double>(peaks[k]) * h.dx);
  std::sort(means.begin(), means.end());
  return means;
}

}  // namespace mixfit_cli
