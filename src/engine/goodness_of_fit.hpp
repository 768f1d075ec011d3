// How well the returned parameters describe the counts, comparable across
// the four measures.
#pragma once

#include <cstdint>

#include "workspace.hpp"

namespace mixfit_core {

struct GoodnessOfFit {
  double chi2;    // sum of (y - e)^2 / e over bins with e > 0
  double loglik;  // sum of ln Poisson(y; e) over all bins
  int32_t dof;    // nbins - 3 * ncomp
};

// e is the expected count of each bin under the returned parameters, from the
// model that mval holds for par with the areas as fitted (before write_result
// rescales them).
GoodnessOfFit goodness_of_fit(const Workspace &ws, const Problem &p, float ytot, float atot);

// ln Gamma(y + 1), for counts that need not be whole; NaN below 0. Unlike the
// C library's lgamma it writes no global, so fits may run on several threads.
double log_factorial(double y);

}  // namespace mixfit_core
