// Known mixtures sampled with fixed seeds: the hard shapes several starts
// and the choice of the number of components must handle.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mixfit_test {

struct Part {
  double weight;  // share of the values (outliers apart)
  double mean;
  double sigma;
};

struct Mixture {
  std::string name;
  std::vector<Part> parts;
  int32_t values;               // drawn from the parts
  std::vector<double> outliers;  // added as they are
  // The parts stand apart (means at least 4 of the wider sigmas apart, each
  // part 3 % of the values or more, at least 80 values, no outliers): the
  // choice of the number of components must find them.
  bool clear;
};

// The hard shapes: a narrow spike beside a wide part, two parts closer than
// their sigmas, outliers far out, 80 values, a 3 % part, values near 10^4.
inline std::vector<Mixture> hard_mixtures() {
  return {
      {"two apart", {{0.6, 0.0, 1.0}, {0.4, 6.0, 1.0}}, 2000, {}, true},
      {"narrow spike beside a wide part", {{0.85, 0.0, 2.0}, {0.15, 3.0, 0.3}}, 3000, {}, true},
      {"two closer than their sigmas", {{0.6, 0.0, 1.0}, {0.4, 1.6, 0.6}}, 5000, {}, false},
      {"a few outliers far out", {{0.5, 10.0, 1.0}, {0.5, 15.0, 1.5}}, 1000, {40.0, 47.5, 52.0, 58.0, 61.0}, false},
      {"80 values", {{0.5, 0.0, 1.0}, {0.5, 6.0, 1.0}}, 80, {}, true},
      {"a 3 % part", {{0.97, 0.0, 1.0}, {0.03, 8.0, 0.5}}, 3000, {}, true},
      {"near 10^4, sigma near 10^2", {{0.6, 10000.0, 100.0}, {0.4, 10500.0, 80.0}}, 2000, {}, true},
      {"three apart", {{0.35, 0.0, 1.0}, {0.35, 5.0, 1.0}, {0.3, 10.0, 1.5}}, 3000, {}, true},
  };
}

// 700 values spread wide beside 300 in a narrow cluster 410 away: in the
// coarse bins of a rule made for the spread, the cluster fills one or two.
inline Mixture narrow_cluster_beside_wide_spread() {
  return {"narrow cluster beside a wide spread", {{0.7, 200.0, 80.0}, {0.3, 610.0, 5.0}}, 1000, {}, true};
}

// The values of a mixture: round(weight * values) from each part, normal
// by the Box-Muller transform of a fixed-seed 64-bit Mersenne twister (its
// sequence is the same in every standard library), then the outliers.
inline std::vector<double> sample(const Mixture &m, uint64_t seed) {
  std::mt19937_64 engine(seed);
  const auto uniform = [&engine] { return (static_cast<double>(engine() >> 11) + 0.5) * 0x1.0p-53; };
  std::vector<double> v;
  for (const Part &p : m.parts) {
    const auto count = static_cast<int32_t>(std::lround(p.weight * m.values));
    for (int32_t i = 0; i < count; ++i) {
      const double r = std::sqrt(-2.0 * std::log(uniform()));
      const double t = 6.283185307179586 * uniform();
      v.push_back(p.mean + p.sigma * r * std::cos(t));
    }
  }
  v.insert(v.end(), m.outliers.begin(), m.outliers.end());
  return v;
}

// Values drawn from part k of the mixture.
inline double part_count(const Mixture &m, std::size_t k) {
  return static_cast<double>(std::lround(m.parts[k].weight * m.values));
}

}  // namespace mixfit_test
