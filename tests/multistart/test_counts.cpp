// The methods by name, the method in force, and a fit's areas as counts.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

constexpr double pi = 3.14159265358979323846;
constexpr float dx = 0.5f;  // areas in count-times-width units are half the counts

// Counts of parts (count, mean, sigma) in bins of width dx from 2.25.
Histogram bins(std::initializer_list<std::array<double, 3>> parts, int32_t nbins) {
  Histogram h;
  h.x0 = 2.25f;
  h.dx = dx;
  for (int32_t j = 0; j < nbins; ++j) {
    const double x = 2.25 + static_cast<double>(dx) * j;
    double y = 0.0;
    for (const auto &p : parts) {
      const double z = (x - p[1]) / p[2];
      y += p[0] * static_cast<double>(dx) * std::exp(-0.5 * z * z) / (p[2] * std::sqrt(2.0 * pi));
    }
    h.counts.push_back(std::round(y));
  }
  return h;
}

const Histogram two_peaks = bins({{600.0, 7.0, 1.0}, {300.0, 12.0, 1.5}}, 36);
const Histogram one_peak = bins({{600.0, 7.0, 1.0}}, 20);

double total(const Histogram &h) {
  double sum = 0.0;
  for (double c : h.counts) sum += c;
  return sum;
}

struct MethodCase {
  Method asked;
  int32_t n;
  Method in_force;
  double per_count;  // in bins of width dx
};

// One component raises chi-square, least squares and the fraction
// likelihood by one; the scaled likelihood stays.
const MethodCase method_cases[] = {
    {Method::chi_square, 2, Method::chi_square, dx},
    {Method::least_squares, 2, Method::least_squares, dx},
    {Method::fraction_likelihood, 2, Method::fraction_likelihood, 1.0},
    {Method::scaled_likelihood, 2, Method::scaled_likelihood, 1.0},
    {Method::chi_square, 1, Method::least_squares, dx},
    {Method::least_squares, 1, Method::fraction_likelihood, 1.0},
    {Method::fraction_likelihood, 1, Method::scaled_likelihood, 1.0},
    {Method::scaled_likelihood, 1, Method::scaled_likelihood, 1.0},
};

std::string name_of(const MethodCase &c) {
  return std::string(method_name(c.asked)) + " with " + std::to_string(c.n) + " components";
}

Result fit_case(const MethodCase &c) {
  const Options options{c.asked, 200};
  return c.n == 1 ? fit(one_peak, {8.0f}, options) : fit(two_peaks, {6.75f, 12.25f}, options);
}

TEST(MethodInForce, IsTheMethodTheLibraryReportsWithItsAreaUnits) {
  for (const MethodCase &c : method_cases) {
    SCOPED_TRACE(name_of(c));
    EXPECT_EQ(method_in_force(c.asked, c.n), c.in_force);
    EXPECT_EQ(fit_case(c).report.method, static_cast<int32_t>(c.in_force));
    EXPECT_EQ(area_per_count(c.in_force, dx), c.per_count);
  }
}

// A wrong factor dx would miss the histogram's total by half or double it.
TEST(CountedComponents, TheCountsOfAFitAddUpToTheHistogram) {
  for (const MethodCase &c : method_cases) {
    SCOPED_TRACE(name_of(c));
    const Result r = fit_case(c);
    ASSERT_TRUE(r.ok()) << r.message();
    const std::vector<CountedComponent> counted = counted_components(r.components, c.in_force, dx);
    ASSERT_EQ(counted.size(), r.components.size());
    double counts = 0.0, fractions = 0.0;
    for (const CountedComponent &k : counted) {
      counts += k.count;
      fractions += k.fraction;
    }
    // Chi-square fits run low by a few per cent.
    EXPECT_NEAR(counts / total(c.n == 1 ? one_peak : two_peaks), 1.0, 0.03);
    EXPECT_NEAR(fractions, 1.0, 1e-12);
  }
}

// Two components with areas 1 and 3, the second's error undetermined.
const std::vector<Component> fixture = {
    {1.5f, 4.0f, 1.0f, 0.1, 0.2, 0.5},
    {2.5f, 9.0f, 3.0f, 0.3, 0.4, std::numeric_limits<double>::quiet_NaN()},
};

TEST(CountedComponents, DivideAreasAndTheirErrorsByTheAreaPerCount) {
  const struct {
    Method in_force;
    double dx;
    double counts[2];
    double first_error;
  } cases[] = {
      {Method::chi_square, 0.25, {4.0, 12.0}, 2.0},
      {Method::least_squares, 4.0, {0.25, 0.75}, 0.125},
      {Method::fraction_likelihood, 0.25, {1.0, 3.0}, 0.5},
      {Method::scaled_likelihood, 4.0, {1.0, 3.0}, 0.5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(method_name(c.in_force));
    const std::vector<CountedComponent> counted = counted_components(fixture, c.in_force, c.dx);
    ASSERT_EQ(counted.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      const CountedComponent &got = counted[k];
      EXPECT_EQ(got.sigma, fixture[k].sigma);
      EXPECT_EQ(got.mean, fixture[k].mean);
      EXPECT_EQ(got.area, fixture[k].area);
      EXPECT_EQ(got.mean_error, fixture[k].mean_error);
      EXPECT_EQ(got.count, c.counts[k]);
    }
    EXPECT_EQ(counted[0].count_error, c.first_error);
    EXPECT_TRUE(std::isnan(counted[1].count_error));
    // Fractions of the counts: the same whatever the units.
    EXPECT_EQ(counted[0].fraction, 0.25);
    EXPECT_EQ(counted[1].fraction, 0.75);
  }
  EXPECT_TRUE(counted_components({}, Method::chi_square, 1.0).empty());
}

// The expected counts of the bins add up to the component's count, and the
// bin at the mean holds count dx times the density's peak.
TEST(ExpectedCount, IsTheComponentsCountSpreadOverTheBins) {
  CountedComponent c{};
  c.sigma = 2.0f;
  c.mean = 10.0f;
  c.count = 100.0;
  const double width = 0.5;
  double sum = 0.0;
  for (double x = -10.25; x < 30.0; x += width) sum += expected_count(c, width, x);
  EXPECT_NEAR(sum, 100.0, 1e-9);
  EXPECT_DOUBLE_EQ(expected_count(c, width, 10.0), 100.0 * width / (2.0 * std::sqrt(2.0 * pi)));
}

TEST(MethodNames, NameAndCodeReadBackAsTheMethod) {
  const struct {
    Method method;
    const char *name;
    const char *code;
  } cases[] = {
      {Method::chi_square, "chi2", "1"},
      {Method::least_squares, "lsq", "2"},
      {Method::fraction_likelihood, "ml", "3"},
      {Method::scaled_likelihood, "ml-scaled", "4"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(method_name(c.method), c.name);
    EXPECT_STRNE(method_title(c.method), "unknown");
    EXPECT_EQ(parse_method(c.name), c.method);
    EXPECT_EQ(parse_method(c.code), c.method);
  }
  for (const char *text : {"", "0", "5", "ML", " chi2", "chi-square", "ml-"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_method(text).has_value());
  }
  EXPECT_STREQ(method_name(static_cast<Method>(5)), "unknown");
  EXPECT_STREQ(method_title(static_cast<Method>(-1)), "unknown");
}

// A held parameter by name: the kind, the component (from 1 in the name,
// none for every component; up to the descriptor's 32 components, which a
// classic fit then refuses beyond its 10) or the background term; anything
// else throws.
TEST(HeldNames, NameTheParameterAndItsComponent) {
  const struct {
    const char *name;
    Parameter parameter;
    int32_t component;
  } cases[] = {
      {"sigma", Parameter::sigma, Held::every}, {"mean2", Parameter::mean, 1},
      {"area10", Parameter::area, 9},           {"sigma1", Parameter::sigma, 0},
      {"mean11", Parameter::mean, 10},          {"area32", Parameter::area, 31},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    hold(m, c.name, 0.75);
    ASSERT_EQ(m.held.size(), 1u);
    EXPECT_EQ(m.held[0].parameter, c.parameter);
    EXPECT_EQ(m.held[0].component, c.component);
    EXPECT_EQ(m.held[0].value, 0.75);
  }
  Model m;
  hold(m, "b1", -0.5);
  EXPECT_EQ(m.held_background[1], -0.5);
  EXPECT_FALSE(m.held_background[0].has_value());
  EXPECT_TRUE(m.held.empty());
  for (const char *bad : {"", "sigma0", "mean33", "sigma100", "area01", "Sigma", "b2", "width", "mean 1", "sigma-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(hold(m, bad, 1.0), std::invalid_argument);
  }
  EXPECT_THROW(hold(m, "sigma", std::nan("")), std::invalid_argument);
}

// Every component's held value fills each component's word, for however
// many components the fit has.
TEST(HeldNames, EveryComponentIsHeldWhateverTheirNumber) {
  Model m = Model::precise();
  hold(m, "sigma", 2.0);
  for (const int32_t n : {1, 3}) {
    SCOPED_TRACE(n);
    const mixfit_model out = model_of(m, n, MIXFIT_START_MEANS);
    double dat[MIXFIT_DAT_Y] = {};
    write_held(m, n, dat);
    for (int32_t i = 0; i < 3 * n; ++i) EXPECT_EQ(out.fixed[i], i < n ? 1 : 0) << i;
    for (int32_t k = 0; k < n; ++k) EXPECT_EQ(dat[MIXFIT_DAT_PAR + k], 2.0);
  }
}

}  // namespace
}  // namespace mixfit_cpp
