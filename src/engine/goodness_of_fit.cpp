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
//
// Weighted counts take their own variance v in chi2's denominators (an
// empty bin e / w), and loglik is that of the scaled Poisson counts the
// likelihoods fit: the effective count w y under the expectation w e, with
// w = y / v the bin's weight.
#include "goodness_of_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dmath.hpp"

namespace mixfit_core {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The logarithms of the bins go through the vector log this many at a time.
constexpr int32_t chunk = 64;

// The Stirling series below is exact to about 1e-14 from 16 on: y + 1 is
// shifted up to there, and the product of the steps divided out again.
struct StirlingShift {
  double x = 0.0;      // y + 1 shifted to at least 16
  double steps = 1.0;  // the product of the shifts
};

// A NaN or infinite y, whose factorial needs no series, is not shifted.
StirlingShift shifted(double y) {
  if (!(y >= 0.0) || std::isinf(y)) return {};
  StirlingShift s{y + 1.0, 1.0};
  while (s.x < 16.0) {
    s.steps *= s.x;
    s.x += 1.0;
  }
  return s;
}

// ln y! from the shift of y and the logarithms of its two parts.
double log_factorial_of(double y, const StirlingShift &s, double ln_x, double ln_steps) {
  if (!(y >= 0.0)) return not_a_number;
  if (std::isinf(y)) return y;
  const double half_log_two_pi = 0.91893853320467274178;
  const double r = 1.0 / (s.x * s.x);
  const double series = (1.0 / 12.0 - r * (1.0 / 360.0 - r * (1.0 / 1260.0 - r / 1680.0))) / s.x;
  return (s.x - 0.5) * ln_x - s.x + half_log_two_pi + series - ln_steps;
}

// ln of the Poisson probability of count y for expectation e, given ln e and
// ln y!; an empty bin under a zero expectation is certain. Negative values
// have no probability.
double poisson_log_probability(double y, double e, double ln_e, double ln_y_factorial) {
  if (e < 0.0 || y < 0.0) return not_a_number;
  const double log_power = y > 0.0 ? y * ln_e : 0.0;
  return log_power - e - ln_y_factorial;
}

}  // namespace

double log_factorial(double y) {
  const StirlingShift s = shifted(y);
  return log_factorial_of(y, s, log_one(s.x), log_one(s.steps));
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
  for (int32_t first = 0; first < p.regions(); first += chunk) {
    const int32_t n = std::min(chunk, p.regions() - first);
    // The counts and expectations, and the scaled Poisson's (the same
    // numbers without weights).
    double y[chunk], e[chunk], variance[chunk], yw[chunk], ew[chunk];
    double x[chunk], steps[chunk], ln_e[chunk], ln_x[chunk], ln_steps[chunk];
    for (int32_t i = 0; i < n; ++i) {
      y[i] = static_cast<double>(ws.ybin[first + i]);
      e[i] = scale * static_cast<double>(ws.mval[first + i]);
      variance[i] = e[i];
      yw[i] = y[i];
      ew[i] = e[i];
      if (p.weighted()) {
        const double w = static_cast<double>(ws.wbin[first + i]);
        variance[i] = bin_variance(y[i], w, e[i]);
        yw[i] = w * y[i];
        ew[i] = w * e[i];
      }
      const StirlingShift shift = shifted(yw[i]);
      x[i] = shift.x;
      steps[i] = shift.steps;
    }
    log_array(ew, ln_e, n);
    log_array(x, ln_x, n);
    log_array(steps, ln_steps, n);
    // Ascending bins, as before: the sums' order gives their bits.
    for (int32_t i = 0; i < n; ++i) {
      const double ln_y_factorial = log_factorial_of(yw[i], {x[i], steps[i]}, ln_x[i], ln_steps[i]);
      g.loglik += poisson_log_probability(yw[i], ew[i], ln_e[i], ln_y_factorial);
      // A NaN expectation passes this test and makes chi2 NaN.
      if (variance[i] <= 0.0) continue;
      g.chi2 += (y[i] - e[i]) * (y[i] - e[i]) / variance[i];
    }
  }
  return g;
}

template GoodnessOfFit goodness_of_fit(const Workspace<float> &, const Problem &, const FitState<float> &);
template GoodnessOfFit goodness_of_fit(const Workspace<double> &, const Problem &, const FitState<double> &);

}  // namespace mixfit_core
