// How well the returned parameters describe the counts, comparable across
// the measures.
#pragma once

#include <cstdint>

#include "workspace.hpp"

namespace mixfit_core {

struct GoodnessOfFit {
  double chi2;    // sum of (y - e)^2 / v over bins with v > 0: v = e, or a weighted count's variance
  double loglik;  // sum of ln Poisson(y; e) over all bins, of Poisson(w y; w e) for weighted counts
  int32_t dof;    // nbins less the parameters the fit determines and a tied total
};

// The parameters the fit determines: the coordinates of its map, less the
// common scale of the areas that the scaled likelihood leaves free.
int32_t determined_parameters(const Problem &p);

// e is the expected count of each bin under the returned parameters, from the
// model that mval holds for par with the areas as fitted (before write_result
// rescales them).
template <class T>
GoodnessOfFit goodness_of_fit(const Workspace<T> &ws, const Problem &p, const FitState<T> &st);

// ln Gamma(y + 1), for counts that need not be whole; NaN below 0. Unlike the
// C library's lgamma it writes no global, so fits may run on several threads.
double log_factorial(double y);

}  // namespace mixfit_core
