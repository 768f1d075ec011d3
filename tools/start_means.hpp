// Starting means picked from the histogram itself, for --components.
#pragma once

#include <cstddef>
#include <vector>

#include "histogram_input.hpp"

namespace mixfit_cli {

// n starting means in ascending order: the bin centres of the n highest
// well-separated maxima of the lightly smoothed histogram, or, when it has
// fewer such maxima, the abscissae that split the counts into n equal parts
// at their middles (quantiles (k + 1/2)/n).
std::vector<double> pick_means(const Histogram &h, std::size_t n);

}  // namespace mixfit_cli
