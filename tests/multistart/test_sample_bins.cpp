// Raw measurements into bins: the default bin count and the binning itself.
#include <gtest/gtest.h>

#include <cmath>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

std::vector<double> evenly(int32_t n, double lo, double hi) {
  std::vector<double> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(lo + (hi - lo) * i / (n - 1));
  return v;
}

TEST(SampleBins, TheDefaultCountIsTheLargerRuleWithinItsLimits) {
  // 400 even values on [0, 399]: Sturges 10, twice Freedman-Diaconis
  // 2 * 399 / (2 * 199.5 / 400^(1/3)) = 14.7, so 15.
  std::vector<double> wide_tail = evenly(400, 0.0, 10.0);
  wide_tail.push_back(1000.0);  // one far value: the IQR stays, the range grows
  std::vector<double> spike(1000, 5.0);
  spike.push_back(0.0);
  spike.push_back(10.0);
  const struct {
    const char *name;
    std::vector<double> values;
    int32_t components;
    std::size_t bins;
  } cases[] = {
      {"few values: at least 10", evenly(5, 0, 1), 1, 10},
      {"400 even values: twice Freedman-Diaconis 15 over Sturges 10", evenly(400, 0, 399), 1, 15},
      {"100000 even values: twice Freedman-Diaconis 93 over Sturges 18", evenly(100000, 0, 1), 1, 93},
      {"a far value: twice Freedman-Diaconis clamped to 100", wide_tail, 1, 100},
      {"30 even values: Sturges 6 and twice Freedman-Diaconis 7 raised to 10", evenly(30, 0, 1), 1, 10},
      {"interquartile range 0: Sturges alone", spike, 1, 11},
      {"6 components: at least 20", evenly(5, 0, 1), 6, 20},
      {"10 components: 32", evenly(5, 0, 1), 10, 32},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto [lo, hi] = std::minmax_element(c.values.begin(), c.values.end());
    EXPECT_EQ(default_bin_count(c.values, *lo, *hi, c.components), c.bins);
    BinOptions o;
    o.components = c.components;
    o.range = std::make_pair(*lo, *hi);  // the far value of one case would be left out otherwise
    EXPECT_EQ(bin_samples(c.values, o).counts.size(), c.bins);
  }
}

// Bins closed below and open above, the last closed at both ends; values
// outside the range are counted apart.
TEST(SampleBins, EveryValueInsideTheRangeLandsInItsBin) {
  BinOptions o;
  o.bins = 2;
  o.range = std::make_pair(0.0, 1.0);
  const SampleBins b = bin_samples({0.0, 0.49, 0.5, 1.0, -0.1, 1.2}, o);
  EXPECT_EQ(b.counts, (std::vector<double>{2, 2}));
  EXPECT_EQ(b.inside, 4u);
  EXPECT_EQ(b.outside, 2u);
  EXPECT_EQ(b.dx, 0.5);
  const Histogram h = b.histogram();
  EXPECT_EQ(h.x0, 0.25f);  // the centre of bin 0, where its model is evaluated
  EXPECT_EQ(h.dx, 0.5f);
}

// By default the range runs from the smallest to the largest value, less a
// few values far out: at most 1 % at either end, beyond a gap wider than two
// interquartile ranges.
TEST(SampleBins, TheDefaultRangeLeavesOutAFewFarValues) {
  const std::vector<double> bulk = evenly(1000, 10.0, 20.0);  // interquartile range 5
  const auto with = [&](std::vector<double> extra) {
    std::vector<double> v = bulk;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  const struct {
    const char *name;
    std::vector<double> values;
    double lo, hi;
    std::size_t outside;
  } cases[] = {
      {"no far values", bulk, 10.0, 20.0, 0},
      {"five far above, beyond a gap of 20", with({40.0, 47.5, 52.0, 58.0, 61.0}), 10.0, 20.0, 5},
      {"two far below and one above", with({-30.0, -25.0, 45.0}), 10.0, 20.0, 3},
      {"a gap of 9 is not wide enough", with({29.0}), 10.0, 29.0, 0},
      {"eleven far values are more than 1 %", with(std::vector<double>(11, 50.0)), 10.0, 50.0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const SampleBins b = bin_samples(c.values);
    EXPECT_EQ(b.lo, c.lo);
    EXPECT_EQ(b.hi, c.hi);
    EXPECT_EQ(b.outside, c.outside);
  }
  // A range given is taken as it is.
  BinOptions o;
  o.range = std::make_pair(0.0, 100.0);
  EXPECT_EQ(bin_samples(with({61.0}), o).outside, 0u);
}

TEST(SampleBins, ValuesThatCannotBeBinnedAreRefused) {
  const auto with_range = [](double lo, double hi) {
    BinOptions o;
    o.range = std::make_pair(lo, hi);
    return o;
  };
  const auto with_bins = [](std::size_t n) {
    BinOptions o;
    o.bins = n;
    return o;
  };
  const auto with_weights = [](std::vector<double> w) {
    BinOptions o;
    o.weights = std::move(w);
    return o;
  };
  const struct {
    const char *name;
    std::vector<double> values;
    BinOptions options;
  } cases[] = {
      {"no values", {}, {}},
      {"a value not finite", {1.0, NAN}, {}},
      {"all equal, no range", {2.0, 2.0}, {}},
      {"range reversed", {1.0, 2.0}, with_range(3.0, 1.0)},
      {"range not finite", {1.0, 2.0}, with_range(0.0, INFINITY)},
      {"nothing inside", {1.0, 2.0}, with_range(5.0, 6.0)},
      {"no bins", {1.0, 2.0}, with_bins(0)},
      {"101 bins", {1.0, 2.0}, with_bins(101)},
      {"a weight short", {1.0, 2.0}, with_weights({1.0})},
      {"a weight negative", {1.0, 2.0}, with_weights({1.0, -0.5})},
      {"a weight not finite", {1.0, 2.0}, with_weights({NAN, 1.0})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(bin_samples(c.values, c.options), std::invalid_argument);
  }
}

// A weighted value counts as its weight in its bin; the range and the
// default number of bins are those of the values as they are.
TEST(SampleBins, EachValueCountsItsWeight) {
  const std::vector<double> values = evenly(400, 0.0, 399.0);
  BinOptions weighted;
  for (std::size_t i = 0; i < values.size(); ++i) weighted.weights.push_back(i % 4 == 0 ? 0.0 : 2.5);
  const SampleBins plain = bin_samples(values);
  const SampleBins b = bin_samples(values, weighted);
  EXPECT_EQ(b.lo, plain.lo);
  EXPECT_EQ(b.hi, plain.hi);
  ASSERT_EQ(b.counts.size(), plain.counts.size());
  double total = 0.0;
  for (double c : b.counts) total += c;
  EXPECT_EQ(total, 300 * 2.5);
  EXPECT_EQ(b.inside, 400u);  // measurements, not their weights
}

// numpy's edges (np.linspace, or written with few digits) give the bins
// they bound; edges of unequal bins, or not finite, are refused.
TEST(BinsFromEdges, EqualBinsAreTakenUnequalOnesRefused) {
  const SampleBins b = bins_from_edges({2.0, 2.5, 3.0, 3.5});
  EXPECT_EQ(b.lo, 2.0);
  EXPECT_EQ(b.hi, 3.5);
  EXPECT_EQ(b.dx, 0.5);
  EXPECT_EQ(b.counts, std::vector<double>(3, 0.0));
  EXPECT_EQ(bins_from_edges({0.0, 0.333, 0.667, 1.0}).dx, 1.0 / 3.0);  // steps within 1 % of a third

  const struct {
    const char *name;
    std::vector<double> edges;
  } refused[] = {
      {"one edge", {1.0}},
      {"102 edges", evenly(102, 0.0, 1.0)},
      {"an edge not finite", {0.0, 1.0, INFINITY}},
      {"an edge NaN", {0.0, NAN, 2.0}},
      {"decreasing", {3.0, 2.0, 1.0}},
      {"all equal", {1.0, 1.0, 1.0}},
      {"bins of two widths", {0.0, 1.0, 3.0}},
      {"a step 2 % off", {0.0, 1.02, 2.0}},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(bins_from_edges(c.edges), std::invalid_argument);
  }
}

}  // namespace
}  // namespace mixfit_cpp
