// Chi-square and Poisson log-likelihood of the counts under the returned
// parameters, whatever measure the fit minimised.
//
// The expected count of bin j is its model value scaled by the measure's
// rule (measures.hpp): the model itself where the areas are counts, or
// densities on the counts' scale; ytot * dx * m_j where the fit holds
// fractions of a density, divided by the area total under the scaled
// likelihood; ytot * m_j / M under the multinomial, whose m_j are the bins'
// probabilities.
//
// The degrees of freedom are the bins less the parameters the fit
// determines, and one more where the expected counts are tied to the
// observed total: nbins - 3 ncomp under every measure of the classic rules.
// Known counts beyond the bins make the two regions outside two more bins,
// in the sums and in the degrees of freedom.
#include "goodness_of_fit.hpp"

#include <cmath>
#include <limits>

#include "dmath.hpp"

namespace mixfit_core {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// ln of the Poisson probability of count y for expectation e; an empty bin
// under a zero expectation is certain. Negative values have no probability.
double poisson_log_probability(double y, double e) {
  if (e < 0.0 || y < 0.0) return not_a_number;
  const double log_power = y > 0.0 ? y * log_one(e) : 0.0;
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
  return (x - 0.5) * log_one(x) - x + half_log_two_pi + series - log_one(steps);
}

int32_t determined_parameters(const Problem &p) {
  return p.map.nfree - (rules_of(p.measure).free_scale == FreeScale::area_total ? 1 : 0);
}

template <class T>
GoodnessOfFit goodness_of_fit(const Workspace<T> &ws, const Problem &p, const FitState<T> &st) {
  const double scale = expected_count_scale(p.measure, p.dx, static_cast<double>(st.ytot),
                                            static_cast<double>(st.atot), static_cast<double>(st.mass));
  const int32_t tied = rules_of(p.measure).total_tied ? 1 : 0;
  GoodnessOfFit g{0.0, 0.0, p.regions() - determined_parameters(p) - tied};
  for (int32_t j = 0; j < p.regions(); ++j) {
    const double y = static_cast<double>(ws.ybin[j]);
    const double e = scale * static_cast<double>(ws.mval[j]);
    g.loglik += poisson_log_probability(y, e);
    // A NaN expectation passes this test and makes chi2 NaN.
    if (e <= 0.0) continue;
    g.chi2 += (y - e) * (y - e) / e;
  }
  return g;
}

template GoodnessOfFit goodness_of_fit(const Workspace<float> &, const Problem &, const FitState<float> &);
template GoodnessOfFit goodness_of_fit(const Workspace<double> &, const Problem &, const FitState<double> &);

}  // namespace mixfit_core
