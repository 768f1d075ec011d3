// Order statistics by selection.
#include "ranks.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace mixfit_multistart {

Ranks::Ranks(double *first, double *last) : values_(first), cuts_{0, static_cast<std::size_t>(last - first)} {}

double Ranks::at(std::size_t k) {
  const auto above = cuts_.upper_bound(k);
  const std::size_t hi = *above, lo = *std::prev(above);
  if (hi - lo > 1) {
    // The smallest or largest of a part needs no partition: one scan finds it.
    if (k == lo)
      std::iter_swap(values_ + k, std::min_element(values_ + lo, values_ + hi));
    else if (k == hi - 1)
      std::iter_swap(values_ + k, std::max_element(values_ + lo, values_ + hi));
    else
      std::nth_element(values_ + lo, values_ + k, values_ + hi);
    cuts_.insert(k);
    cuts_.insert(k + 1);
  }
  return values_[k];
}

const double *Ranks::sorted(std::size_t first, std::size_t last) {
  // With both ends in place, the part between holds just those ranks.
  at(first);
  at(last - 1);
  std::sort(values_ + first, values_ + last);
  return values_ + first;
}

double quantile(Ranks &ranks, std::size_t first, std::size_t last, double q) {
  const std::size_t n = last - first;
  const double at = q * static_cast<double>(n - 1);
  const auto below = static_cast<std::size_t>(std::floor(at));
  const std::size_t above = std::min(below + 1, n - 1);
  const double low = ranks.at(first + below);
  return low + (at - static_cast<double>(below)) * (ranks.at(first + above) - low);
}

}  // namespace mixfit_multistart
