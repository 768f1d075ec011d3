// Quantities derived from a fit's components, and their errors by the delta
// method: against the formulas, against finite differences of the
// quantities times the covariance, and against the spread over replicates.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.14159265358979323846;

// Every value derived_quantities gives, in one list: per component FWHM,
// height, resolution, fraction; per pair separation, area ratio.
std::vector<Estimate> flatten(const DerivedQuantities &d) {
  std::vector<Estimate> out;
  for (const ComponentQuantities &c : d.components) out.insert(out.end(), {c.fwhm, c.height, c.resolution, c.fraction});
  for (const PairQuantities &p : d.pairs) out.insert(out.end(), {p.separation, p.area_ratio});
  return out;
}

// A symmetric positive definite npar x npar covariance with correlations,
// the same for a given seed: L L' for a lower triangle of small entries.
std::vector<double> covariance(int32_t npar, uint32_t seed) {
  std::vector<double> l(static_cast<std::size_t>(npar * npar), 0.0);
  uint32_t state = seed;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 16777216.0 - 0.5;
  };
  for (int32_t i = 0; i < npar; ++i)
    for (int32_t k = 0; k <= i; ++k) l[i * npar + k] = (i == k ? 0.2 : 0.05) * (i == k ? 1.0 + next() : next());
  std::vector<double> c(l.size(), 0.0);
  for (int32_t i = 0; i < npar; ++i)
    for (int32_t j = 0; j < npar; ++j)
      for (int32_t k = 0; k < npar; ++k) c[i * npar + j] += l[i * npar + k] * l[j * npar + k];
  return c;
}

const std::vector<Component> three = {{1.0, 5.0, 400.0, nan, nan, nan},
                                      {1.5, 9.0, 250.0, nan, nan, nan},
                                      {0.8, 14.0, 120.0, nan, nan, nan}};

// The values against the formulas, written out here.
TEST(DerivedQuantities, ValuesByTheirFormulas) {
  const double per_count = 0.5;
  const DerivedQuantities d =
      derived_quantities(three, per_count, covariance(9, 1), 9, ParameterRows::of_report(3));
  ASSERT_EQ(d.components.size(), 3u);
  ASSERT_EQ(d.pairs.size(), 3u);
  const double total = 400.0 + 250.0 + 120.0;
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Component &c = three[k];
    EXPECT_DOUBLE_EQ(d.components[k].fwhm.value, 2.3548200450309493 * c.sigma);
    EXPECT_DOUBLE_EQ(d.components[k].height.value, c.area / per_count / (c.sigma * std::sqrt(2.0 * pi)));
    EXPECT_DOUBLE_EQ(d.components[k].resolution.value, 2.3548200450309493 * c.sigma / c.mean);
    EXPECT_DOUBLE_EQ(d.components[k].fraction.value, c.area / total);
  }
  const int32_t first[] = {0, 0, 1}, second[] = {1, 2, 2};
  for (std::size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(d.pairs[p].first, first[p]);
    EXPECT_EQ(d.pairs[p].second, second[p]);
    EXPECT_DOUBLE_EQ(d.pairs[p].separation.value, three[second[p]].mean - three[first[p]].mean);
    EXPECT_DOUBLE_EQ(d.pairs[p].area_ratio.value, three[second[p]].area / three[first[p]].area);
    EXPECT_DOUBLE_EQ(d.pairs[p].significance, d.pairs[p].separation.value / d.pairs[p].separation.error);
  }
}

// A fit's own quantities: heights in counts per unit of x whatever units
// the method returns its areas in, and errors from the report's covariance
// (the FWHM's is c times the sigma's standard error).
TEST(DerivedQuantities, OfAFitInTheUnitsOfItsMethod) {
  Histogram h;
  h.x0 = 0.25;
  h.dx = 0.5;
  for (int j = 0; j < 40; ++j) {
    const double x = 0.25 + 0.5 * j;
    h.counts.push_back(std::round(0.5 * (900.0 * std::exp(-0.5 * (x - 6.0) * (x - 6.0)) +
                                         500.0 * std::exp(-0.5 * (x - 13.0) * (x - 13.0) / 2.25) / 1.5) /
                                  std::sqrt(2.0 * pi)));
  }
  for (Method method : {Method::chi_square, Method::scaled_likelihood}) {
    SCOPED_TRACE(method_name(method));
    Options options;
    options.method = method;
    const Result r = fit(h, {6.0, 13.0}, options);
    ASSERT_TRUE(r.ok());
    const std::vector<CountedComponent> counted =
        counted_components(r.components, static_cast<Method>(r.report.method), h.dx);
    const DerivedQuantities d = derived_quantities(r, h.dx);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_DOUBLE_EQ(d.components[k].height.value, counted[k].count / (counted[k].sigma * std::sqrt(2.0 * pi)));
      EXPECT_NEAR(d.components[k].fwhm.error / (2.3548200450309493 * r.components[k].sigma_error), 1.0, 1e-12);
    }
    EXPECT_NEAR(d.pairs[0].separation.value, 7.0, 0.1);
  }
}

// The delta method's errors against a reference made here: each quantity's
// gradient by central differences of the values derived_quantities gives
// for moved parameters, times the covariance. The rows of the covariance
// are those of the report, or of a larger matrix in another order, as a
// covariance with a background or in a layout of its own has them.
TEST(DerivedQuantities, ErrorsAgainstFiniteDifferences) {
  struct Case {
    const char *name;
    int32_t npar;
    ParameterRows rows;
    std::vector<std::pair<int32_t, int32_t>> pairs;
  };
  const Case cases[] = {
      {"the report's rows, every pair", 9, ParameterRows::of_report(3), {}},
      {"rows of a larger covariance, in another order", 12, {{11, 1, 4}, {0, 7, 2}, {9, 3, 10}}, {}},
      {"pairs asked for, either order", 9, ParameterRows::of_report(3), {{2, 0}, {1, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> cov = covariance(c.npar, 3);
    const auto values = [&](const std::vector<Component> &components) {
      return flatten(derived_quantities(components, 1.0, cov, c.npar, c.rows, c.pairs));
    };
    const std::vector<Estimate> at = values(three);
    // Gradient of every quantity along every row of the covariance.
    std::vector<std::vector<double>> gradient(at.size(), std::vector<double>(c.npar, 0.0));
    for (std::size_t k = 0; k < 3; ++k) {
      for (int32_t role = 0; role < 3; ++role) {
        const int32_t row = (role == 0 ? c.rows.sigma : role == 1 ? c.rows.mean : c.rows.area)[k];
        std::vector<Component> up = three, down = three;
        double &u = role == 0 ? up[k].sigma : role == 1 ? up[k].mean : up[k].area;
        double &w = role == 0 ? down[k].sigma : role == 1 ? down[k].mean : down[k].area;
        const double h = 1e-5 * u;
        u += h;
        w -= h;
        const std::vector<Estimate> a = values(up), b = values(down);
        for (std::size_t q = 0; q < at.size(); ++q) gradient[q][row] = (a[q].value - b[q].value) / (2.0 * h);
      }
    }
    for (std::size_t q = 0; q < at.size(); ++q) {
      double variance = 0.0;
      for (int32_t i = 0; i < c.npar; ++i)
        for (int32_t l = 0; l < c.npar; ++l) variance += gradient[q][i] * gradient[q][l] * cov[i * c.npar + l];
      // Central differences are exact to about h^2 of the curvature.
      EXPECT_NEAR(at[q].error / std::sqrt(variance), 1.0, 1e-7) << "quantity " << q;
    }
  }
}

// A parameter without a row (held) is exactly known; a NaN entry the
// quantity meets leaves it undetermined, one it does not meet changes
// nothing.
TEST(DerivedQuantities, HeldAndUndeterminedParameters) {
  std::vector<double> cov = covariance(9, 5);
  ParameterRows rows = ParameterRows::of_report(3);
  rows.mean[0] = -1;
  const DerivedQuantities held = derived_quantities(three, 1.0, cov, 9, rows);
  EXPECT_DOUBLE_EQ(held.pairs[0].separation.error, std::sqrt(cov[4 * 9 + 4])) << "mean 2 alone moves";
  EXPECT_DOUBLE_EQ(held.components[0].fwhm.error, 2.3548200450309493 * std::sqrt(cov[0]));

  cov[2 * 9 + 2] = nan;  // sigma 3
  const DerivedQuantities d = derived_quantities(three, 1.0, cov, 9, ParameterRows::of_report(3));
  EXPECT_TRUE(std::isnan(d.components[2].fwhm.error));
  EXPECT_FALSE(std::isnan(d.components[0].fwhm.error));
  EXPECT_FALSE(std::isnan(d.pairs[0].separation.error));
}

TEST(DerivedQuantities, RefusesPairsAndRowsThatDoNotFit) {
  const std::vector<double> cov = covariance(9, 1);
  const ParameterRows rows = ParameterRows::of_report(3);
  EXPECT_THROW(derived_quantities(three, 1.0, cov, 9, rows, {{0, 3}}), std::invalid_argument);
  EXPECT_THROW(derived_quantities(three, 1.0, cov, 9, rows, {{1, 1}}), std::invalid_argument);
  EXPECT_THROW(derived_quantities(three, 1.0, cov, 9, ParameterRows::of_report(2)), std::invalid_argument);
  EXPECT_THROW(derived_quantities(three, 1.0, cov, 8, rows), std::invalid_argument);
}

// Over 300 histograms drawn from a known mixture, the spread of each derived
// quantity against the delta method's error at the fit of the expected
// counts themselves. The spread of 300 values is known to about 4 % (one
// standard error), and the delta method is first order: 15 % leaves room
// for both, and a gradient wrong by a factor or a term shows well beyond it.
TEST(DerivedQuantities, ErrorsMatchTheSpreadOverReplicates) {
  Histogram truth;
  truth.x0 = 0.5;
  truth.dx = 1.0;
  truth.counts.assign(40, 0.0);
  Result r;
  r.status = Status::ok;
  r.report.method = MIXFIT_METHOD_ML_SCALED;
  r.components = {{2.0, 14.0, 1200.0, nan, nan, nan}, {3.0, 23.0, 800.0, nan, nan, nan}};
  const Model model = Model::precise();
  const Histogram expected = expected_histogram(truth, r, model);
  const Result at_truth = fit(expected, {14.0, 23.0}, Options(), model);
  ASSERT_TRUE(at_truth.ok());
  const std::vector<Estimate> predicted = flatten(derived_quantities(at_truth, 1.0, model));

  const int replicates = 300;
  std::vector<double> sum(predicted.size(), 0.0), squares(predicted.size(), 0.0);
  for (int i = 0; i < replicates; ++i) {
    const Result f = fit(draw_histogram(expected, 1000 + i), {14.0, 23.0}, Options(), model);
    ASSERT_TRUE(f.ok()) << i;
    const std::vector<Estimate> v = flatten(derived_quantities(f, 1.0, model));
    for (std::size_t q = 0; q < v.size(); ++q) {
      sum[q] += v[q].value;
      squares[q] += v[q].value * v[q].value;
    }
  }
  for (std::size_t q = 0; q < predicted.size(); ++q) {
    const double mean = sum[q] / replicates;
    const double spread = std::sqrt((squares[q] - replicates * mean * mean) / (replicates - 1));
    EXPECT_NEAR(predicted[q].error / spread, 1.0, 0.15) << "quantity " << q;
  }
}

}  // namespace
}  // namespace mixfit_cpp
