// Raw measurements into bins: the default bin count, the selection of the
// quantiles it rests on, and the binning itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>

#include "mixfit.hpp"
#include "mixtures.hpp"
#include "multistart/ranks.hpp"

namespace mixfit_cpp {
namespace {

std::vector<double> evenly(int32_t n, double lo, double hi) {
  std::vector<double> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(lo + (hi - lo) * i / (n - 1));
  return v;
}

// Evenly spaced values have a recording step, their spacing: these are moved
// by irrational parts of a thousandth of it, so that they have none, and
// the rules for continuous values apply.
std::vector<double> unstepped(int32_t n, double lo, double hi) {
  std::vector<double> v = evenly(n, lo, hi);
  const double spacing = (hi - lo) / (n - 1);
  for (std::size_t i = 1; i + 1 < v.size(); ++i)
    v[i] += 1e-3 * spacing * (std::sqrt(static_cast<double>(i)) - std::floor(std::sqrt(static_cast<double>(i))));
  return v;
}

// Quantile q of the sorted values first to last - 1, as a sort-based rule
// takes it.
double sorted_quantile(const std::vector<double> &sorted, std::size_t first, std::size_t last, double q) {
  const double at = q * static_cast<double>(last - first - 1);
  const auto below = static_cast<std::size_t>(std::floor(at));
  const std::size_t above = std::min(below + 1, last - first - 1);
  const double low = sorted[first + below];
  return low + (at - static_cast<double>(below)) * (sorted[first + above] - low);
}

// The range and the default count rest on ranks and quantiles found by
// selection; they are those of a plain sort, asked in any order.
TEST(SampleBins, RanksAndQuantilesBySelectionAreThoseOfASort) {
  std::mt19937_64 engine(7);
  std::vector<double> twenty_kinds;
  for (int i = 0; i < 1000; ++i) twenty_kinds.push_back(static_cast<double>(engine() % 20));
  const struct {
    const char *name;
    std::vector<double> values;
  } cases[] = {
      {"one value", {3.0}},
      {"two values", {2.0, -1.0}},
      {"three with a tie", {5.0, 1.0, 5.0}},
      {"all equal", {4.0, 4.0, 4.0, 4.0, 4.0}},
      {"ties and far values", {1, 1, 1, 2, 2, 1000, -500, 2, 1, 3, 3, 3, 1e300, -1e-300}},
      {"1000 values of 20 kinds", twenty_kinds},
  };
  const double qs[] = {0.25, 0.75, 0.5, 0.0, 1.0, 0.1};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // In the order the bins ask: the quartiles, the sorted ends, then the
    // quantiles of the part between.
    std::vector<double> v = c.values;
    mixfit_multistart::Ranks ranks(v.data(), v.data() + n);
    for (double q : qs) EXPECT_EQ(quantile(ranks, 0, n, q), sorted_quantile(sorted, 0, n, q)) << q;
    const std::size_t end = std::max<std::size_t>(1, n / 10);
    const double *low = ranks.sorted(0, end);
    EXPECT_TRUE(std::equal(low, low + end, sorted.begin()));
    const double *high = ranks.sorted(n - end, n);
    EXPECT_TRUE(std::equal(high, high + end, sorted.end() - static_cast<std::ptrdiff_t>(end)));
    const std::size_t first = n > 2 ? 1 : 0, last = n > 2 ? n - 1 : n;
    for (double q : qs)
      EXPECT_EQ(quantile(ranks, first, last, q), sorted_quantile(sorted, first, last, q)) << "part, " << q;
    for (std::size_t k = n; k-- > 0;) EXPECT_EQ(ranks.at(k), sorted[k]) << k;
    // Every rank afresh, scattered (37 is prime to every size here).
    std::vector<double> w = c.values;
    mixfit_multistart::Ranks scattered(w.data(), w.data() + n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(scattered.at(i * 37 % n), sorted[i * 37 % n]);
    // Reordered, nothing lost.
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v, sorted);
  }
}

// Chi-square and least squares: the larger of twice Freedman-Diaconis and
// Sturges, 10 to 100; the likelihoods: 100, the finest there may be. Both
// raised to 3 components + 2.
TEST(SampleBins, TheDefaultCountIsTheMethodsRuleWithinItsLimits) {
  // 400 even values on [0, 399]: Sturges 10, twice Freedman-Diaconis
  // 2 * 399 / (2 * 199.5 / 400^(1/3)) = 14.7, so 15.
  std::vector<double> wide_tail = unstepped(400, 0.0, 10.0);
  wide_tail.push_back(1000.0);  // one far value: the IQR stays, the range grows
  std::vector<double> narrow_bulk = unstepped(99, 0.0, 10.0);
  narrow_bulk.push_back(30.0);  // IQR 5.05, range 30: 2 * 30 / (2 * 5.05 / 100^(1/3)) = 27.6
  std::vector<double> spike(1000, 5.0);
  spike.push_back(0.0);
  spike.push_back(7.0 * std::sqrt(2.0));  // no recording step
  const Method lsq = Method::least_squares, chi2 = Method::chi_square;
  const Method ml = Method::fraction_likelihood, ml_scaled = Method::scaled_likelihood;
  const struct {
    const char *name;
    std::vector<double> values;
    int32_t components;
    Method method;
    std::size_t bins;
  } cases[] = {
      {"few values: at least 10", unstepped(5, 0, 1), 1, lsq, 10},
      {"400 even values: twice Freedman-Diaconis 15 over Sturges 10", unstepped(400, 0, 399), 1, lsq, 15},
      {"100000 even values: twice Freedman-Diaconis 93 over Sturges 18", unstepped(100000, 0, 1), 1, chi2, 93},
      {"a far value: twice Freedman-Diaconis clamped to 100", wide_tail, 1, lsq, 100},
      {"30 even values: Sturges 6 and twice Freedman-Diaconis 7 raised to 10", unstepped(30, 0, 1), 1, lsq, 10},
      {"interquartile range 0: Sturges alone", spike, 1, lsq, 11},
      {"6 components: at least 20", unstepped(5, 0, 1), 6, lsq, 20},
      {"10 components: 32", unstepped(5, 0, 1), 10, chi2, 32},
      {"100 values: twice Freedman-Diaconis 28 over Sturges 8", narrow_bulk, 1, chi2, 28},
      {"likelihood, 400 values: 100", unstepped(400, 0, 399), 1, ml_scaled, 100},
      {"fraction likelihood, 400 values: the same", unstepped(400, 0, 399), 1, ml, 100},
      {"likelihood, 100000 values: 100", unstepped(100000, 0, 1), 1, ml_scaled, 100},
      {"likelihood, 5 values: 100", unstepped(5, 0, 1), 6, ml_scaled, 100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto [lo, hi] = std::minmax_element(c.values.begin(), c.values.end());
    EXPECT_EQ(default_bin_count(c.values, *lo, *hi, c.components, c.method), c.bins);
    BinOptions o;
    o.components = c.components;
    o.method = c.method;
    o.range = std::make_pair(*lo, *hi);  // the far value of one case would be left out otherwise
    EXPECT_EQ(bin_samples(c.values, o).counts.size(), c.bins);
  }
  // Without a method, the count is the likelihood's, as the fits' default.
  EXPECT_EQ(default_bin_count(unstepped(400, 0, 399), 0.0, 399.0), 100u);
  EXPECT_EQ(bin_samples(unstepped(400, 0, 399)).counts.size(), 100u);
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
  const std::vector<double> bulk = unstepped(1000, 10.0, 20.0);  // interquartile range 5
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

// Each refusal names what is wrong; the message is built only when thrown.
TEST(SampleBins, ValuesThatCannotBeBinnedAreRefusedWithTheirMessage) {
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
    const char *message;
  } cases[] = {
      {"no values", {}, {}, "values: no measurements"},
      {"a value not a number", {1.0, NAN}, {}, "values: nan is not finite"},
      {"a value infinite, among finite ones", {1.0, -INFINITY, 2.0}, {}, "values: -inf is not finite"},
      {"all equal, no range", {2.0, 2.0}, {}, "all 2 measurements equal 2: give a range"},
      {"range reversed", {1.0, 2.0}, with_range(3.0, 1.0), "range: 3:1 is not finite with lo < hi"},
      {"range not finite", {1.0, 2.0}, with_range(0.0, INFINITY), "range: 0:inf is not finite with lo < hi"},
      {"nothing inside", {1.0, 2.0}, with_range(5.0, 6.0), "no measurement lies inside 5:6"},
      {"no bins", {1.0, 2.0}, with_bins(0), "bins: 0; give 1 to 100"},
      {"101 bins", {1.0, 2.0}, with_bins(101), "bins: 101; give 1 to 100"},
      {"a weight short", {1.0, 2.0}, with_weights({1.0}), "weights: 1 for 2 values"},
      {"a weight negative", {1.0, 2.0}, with_weights({1.0, -0.5}), "weights: -0.5 is negative or not finite"},
      {"a weight not finite", {1.0, 2.0}, with_weights({NAN, 1.0}), "weights: nan is negative or not finite"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      bin_samples(c.values, c.options);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// 700 values spread wide (sigma 80) beside 300 in a narrow cluster (sigma 5)
// 410 away. The rule of chi-square and least squares gives them about 16
// bins of 42: the cluster falls into one or two bins, and with 3 or 5
// components every start collapsed a component onto a bin centre (a sigma
// below a quarter bin), so no fit was usable. The likelihoods' bins show
// the cluster's shape.
TEST(SampleBins, ANarrowClusterBesideAWideSpreadGetsBinsTheLikelihoodFitsCanUse) {
  const mixfit_test::Mixture m = mixfit_test::narrow_cluster_beside_wide_spread();
  for (uint64_t seed : {20261215u, 1u, 2u, 3u}) {
    const std::vector<double> values = mixfit_test::sample(m, seed);
    for (int32_t n : {3, 5}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(n) + " components");
      BinOptions o;
      o.components = n;
      const ComponentsFit f = fit_components(bin_samples(values, o).histogram(), n);
      EXPECT_GE(f.winner, 0) << f.succeeded << " of " << f.tried << " starts usable";
    }
  }
}

// Values rounded to a recording step q: the step is found, the default bins
// are whole steps wide with edges halfway between possible values, and the
// choice of the number of components finds the two parts, not spikes on
// the possible values that bins of other widths turned into a comb.
TEST(SampleBins, RoundedValuesGetBinsAlignedToTheirStep) {
  const struct {
    const char *name;
    double q;
    mixfit_test::Mixture m;
  } cases[] = {
      {"whole units", 1.0, {"heights", {{0.5, 160.0, 6.0}, {0.5, 180.0, 6.5}}, 1050, {}, true}},
      {"tenths", 0.1, {"tenths", {{0.6, 3.0, 0.45}, {0.4, 5.2, 0.5}}, 1000, {}, true}},
      {"quarters", 0.25, {"quarters", {{0.5, 20.0, 1.6}, {0.5, 30.0, 1.8}}, 800, {}, true}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> values = mixfit_test::sample(c.m, 20270103u);
    for (double &x : values) x = std::nearbyint(x / c.q) * c.q;
    const SampleBins b = bin_samples(values);
    EXPECT_NEAR(b.step, c.q, 1e-9 * c.q);
    EXPECT_FALSE(b.comb);
    const double steps_a_bin = b.dx / c.q;
    EXPECT_NEAR(steps_a_bin, std::nearbyint(steps_a_bin), 1e-6);
    const double lowest = *std::min_element(values.begin(), values.end());
    EXPECT_NEAR(b.lo, lowest - 0.5 * c.q, 1e-9 * c.q);
    EXPECT_LE(b.counts.size(), MIXFIT_MAX_BINS);
    StartOptions o;
    o.model = Model::precise();
    const Choice choice = choose_components(b.histogram(), 1, 6, o);
    EXPECT_EQ(choice.chosen, 2);
    for (const Component &k : choice.fit.fit.components) EXPECT_GT(k.sigma, 0.5 * c.q);
  }
}

// A range or a number of bins given stays; when the bins then hold
// different numbers of possible values, the result says so and names a
// count that would not.
TEST(SampleBins, BinsGivenThatMakeACombNameACountThatWouldNot) {
  std::vector<double> values;
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<double>(i % 31));  // whole units 0 to 30
  const auto binned = [&](std::optional<std::size_t> bins, std::optional<std::pair<double, double>> range) {
    BinOptions o;
    o.bins = bins;
    o.range = range;
    return bin_samples(values, o);
  };
  const struct {
    const char *name;
    std::optional<std::size_t> bins;
    std::optional<std::pair<double, double>> range;
    bool comb;
  } cases[] = {
      {"11 bins over the values' own range: 3 units each, no comb", 11, std::nullopt, false},
      {"12 bins: 31 values do not fill 12 bins of whole units", 12, std::nullopt, true},
      {"40 bins: more than the 31 possible values", 40, std::nullopt, true},
      {"a range alone: the count is chosen to make none", std::nullopt, std::make_pair(-0.5, 30.5), false},
      {"a range and 7 bins of 4.43 units", 7, std::make_pair(-0.5, 30.5), true},
      // Found by fuzzing: 1e308 possible values were counted into a size.
      {"a range of 1e308 whole units", std::nullopt, std::make_pair(0.0, 1e308), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const SampleBins b = binned(c.bins, c.range);
    EXPECT_EQ(b.step, 1.0);
    if (c.bins) {
      EXPECT_EQ(b.counts.size(), *c.bins);
    }
    EXPECT_EQ(b.comb, c.comb);
    if (!c.comb) continue;
    ASSERT_GT(b.comb_free_bins, 0u);
    EXPECT_FALSE(binned(b.comb_free_bins, c.range).comb) << b.comb_free_bins;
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
