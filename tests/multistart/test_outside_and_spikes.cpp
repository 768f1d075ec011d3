// Fits that must not put a component where the data do not say anything:
// outside the histogram, or onto a spike narrower than the bins resolve.
// Raw samples of known mixtures, binned by the default rule or over a given
// range, fitted from several starts by the precise rules.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mixfit.hpp"
#include "mixtures.hpp"

namespace mixfit_cpp {
namespace {

using mixfit_test::Mixture;

// Two parts of 346 values between about 3 and 29, as in a small biological
// sample.
const Mixture two_parts = {"two parts", {{0.6, 8.0, 1.5}, {0.4, 20.0, 3.0}}, 346, {}, true};
// A cluster far narrower than a bin beside a wide part.
const Mixture narrow_cluster = {"narrow cluster", {{0.85, 0.0, 2.0}, {0.15, 3.0, 0.005}}, 1000, {}, true};

enum class Expect {
  nothing_outside,  // every mean inside the range, and the counts add up to the values
  cut_part_found,   // the part below the range has its count, within 3 SE
  no_spike_as_ok,   // no unresolved component, unless the status says so
  unresolved,       // the only fits end unresolved: the status says so
};

struct Case {
  const char *name;
  const Mixture &mixture;
  uint64_t seed;
  int32_t n;
  std::optional<std::pair<double, double>> range;
  Expect expect;
};

// Each seed is one on which the earlier fits went wrong: a component at a
// mean of -119 holding 2056 counts of 346 (seed 8), a spike of sigma
// 0.045 in bins of 0.33 shown as ok (seed 9), the part below a range of
// 10 to 30 fitted as 15 counts of 208 (seed 1), a spike of sigma 0.012
// shown as ok (the narrow cluster).
const Case cases[] = {
    {"samples whose range is their own", two_parts, 8, 3, std::nullopt, Expect::nothing_outside},
    {"a range that cuts through a part", two_parts, 1, 2, std::pair{10.0, 30.0}, Expect::cut_part_found},
    {"a third component on two-peak data", two_parts, 9, 3, std::nullopt, Expect::no_spike_as_ok},
    {"a cluster narrower than a bin", narrow_cluster, 1, 2, std::nullopt, Expect::unresolved},
};

TEST(OutsideAndSpikes, NoComponentIsFittedWhereTheBinsSayNothing) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> values = mixfit_test::sample(c.mixture, c.seed);
    BinOptions bins;
    bins.components = c.n;
    bins.range = c.range;
    const SampleBins b = bin_samples(values, bins);
    const Histogram h = b.histogram();
    StartOptions options;
    options.model = Model::precise();
    const ComponentsFit f = fit_components(h, c.n, options);
    const std::vector<Component> &comps = f.fit.components;
    const bool sound = f.fit.status == Status::ok || f.fit.status == Status::no_errors;
    double total = 0.0;
    for (const Component &k : comps) total += k.area;
    switch (c.expect) {
      case Expect::nothing_outside:
        ASSERT_TRUE(sound) << f.fit.message();
        for (const Component &k : comps) {
          EXPECT_GE(k.mean, b.lo);
          EXPECT_LE(k.mean, b.hi);
        }
        // Nothing lies outside, and the extended likelihood's optimum
        // expects as many counts in all as there are.
        EXPECT_NEAR(total, static_cast<double>(values.size()), 1e-6 * total);
        break;
      case Expect::cut_part_found: {
        ASSERT_TRUE(sound) << f.fit.message();
        EXPECT_GT(b.below, 150.0);
        const Component &low = comps[0].mean < comps[1].mean ? comps[0] : comps[1];
        EXPECT_NEAR(low.area, mixfit_test::part_count(c.mixture, 0), 3.0 * low.area_error);
        EXPECT_NEAR(total, static_cast<double>(values.size()), 1e-6 * total);
        break;
      }
      case Expect::no_spike_as_ok:
        for (const Component &k : comps) {
          if (is_unresolved(k, h.dx)) {
            EXPECT_EQ(f.fit.status, Status::unresolved) << k.sigma;
          }
        }
        EXPECT_TRUE(sound) << "a resolved fit exists among the starts: " << f.fit.message();
        break;
      case Expect::unresolved:
        EXPECT_EQ(f.fit.status, Status::unresolved) << f.fit.message();
        EXPECT_GE(f.winner, 0);  // the flagged fit is shown, not the first start's
        EXPECT_EQ(f.succeeded, 0);
        break;
    }
  }
}

// The choice of N counts only fits without unresolved or outside
// components, and its table says why a row is left out.
TEST(OutsideAndSpikes, TheChoiceOfNCountsOnlyResolvedFits) {
  for (const Mixture &m : {two_parts, narrow_cluster}) {
    SCOPED_TRACE(m.name);
    const Histogram h = bin_samples(mixfit_test::sample(m, 1)).histogram();
    StartOptions options;
    options.model = Model::precise();
    const Choice choice = choose_components(h, 1, 4, options);
    ASSERT_GT(choice.chosen, 0);
    for (const Component &k : choice.fit.fit.components) EXPECT_FALSE(is_unresolved(k, h.dx)) << k.sigma;
    for (const ChoiceRow &r : choice.table) {
      SCOPED_TRACE(r.n);
      const bool sound = r.status == Status::ok || r.status == Status::no_errors;
      EXPECT_EQ(r.usable, sound);
      EXPECT_EQ(std::isfinite(r.bic), sound);
    }
  }
}

// Integrated over the bins, a component narrower than a bin but wider than
// a quarter of one is a curve the bins resolve: its probability spreads
// over the bins about its mean by its width, where at the bin centres it
// would be a spike. On the counts such a mixture expects (a cluster of
// sigma 0.4 and 0.6 bin beside a wide part), the several starts choose a
// usable fit of it, its sigma given back, never a flagged one.
TEST(OutsideAndSpikes, AComponentNarrowerThanABinIsAFitOfIntegratedBins) {
  for (const double narrow_sigma : {0.4, 0.6}) {
    SCOPED_TRACE("sigma " + std::to_string(narrow_sigma) + " bin");
    const auto part = [](double count, double mean, double sigma) {
      CountedComponent c{};
      c.sigma = sigma;
      c.mean = mean;
      c.count = count;
      return c;
    };
    const CountedComponent wide = part(3000.0, 18.0, 4.0), narrow = part(600.0, 33.3, narrow_sigma);
    Histogram h;
    h.x0 = 0.5;
    h.dx = 1.0;
    for (int32_t j = 0; j < 50; ++j) {
      const double x = h.x0 + j * h.dx;
      h.counts.push_back(expected_count(wide, h.dx, x, Bins::integrated) +
                         expected_count(narrow, h.dx, x, Bins::integrated));
    }
    StartOptions options;
    options.model = Model::precise();
    const ComponentsFit f = fit_components(h, 2, options);
    ASSERT_EQ(f.fit.status, Status::ok) << f.fit.message();
    EXPECT_GT(f.succeeded, 0);
    const Component &k = f.fit.components[0].sigma < f.fit.components[1].sigma ? f.fit.components[0]
                                                                               : f.fit.components[1];
    EXPECT_FALSE(is_unresolved(k, h.dx));
    // The counts the truth expects: the truth, within the fit's convergence.
    EXPECT_NEAR(k.sigma, narrow_sigma, 1e-4 * narrow_sigma);
    EXPECT_NEAR(k.mean, 33.3, 1e-4);
  }
}

// The rules of the judgement on single components.
TEST(OutsideAndSpikes, AComponentIsJudgedByTheBinsAndTheRecordingStep) {
  Histogram h;
  h.x0 = 0.5;
  h.dx = 1.0;
  h.counts.assign(10, 1.0);  // edges 0 and 10
  const Component narrow{0.2, 5.0, 10.0, 0.1, 0.1, 1.0};
  const Component wide{0.4, 5.0, 10.0, 0.1, 0.1, 1.0};
  const Component below{3.0, -0.5, 10.0, 0.1, 0.1, 1.0};
  EXPECT_TRUE(is_unresolved(narrow, h.dx));
  EXPECT_FALSE(is_unresolved(wide, h.dx));
  EXPECT_TRUE(is_unresolved(wide, h.dx, 1.0));  // below half a recording step of 1
  EXPECT_TRUE(lies_outside(below, h));
  EXPECT_FALSE(lies_outside(wide, h));
  EXPECT_EQ(judged_status(Status::ok, {wide, below}, h), Status::outside);
  EXPECT_EQ(judged_status(Status::no_errors, {narrow, wide}, h), Status::unresolved);
  EXPECT_EQ(judged_status(Status::no_step, {narrow, below}, h), Status::no_step);
  h.underflow = 4.0;  // known outside: the counts there determine it
  EXPECT_FALSE(lies_outside(below, h));
  EXPECT_EQ(judged_status(Status::ok, {wide, below}, h), Status::ok);
}

}  // namespace
}  // namespace mixfit_cpp
