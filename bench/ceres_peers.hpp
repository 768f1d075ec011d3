// The same fits by Ceres Solver, the general-purpose alternative: its
// Levenberg-Marquardt for chi-square and least squares, its BFGS line search
// for the two likelihoods. Everything here is double precision.
#pragma once

#include <cstdint>
#include <vector>

#include "histograms.hpp"

namespace mixfit_bench {

// A parameter vector in the fit's layout (sigmas, means, areas) and units:
// under the fraction likelihood the areas are fractions, the last one
// dependent.
using Params = std::vector<double>;

// The fit measure of method at par, in double, with the fit's rules for
// empty bins and negative models.
double fit_measure(const Histogram &h, int32_t method, const Params &par);

struct PeerFit {
  Params par;
  int iterations = 0;
  bool usable = false;  // the solver ended without failure
};

// Fits h by method with Ceres from start, default tolerances.
PeerFit ceres_fit(const Histogram &h, int32_t method, const Params &start);

}  // namespace mixfit_bench
