// The histograms of the case files: the expected counts of a mixture of
// normal curves in equal bins, or Poisson draws of them.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace mixfit_cases {

struct Component {
  double mean, sigma, count;
};

// Expected counts of a mixture in nbins bins of width dx from x0; Poisson
// draws of them when gen is given, the exact fractional values otherwise.
template <class T>
std::vector<T> histogram(const std::vector<Component> &mix, int32_t nbins, double x0, double dx, std::mt19937 *gen) {
  std::vector<T> counts(static_cast<size_t>(nbins));
  for (int32_t j = 0; j < nbins; ++j) {
    double expect = 0.0;
    for (const Component &m : mix) {
      const double lo = (x0 + j * dx - m.mean) / (m.sigma * std::sqrt(2.0));
      const double hi = (x0 + (j + 1) * dx - m.mean) / (m.sigma * std::sqrt(2.0));
      expect += m.count * 0.5 * (std::erf(hi) - std::erf(lo));
    }
    if (gen != nullptr) {
      counts[static_cast<size_t>(j)] =
          expect > 0.0 ? static_cast<T>(std::poisson_distribution<int64_t>(expect)(*gen)) : T(0);
    } else {
      counts[static_cast<size_t>(j)] = static_cast<T>(expect);
    }
  }
  return counts;
}

inline double log_uniform(std::mt19937 &gen, double lo, double hi) {
  return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(gen));
}

}  // namespace mixfit_cases
