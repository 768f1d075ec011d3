// Chi-square and Poisson log-likelihood of the counts under the returned
// parameters, whatever measure the fit minimised.
//
// The expected count of bin j is the model value itself under chi-square and
// least squares, whose areas are fitted on the counts' scale. The likelihoods
// fit a density (fractions, or areas on a free scale) and return the areas as
// ytot times each fraction, so their expected count is dx times the returned
// mixture at the bin: ytot * dx * m_j, divided by the area total under the
// scaled likelihood.
//
// The degrees of freedom are nbins - 3 ncomp under every measure: the
// likelihoods fit 3 ncomp - 1 shape parameters and tie the total of the
// expected counts to the observed total, which takes one more.
#include "goodness_of_fit.hpp"

#include <cmath>
#include <limits>

namespace mixfit_core {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Factor from a bin's model value to its expected count.
double expected_count_scale(const Problem &p, float ytot, float atot) {
  switch (p.method) {
    case MIXFIT_METHOD_ML:
      return double{ytot} * double{p.dx};
    case MIXFIT_METHOD_ML_SCALED:
      return double{ytot} * double{p.dx} / double{atot};
    default:
      return 1.0;
  }
}

// ln of the Poisson probability of count y for expectation e; an empty bin
// under a zero expectation is certain. Negative values have no probability.
double poisson_log_probability(double y, double e) {
  if (e < 0.0 || y < 0.0) return not_a_number;
  const double log_power = y > 0.0 ? y * std::log(e) : 0.0;
  return log_power - e - log_factorial(y);
}

}  // namespace

double log_factorial(double y) {
  if (!(y >= 0.0)) return not_a_number;
  if (std::isinf(y)) return y;
  // Shift the argument up to 16, where the Stirling series below is exact to
  // about 1e-14, and divide the product of the steps out again.
  double x = y + 1.0;
  double steps = 1.0;
  while (x < 16.0) {
    steps *= x;
    x += 1.0;
  }
  const double half_log_two_pi = 0.91893853320467274178;
  const double r = 1.0 / (x * x);
  const double series = (1.0 / 12.0 - r * (1.0 / 360.0 - r * (1.0 / 1260.0 - r / 1680.0))) / x;
  return (x - 0.5) * std::log(x) - x + half_log_two_pi + series - std::log(steps);
}

GoodnessOfFit goodness_of_fit(const Workspace &ws, const Problem &p, float ytot, float atot) {
  const double scale = expected_count_scale(p, ytot, atot);
  GoodnessOfFit g{0.0, 0.0, p.nbins - p.npar()};
  for (int32_t j = 0; j < p.nbins; ++j) {
    const double y = double{ws.ybin[j]};
    const double e = scale * double{ws.mval[j]};
    g.loglik += poisson_log_probability(y, e);
    // A NaN expectation passes this test and makes chi2 NaN.
    if (e <= 0.0) continue;
    g.chi2 += (y - e) * (y - e) / e;
  }
  return g;
}

}  // namespace mixfit_core
