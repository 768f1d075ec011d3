// Goodness of fit: the fit's expected counts, the deviance and chi-square of
// the counts under them, their chi-square p-values, the Poisson draws and
// the parametric bootstrap.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.14159265358979323846;

// A fit written out by hand, as fit() would return it: one component
// (sigma, mean, count) under the extended Poisson likelihood.
Result fit_by_hand(double sigma, double mean, double count) {
  Result r;
  r.status = Status::ok;
  r.components = {{sigma, mean, count, nan, nan, nan}};
  r.report.method = MIXFIT_METHOD_ML_SCALED;
  r.report.dof = 2;
  return r;
}

// The normal probability below x, written out here apart from the library's.
double normal_below(double x, double mean, double sigma) {
  return 0.5 * std::erfc((mean - x) / (sigma * std::sqrt(2.0)));
}

// Two peaks' expected counts in 40 bins of width 1 from 0.5, total count
// scale; drawn into a histogram with the given seed.
Histogram two_peaks(double scale, uint64_t seed) {
  Histogram truth;
  truth.x0 = 0.5;
  truth.dx = 1.0;
  truth.counts.assign(40, 0.0);
  Result r = fit_by_hand(2.0, 12.0, 0.6 * scale);
  r.components.push_back({3.0, 26.0, 0.4 * scale, nan, nan, nan});
  return draw_histogram(expected_histogram(truth, r, Model::precise()), seed);
}

// The deviance and chi-square of a poor fit, written out term by term: an
// empty bin adds its expectation alone, a region with counts and no
// expectation makes the deviance infinite, and the regions outside count
// only where the expected counts have them.
TEST(GoodnessStatistics, DevianceAndChiSquareTermByTerm) {
  struct Case {
    const char *name;
    std::vector<double> y, m;
    std::optional<double> y_under, m_under;
    double deviance, chi2;
  };
  const double d3 = 2.0 * (0.5 + (2.0 - 3.0 + 3.0 * std::log(1.5)) + 0.0);
  const double c3 = 0.25 / 0.5 + 1.0 / 2.0 + 0.0;
  const Case cases[] = {
      {"an empty bin and a bin above its expectation", {0, 3, 5}, {0.5, 2, 5}, {}, {}, d3, c3},
      {"an underflow the expected counts have", {0, 3, 5}, {0.5, 2, 5}, 4.0, 1.0,
       d3 + 2.0 * (1.0 - 4.0 + 4.0 * std::log(4.0)), c3 + 9.0},
      {"an underflow the expected counts do not have", {0, 3, 5}, {0.5, 2, 5}, 4.0, {}, d3, c3},
      {"counts where nothing is expected", {0, 3, 5}, {0.5, 0, 5}, {}, {}, inf, 0.25 / 0.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Histogram observed, expected;
    observed.counts = c.y;
    observed.underflow = c.y_under;
    expected.counts = c.m;
    expected.underflow = c.m_under;
    if (c.m_under) expected.overflow = 0.0;
    EXPECT_DOUBLE_EQ(poisson_deviance(observed, expected), c.deviance);
    EXPECT_DOUBLE_EQ(pearson_chi_square(observed, expected), c.chi2);
  }
  Histogram shorter;
  shorter.counts = {1, 2};
  Histogram three;
  three.counts = {1, 2, 3};
  EXPECT_THROW(poisson_deviance(shorter, three), std::invalid_argument);
}

// The expected counts of a fit written out by hand, against the normal
// probabilities and density written out here: bins integrated or at their
// centres, the tails beyond the edges where the histogram knows them, a
// background on top.
TEST(GoodnessStatistics, ExpectedCountsOfAFitByHand) {
  Histogram h;
  h.x0 = 0.5;
  h.dx = 1.0;
  h.counts = {1, 4, 9, 4, 1};
  Model integrated = Model::precise();
  Result r = fit_by_hand(1.0, 2.3, 20.0);
  const Histogram e = expected_histogram(h, r, integrated);
  ASSERT_EQ(e.counts.size(), 5u);
  for (int j = 0; j < 5; ++j)
    EXPECT_NEAR(e.counts[j], 20.0 * (normal_below(j + 1.0, 2.3, 1.0) - normal_below(j, 2.3, 1.0)), 1e-12) << j;
  EXPECT_FALSE(e.outside_known());

  Histogram known = h;
  known.underflow = 2.0;
  const Histogram tails = expected_histogram(known, r, integrated);
  ASSERT_TRUE(tails.underflow && tails.overflow);
  EXPECT_NEAR(*tails.underflow, 20.0 * normal_below(0.0, 2.3, 1.0), 1e-12);
  EXPECT_NEAR(*tails.overflow, 20.0 * (1.0 - normal_below(5.0, 2.3, 1.0)), 1e-12);
  EXPECT_FALSE(expected_histogram(known, r, Model::classic()).outside_known()) << "the centre model reads no tails";

  Model centre = Model::classic();
  const Histogram at_centres = expected_histogram(h, r, centre);
  for (int j = 0; j < 5; ++j) {
    const double z = (0.5 + j - 2.3) / 1.0;
    EXPECT_NEAR(at_centres.counts[j], 20.0 * std::exp(-0.5 * z * z) / std::sqrt(2.0 * pi), 1e-12) << j;
  }

  r.background = {3.0, 0.5, nan, nan};
  integrated.background = Background::linear;
  const Histogram over_line = expected_histogram(h, r, integrated);
  for (int j = 0; j < 5; ++j) EXPECT_NEAR(over_line.counts[j] - e.counts[j], 3.0 + 0.5 * (j - 2.0), 1e-12) << j;
}

// The upper tail of the chi-square distribution at its tabulated quantiles,
// and where it has a closed form (2 degrees of freedom: e^(-x/2)).
TEST(GoodnessStatistics, ChiSquarePValuesAtKnownPoints) {
  struct Case {
    double statistic;
    int32_t dof;
    double p;
  };
  const Case cases[] = {
      {3.841458820694124, 1, 0.05}, {18.307038053275146, 10, 0.05}, {4.351460191095526, 5, 0.5},
      {124.34211340400407, 100, 0.05}, {6.634896601021214, 1, 0.01}, {2.0, 2, std::exp(-1.0)},
      {40.0, 2, std::exp(-20.0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.statistic) + " on " + std::to_string(c.dof));
    EXPECT_NEAR(chi_square_p_value(c.statistic, c.dof) / c.p, 1.0, 1e-12);
  }
  EXPECT_EQ(chi_square_p_value(0.0, 3), 1.0);
  EXPECT_EQ(chi_square_p_value(inf, 3), 0.0);
  EXPECT_TRUE(std::isnan(chi_square_p_value(nan, 3)));
  EXPECT_TRUE(std::isnan(chi_square_p_value(3.0, 0)));
}

// The statistic of a fit by each measure against what the fit itself
// reports: the deviance is twice the saturated log-likelihood less the
// report's, whose expected counts the engine takes from its own model of
// the bins; chi-square's is the report's chi2. A wrong scale of the areas
// under a measure, a tail or background left out, shows here.
TEST(GoodnessStatistics, TheStatisticAgreesWithTheFitsOwnReport) {
  struct Case {
    const char *name;
    Model model;
    Method method;
    bool outside;
    bool over_a_line;  // counts 6 + 0.2 (x - 20) added to every bin
    double tolerance;  // absolute: the classic model's values are floats, its density factor 0.398942
  };
  Model background = Model::precise();
  background.background = Background::linear;
  const Case cases[] = {
      {"classic, free areas", Model::classic(), Method::scaled_likelihood, false, false, 1e-4},
      {"classic, fractions", Model::classic(), Method::fraction_likelihood, false, false, 1e-4},
      {"classic, chi-square", Model::classic(), Method::chi_square, false, false, 1e-4},
      {"integrated, extended Poisson", Model::precise(), Method::scaled_likelihood, false, false, 1e-9},
      {"integrated, multinomial", Model::precise(), Method::fraction_likelihood, false, false, 1e-9},
      {"integrated, regions outside known", Model::precise(), Method::scaled_likelihood, true, false, 1e-9},
      {"integrated, multinomial, regions outside known", Model::precise(), Method::fraction_likelihood, true, false,
       1e-9},
      {"integrated, a background", background, Method::scaled_likelihood, false, true, 1e-9},
      {"integrated, chi-square", Model::precise(), Method::chi_square, false, false, 1e-9},
  };
  Histogram h = two_peaks(2000.0, 7);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Histogram fitted = h;
    if (c.over_a_line)
      for (std::size_t j = 0; j < fitted.counts.size(); ++j)
        fitted.counts[j] += std::round(6.0 + 0.2 * (static_cast<double>(j) + 0.5 - 20.0));
    // Only the middle bins, the regions beyond them known.
    if (c.outside) {
      fitted.counts.assign(h.counts.begin() + 4, h.counts.end() - 4);
      fitted.x0 = h.x0 + 4.0;
      fitted.underflow = h.counts[0] + h.counts[1] + h.counts[2] + h.counts[3];
      fitted.overflow = 0.0;
    }
    Options options;
    options.method = c.method;
    const Result r = fit(fitted, {12.0, 26.0}, options, c.model);
    ASSERT_TRUE(r.ok()) << r.message();
    if (c.over_a_line) {
      ASSERT_GT(r.background.b0 * r.background.b1, 0.0) << "the line is fitted";
    }
    const GoodnessOfFit g = gof(fitted, r, c.model, options);
    EXPECT_EQ(g.dof, r.report.dof);
    double reference = r.report.chi2;
    if (c.method != Method::chi_square) {
      EXPECT_STREQ(g.statistic_name, "deviance");
      std::vector<double> y = fitted.counts;
      if (c.outside) y.insert(y.end(), {*fitted.underflow, *fitted.overflow});
      double saturated = 0.0;
      for (double v : y) saturated += (v > 0.0 ? v * std::log(v) : 0.0) - v - std::lgamma(v + 1.0);
      reference = 2.0 * (saturated - r.report.loglik);
    } else {
      EXPECT_STREQ(g.statistic_name, "chi2");
    }
    EXPECT_NEAR(g.statistic, reference, c.tolerance);
    EXPECT_DOUBLE_EQ(g.p_value, chi_square_p_value(g.statistic, g.dof));
    EXPECT_TRUE(std::isnan(g.bootstrap_p_value)) << "no bootstrap asked for";
  }
}

// Least squares has no statistic: its sum of squares has no known
// distribution. Nor has a refused call.
TEST(GoodnessStatistics, NoStatisticWithoutADistributionOrAFit) {
  const Histogram h = two_peaks(2000.0, 8);
  Options lsq;
  lsq.method = Method::least_squares;
  const Result r = fit(h, {12.0, 26.0}, lsq);
  ASSERT_TRUE(r.ok());
  const GoodnessOfFit g = gof(h, r, Model(), lsq, {20, 1, 1});
  EXPECT_STREQ(g.statistic_name, "none");
  EXPECT_TRUE(std::isnan(g.statistic) && std::isnan(g.p_value) && std::isnan(g.bootstrap_p_value));
  EXPECT_EQ(g.dof, r.report.dof);

  Histogram empty = h;
  empty.dx = -1.0;
  const Result refused = fit(empty, {12.0, 26.0});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(std::isnan(gof(empty, refused).statistic));
}

// The Poisson draws: the mean, the variance and the probability of 0 of
// many draws for means below, inside and beyond one part of the search;
// the same seed the same counts; the regions outside drawn where given.
TEST(PoissonDraws, MomentsAndSeeds) {
  for (double mean : {0.3, 4.0, 60.0, 1234.5}) {
    SCOPED_TRACE(mean);
    Histogram expected;
    expected.counts.assign(20000, mean);
    const Histogram drawn = draw_histogram(expected, 11);
    double sum = 0.0, squares = 0.0, zeros = 0.0;
    for (double y : drawn.counts) {
      ASSERT_EQ(y, std::floor(y));
      sum += y;
      squares += y * y;
      zeros += y == 0.0;
    }
    const double n = 20000.0, m = sum / n, var = squares / n - m * m;
    // Five standard errors of each estimate.
    EXPECT_NEAR(m, mean, 5.0 * std::sqrt(mean / n));
    EXPECT_NEAR(var / mean, 1.0, 5.0 * std::sqrt((2.0 + 1.0 / mean) / n));
    const double p0 = std::exp(-mean);
    EXPECT_NEAR(zeros / n, p0, 5.0 * std::sqrt(p0 * (1.0 - p0) / n) + 1e-12);
  }
  Histogram expected;
  expected.counts = {0.0, -1.0, 3.0, 50.0};
  expected.overflow = 7.0;
  const Histogram a = draw_histogram(expected, 5), b = draw_histogram(expected, 5), c = draw_histogram(expected, 6);
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.overflow, b.overflow);
  EXPECT_EQ(a.counts[0], 0.0);
  EXPECT_EQ(a.counts[1], 0.0) << "an expectation below 0 draws 0";
  EXPECT_TRUE(a.overflow.has_value() && !a.underflow.has_value());
  EXPECT_NE(a.counts, c.counts);
}

// The bootstrap: the same seed gives the same p-value on 1 and on 4
// threads; a model that misses a peak is rejected by every replicate; every
// replicate's refit runs on a fit that describes its histogram.
TEST(GoodnessBootstrap, DeterministicAndRejectsAWrongModel) {
  const Histogram h = two_peaks(1000.0, 21);
  const Model model = Model::precise();
  Options options;
  const Result r = fit(h, {12.0, 26.0}, options, model);
  ASSERT_TRUE(r.ok());
  const GoodnessOfFit one = gof(h, r, model, options, {40, 99, 1});
  const GoodnessOfFit four = gof(h, r, model, options, {40, 99, 4});
  EXPECT_EQ(one.replicates, 40);
  EXPECT_EQ(one.bootstrap_p_value, four.bootstrap_p_value);
  EXPECT_EQ(one.replicates, four.replicates);
  EXPECT_EQ(one.statistic, four.statistic);
  // Its possible values are (k + 1) / 41.
  const double k = one.bootstrap_p_value * 41.0 - 1.0;
  EXPECT_NEAR(k, std::round(k), 1e-9);

  const Result missing = fit(h, {12.0}, options, model);
  ASSERT_TRUE(missing.ok());
  const GoodnessOfFit wrong = gof(h, missing, model, options, {40, 99, 4});
  EXPECT_LT(wrong.p_value, 1e-6);
  EXPECT_EQ(wrong.replicates, 40);
  EXPECT_DOUBLE_EQ(wrong.bootstrap_p_value, 1.0 / 41.0);
}

}  // namespace
}  // namespace mixfit_cpp
