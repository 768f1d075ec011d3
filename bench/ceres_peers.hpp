// The same fits by Ceres Solver, the general-purpose alternative, on either
// model of a bin: Levenberg-Marquardt for chi-square and least squares (and
// the extended Poisson likelihood of integrated bins), BFGS line search for
// the other likelihoods. Everything here is double precision.
#pragma once

#include <cstdint>
#include <vector>

#include "histograms.hpp"

namespace mixfit_bench {

// How a component gives a bin its value: the classic density at the bin's
// centre, or the expected count between its edges, x_j -+ dx/2.
enum class Bins { centre, integrated };

// A parameter vector in the fit's layout (sigmas, means, areas) and units:
// at the bin centres under the fraction likelihood the areas are fractions,
// the last one dependent; integrated, the areas are counts.
using Params = std::vector<double>;

// The fit measure of method at par under the bin model, in double, with the
// fit's rules for empty bins and negative models: chi-square, least squares,
// the fraction or scaled likelihood at the bin centres, the multinomial or
// extended Poisson likelihood over integrated bins.
double fit_measure(const Histogram &h, Bins bins, int32_t method, const Params &par);

struct PeerFit {
  Params par;
  int iterations = 0;
  bool usable = false;  // the solver ended without failure
};

// Fits h by method under the bin model with Ceres from start, default
// tolerances.
PeerFit ceres_fit(const Histogram &h, Bins bins, int32_t method, const Params &start);

}  // namespace mixfit_bench
