// Order statistics found by selection rather than by a sort: the quantiles
// and the outermost values the bins of raw measurements are chosen by.
#pragma once

#include <cstddef>
#include <set>

namespace mixfit_multistart {

// The ranks of a stretch of values, which it reorders. Each rank asked for
// is put in its sorted place by partitioning only the part between the
// ranks already placed, so a few ranks cost a few passes over ever shorter
// parts, where a sort costs log n passes.
class Ranks {
 public:
  Ranks(double *first, double *last);

  // The value of rank k (0-based): the one a full sort would put at k.
  double at(std::size_t k);

  // The values of ranks first to last - 1 (first < last), sorted in place.
  const double *sorted(std::size_t first, std::size_t last);

 private:
  double *values_;
  // Positions no value before which exceeds any value from it on: each part
  // between neighbouring cuts holds just the ranks of its positions.
  std::set<std::size_t> cuts_;
};

// Quantile q of the values of ranks first to last - 1 (first < last),
// interpolated between neighbouring ranks: on sorted values s of n, s[b] +
// (a - b) (s[c] - s[b]) with a = q (n - 1), b its integer part and c the
// smaller of b + 1 and n - 1.
double quantile(Ranks &ranks, std::size_t first, std::size_t last, double q);

}  // namespace mixfit_multistart
