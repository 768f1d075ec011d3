// The starting points fit_components tries, and the pieces they are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mixfit.hpp"

namespace mixfit_multistart {

using mixfit_cpp::Histogram;
using mixfit_cpp::StartSource;

// One start: the means, and when it is given whole, the sigmas and areas too
// (areas in the units mixfit_ex returns for the method).
struct Start {
  StartSource source = StartSource::picked;
  std::vector<double> means;   // ascending
  std::vector<double> sigmas;  // empty: the library's moment start from the means
  std::vector<double> areas;
  bool repaired = false;
};

// The histogram's counts in double, and their total.
std::vector<double> counts_of(const Histogram &h);
double total_of(const std::vector<double> &counts);
// Abscissa of bin j, where its model is evaluated.
double centre_of(const Histogram &h, std::size_t j);

// Weights 1, 2, 1 over each bin and its neighbours, passes times over.
std::vector<double> smoothed(const std::vector<double> &counts, int32_t passes);
// The bins of the well-separated maxima of s, from the highest down.
std::vector<std::size_t> separate_peaks(const std::vector<double> &s);
// Means at the quantiles (k + 1/2)/n of the counts, spread evenly over each bin.
std::vector<double> quantile_means(const Histogram &h, std::size_t n);
// n means from the maxima of the histogram smoothed passes times; when it has
// fewer maxima, completed by the quantile means farthest from those found.
std::vector<double> peak_means(const Histogram &h, std::size_t n, int32_t passes);

// The candidates fit_components tries, in order, at most count of them, with
// the method's area units (area_per_count: dx under methods 1 and 2, 1
// under the likelihoods), for a fit by the model's rules. The first is
// always the picked means.
std::vector<Start> candidate_starts(const Histogram &h, std::size_t n, int32_t count, double area_per_count,
                                    const mixfit_cpp::Model &model);

// Whether the library's moment start from these means leaves a component a
// share of the histogram with no counts, or with all its counts in one bin.
// The shares are split exactly as the library splits them.
bool start_is_degenerate(const Histogram &h, const std::vector<double> &means);

// The moment start of the means given whole, with every sigma at least half
// a bin; empty when a share holds no counts.
Start repaired_start(const Histogram &h, const Start &s, double area_per_count);

}  // namespace mixfit_multistart
