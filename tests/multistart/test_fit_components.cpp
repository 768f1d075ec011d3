// Several starts and the choice of the number of components on known
// mixtures, sampled here with fixed seeds and binned by the default rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <string>

#include "mixfit.hpp"
#include "mixtures.hpp"

namespace mixfit_cpp {
namespace {

using mixfit_test::Mixture;

constexpr uint64_t seed = 20261215;

Histogram binned(const Mixture &m, int32_t components) {
  BinOptions o;
  o.components = components;
  return bin_samples(mixfit_test::sample(m, seed), o).histogram();
}

std::vector<Component> by_mean(std::vector<Component> c) {
  std::sort(c.begin(), c.end(), [](const Component &a, const Component &b) { return a.mean < b.mean; });
  return c;
}

// The classic rules and the model path's, by name.
struct NamedModel {
  const char *name;
  Model model;
};
const NamedModel models[] = {{"classic", Model::classic()}, {"precise", Model::precise()}};

// The fit with the true number of components succeeds and every part's
// mean, sigma and count lie within three standard errors of the truth,
// under either model.
TEST(FitComponents, TheTrueNumberOfComponentsRecoversEveryMixture) {
  for (const auto &[model_name, model] : models)
  for (const Mixture &m : mixfit_test::hard_mixtures()) {
    SCOPED_TRACE(std::string(model_name) + ", " + m.name);
    const auto n = static_cast<int32_t>(m.parts.size());
    StartOptions options;
    options.model = model;
    const ComponentsFit f = fit_components(binned(m, n), n, options);
    ASSERT_EQ(f.fit.status, Status::ok) << f.fit.message();
    EXPECT_GE(f.winner, 0);
    EXPECT_GE(f.succeeded, 1);
    EXPECT_LE(f.succeeded, f.tried);
    const std::vector<Component> c = by_mean(f.fit.components);
    for (std::size_t k = 0; k < m.parts.size(); ++k) {
      SCOPED_TRACE("part " + std::to_string(k));
      const mixfit_test::Part &p = m.parts[k];
      EXPECT_NEAR(c[k].mean, p.mean, 3.0 * c[k].mean_error);
      EXPECT_NEAR(c[k].sigma, p.sigma, 3.0 * c[k].sigma_error);
      // The likelihood's areas are counts.
      EXPECT_NEAR(c[k].area, mixfit_test::part_count(m, k), 3.0 * c[k].area_error);
    }
  }
}

// The rule: where the parts stand clearly apart (Mixture::clear), the lowest
// BIC over 1 to 6 components is at the true number.
TEST(ChooseComponents, TheLowestBicFindsTheTrueNumberWhereThePartsStandApart) {
  for (const auto &[model_name, model] : models)
  for (const Mixture &m : mixfit_test::hard_mixtures()) {
    if (!m.clear) continue;
    SCOPED_TRACE(std::string(model_name) + ", " + m.name);
    const Histogram h = binned(m, 6);
    StartOptions options;
    options.model = model;
    const Choice c = choose_components(h, 1, 6, options);
    EXPECT_EQ(c.chosen, static_cast<int32_t>(m.parts.size()));
    ASSERT_EQ(c.table.size(), 6u);
    // The table is the choice: the chosen row has the lowest BIC of the
    // usable rows, and the returned fit is that row's.
    for (const ChoiceRow &r : c.table) {
      SCOPED_TRACE("n = " + std::to_string(r.n));
      EXPECT_EQ(r.usable, std::isfinite(r.bic));
      if (r.usable) {
        EXPECT_GE(r.bic, c.table[static_cast<std::size_t>(c.chosen - 1)].bic);
      }
    }
    EXPECT_EQ(c.fit.fit.components.size(), static_cast<std::size_t>(c.chosen));
    EXPECT_EQ(c.fit.fit.report.loglik, c.table[static_cast<std::size_t>(c.chosen - 1)].loglik);
  }
}

// Two peaks over a flat background of 30 % of the counts: with a background
// term the choice finds the two peaks, each start fitted with it, and the
// BIC counts it among the free parameters.
TEST(ChooseComponents, PeaksOverABackgroundAreCountedWithTheBackgroundFree) {
  const Mixture peaks{"two peaks", {{0.5, 20.0, 1.5}, {0.5, 38.0, 2.0}}, 7000, {}, true};
  std::vector<double> values = mixfit_test::sample(peaks, seed);
  std::mt19937_64 engine(seed + 1);
  for (int32_t i = 0; i < 3000; ++i) values.push_back(60.0 * static_cast<double>(engine() >> 11) * 0x1.0p-53);
  BinOptions o;
  o.bins = 60;
  o.range = std::pair{0.0, 60.0};
  const Histogram h = bin_samples(values, o).histogram();
  StartOptions options;
  options.model = Model::precise();
  options.model.background = Background::constant;
  const Choice c = choose_components(h, 1, 4, options);
  EXPECT_EQ(c.chosen, 2);
  const ChoiceRow &two = c.table[1];
  EXPECT_EQ(c.fit.fit.report.nfree, 7);
  EXPECT_NEAR(two.bic, -2.0 * two.loglik + 7.0 * std::log(10000.0), 1e-9 * std::fabs(two.bic));
  const Result &fit = c.fit.fit;
  EXPECT_NEAR(fit.background.b0, 50.0, 3.0 * fit.background.b0_error);
  const std::vector<Component> comps = by_mean(fit.components);
  for (const Component &k : comps) EXPECT_NEAR(k.area, 3500.0, 3.0 * k.area_error);
}

// The first start is the picked means, so the chosen fit is never worse in
// its own measure than the single fit from them, whenever that one is
// usable; worse only by the tie allowance (1e-6 of the measure) when a tied
// fit with every standard error determined is preferred.
TEST(FitComponents, SeveralStartsAreNeverWorseThanThePickedMeansAlone) {
  int32_t compared = 0;
  for (const Mixture &m : mixfit_test::hard_mixtures()) {
    for (int32_t n = 1; n <= 5; ++n) {
      for (Method method : {Method::chi_square, Method::least_squares, Method::fraction_likelihood,
                            Method::scaled_likelihood}) {
        SCOPED_TRACE(m.name + ", n = " + std::to_string(n) + ", method " +
                     std::to_string(static_cast<int32_t>(method)));
        const Histogram h = binned(m, n);
        StartOptions several;
        several.method = method;
        const ComponentsFit best = fit_components(h, n, several);
        StartOptions one = several;
        one.starts = 1;
        const ComponentsFit single = fit_components(h, n, one);
        const std::vector<double> picked = pick_means(h, static_cast<std::size_t>(n));
        const Result alone = fit(h, picked, {method, several.maxiter});
        EXPECT_EQ(single.tried, 1);
        // A flagged single fit (a spike, a component outside) may lie lower.
        if (single.winner < 0 || single.succeeded == 0) continue;
        if (!single.repaired) {
          // One start from the picked means is exactly the plain fit from them.
          EXPECT_EQ(single.fit.report.final_measure, alone.report.final_measure);
        }
        ASSERT_GE(best.winner, 0);
        const double m1 = single.fit.report.final_measure;
        const double mk = best.fit.report.final_measure;
        EXPECT_LE(mk, m1 + 1e-6 * std::abs(m1));
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 100);
}

// A two-count spike beside the bulk of 82 values: the picked means put a
// component on the spike, whose share is one bin (moment sigma 0), and the
// plain fit cannot start. The several starts repair or replace that start.
TEST(FitComponents, AStartWithAOneBinShareIsRepairedNotReturned) {
  Histogram h;
  h.x0 = 10.0f;
  h.dx = 1.0f;
  h.counts = {1, 4, 9, 14, 12, 7, 3, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 6, 8, 5, 3, 1};
  const std::vector<double> picked = pick_means(h, 3);
  const Result plain = fit(h, picked, {Method::scaled_likelihood, 500});
  ASSERT_EQ(plain.status, Status::nan_start);
  const ComponentsFit f = fit_components(h, 3);
  ASSERT_GE(f.winner, 0);
  EXPECT_TRUE(f.fit.status == Status::ok || f.fit.status == Status::no_errors) << f.fit.message();
  for (const Component &c : f.fit.components) EXPECT_GE(c.sigma, 0.25f * h.dx);
  StartOptions one;
  one.starts = 1;
  const ComponentsFit repaired = fit_components(h, 3, one);
  EXPECT_TRUE(repaired.repaired);
  EXPECT_EQ(repaired.source, StartSource::picked);
  EXPECT_NE(repaired.fit.status, Status::nan_start);
}

// Simulated mixtures (numpy's normal draws, binned). Four parts in 100 bins
// of 0.1 from 0: the shape starts and plain spread seeds ended 20.8 and 0.66
// in log-likelihood short of the minimum 100 starts find; EM from spread
// seeds ranked by likelihood and splits among them reach it. Whole-unit
// values with a small narrow part beside wide ones, binned as the tool bins
// samples (the counts outside known, 0): ranked EM and splits ended 2.0 and
// 1.9 short; a component added where one fewer leave counts unexplained
// reaches it. Ten starts reach it, and every sigma there is at least a
// quarter bin.
TEST(FitComponents, TenStartsReachTheMinimumOfAHundred) {
  const auto four_parts = [](std::vector<double> counts) { return Histogram{0.05, 0.1, std::move(counts)}; };
  const auto whole_units = [](double x0, std::vector<double> counts) {
    return Histogram{x0, 1.0, std::move(counts), 0.0, 0.0, 1.0};
  };
  const struct {
    const char *name;
    int32_t n;
    Histogram h;
  } cases[] = {
      {"parts at 2.6, 3.6, 5.9 and 6.3", 4, four_parts(
       {0,  2,  1,  1,  0,  0,  2,  0,  4,  5,  6,  1,  4,  5,  9,  6,  7,  13, 13, 13, 9,  15, 21, 22, 10,
        23, 18, 19, 22, 29, 30, 33, 49, 52, 49, 77, 72, 69, 52, 59, 36, 19, 11, 6,  6,  5,  1,  2,  4,  2,
        5,  6,  16, 11, 8,  12, 13, 14, 24, 22, 52, 52, 65, 42, 45, 26, 19, 4,  3,  3,  0,  1,  0,  0,  0,
        1,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0})},
      {"parts at 3.5, 5.7, 7.9 and 8.0", 4, four_parts(
       {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  1,  3,  3,  2,  3,
        5,  7,  6,  13, 12, 20, 25, 17, 35, 25, 28, 18, 22, 27, 20, 11, 5,  4,  3,  4,  0,  2,  3,  1,  4,
        3,  3,  7,  6,  8,  5,  2,  4,  4,  5,  2,  5,  7,  9,  13, 9,  8,  9,  14, 18, 19, 26, 30, 21, 25,
        44, 29, 34, 46, 33, 45, 37, 35, 34, 30, 20, 29, 22, 13, 8,  8,  20, 8,  14, 6,  2,  1,  2,  3,  2})},
      {"a wide part at 46 and a narrow one at 62", 2,
       whole_units(22.0, {1,  0,  0,  0,  1,  2,  1, 2, 2, 3, 3, 3, 2, 7, 8, 5, 12, 5, 9, 11, 8, 11, 7, 15, 12, 9, 7,
                          13, 15, 15, 10, 8, 7, 6, 7, 5, 3, 7, 3, 9, 4, 3, 4, 2, 0, 0, 0,  1, 0, 0,  1, 0, 1})},
      {"narrow parts at 17 and 45 beside a wide one at 36", 3,
       whole_units(15.0, {1,  0,  4,  0,  2,  1,  0,  2,  1,  2, 5, 7, 6, 4, 2, 10, 11, 14, 11, 10, 11, 14, 12, 13,
                          16, 10, 14, 4,  11, 9,  17, 9,  4,  4, 1, 1, 0, 1, 0, 0,  0,  0,  0,  0,  0,  0,  0,  1})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Histogram &h = c.h;
    StartOptions o;
    o.model = Model::precise();
    const ComponentsFit ten = fit_components(h, c.n, o);
    o.starts = 100;
    const ComponentsFit hundred = fit_components(h, c.n, o);
    ASSERT_GE(ten.winner, 0);
    EXPECT_GE(ten.fit.report.loglik, hundred.fit.report.loglik - 1e-6);
    for (const Component &k : ten.fit.components) EXPECT_GE(k.sigma, 0.25 * h.dx);
  }
}

// Same input, same bits: the spread seeds' generator has a fixed seed.
TEST(FitComponents, TheSameHistogramGivesTheSameBits) {
  const Mixture m = mixfit_test::hard_mixtures().back();
  const Histogram h = binned(m, 3);
  const ComponentsFit a = fit_components(h, 3);
  const ComponentsFit b = fit_components(h, 3);
  ASSERT_EQ(a.fit.components.size(), b.fit.components.size());
  EXPECT_EQ(a.winner, b.winner);
  for (std::size_t k = 0; k < a.fit.components.size(); ++k) {
    EXPECT_EQ(a.fit.components[k].sigma, b.fit.components[k].sigma);
    EXPECT_EQ(a.fit.components[k].mean, b.fit.components[k].mean);
    EXPECT_EQ(a.fit.components[k].area, b.fit.components[k].area);
  }
}

TEST(FitComponents, InputThatLeavesNothingToFitIsRefused) {
  Histogram h;
  h.counts.assign(12, 1.0f);
  const struct {
    const char *name;
    Histogram h;
    int32_t n;
    int32_t starts;
  } cases[] = {
      {"no components", h, 0, 10},
      {"eleven components", h, 11, 10},
      {"4 components need 13 bins", h, 4, 10},
      {"no start", h, 2, 0},
      {"no counts", {0.0f, 1.0f, std::vector<double>(12, 0.0)}, 2, 10},
      {"dx zero", {0.0f, 0.0f, h.counts}, 2, 10},
      {"x0 not finite", {NAN, 1.0f, h.counts}, 2, 10},
      {"101 bins", {0.0f, 1.0f, std::vector<double>(101, 1.0)}, 2, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions o;
    o.starts = c.starts;
    EXPECT_THROW(fit_components(c.h, c.n, o), std::invalid_argument);
  }
  EXPECT_EQ(fit_components(h, 3).fit.components.size(), 3u);  // 10 bins: exactly enough
}

// Each histogram of a batch is fitted as fit_components fits it alone, on
// any number of threads, by either model (the precise rules' threads each
// with a workspace of their own); one it refuses is marked and leaves the
// others be.
TEST(FitComponentsBatch, EachHistogramIsFitComponentsOnAnyNumberOfThreads) {
  std::vector<Histogram> batch;
  for (const Mixture &m : mixfit_test::hard_mixtures()) batch.push_back(binned(m, 2));
  batch.insert(batch.begin() + 3, {0.0f, 1.0f, std::vector<double>(12, 0.0)});  // no counts
  for (const NamedModel &model : models) {
    for (int32_t threads : {1, 3}) {
      SCOPED_TRACE(std::string(model.name) + ", " + std::to_string(threads) + " threads");
      StartOptions options;
      options.model = model.model;
      const std::vector<BatchComponentsFit> out = fit_components_batch(batch, 2, options, threads);
      ASSERT_EQ(out.size(), batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE("histogram " + std::to_string(i));
        if (i == 3) {
          EXPECT_NE(out[i].refused.find("no positive count"), std::string::npos) << out[i].refused;
          continue;
        }
        const ComponentsFit alone = fit_components(batch[i], 2, options);
        EXPECT_TRUE(out[i].refused.empty());
        EXPECT_EQ(out[i].fit.winner, alone.winner);
        for (std::size_t k = 0; k < 2; ++k) {
          EXPECT_EQ(out[i].fit.fit.components[k].mean, alone.fit.components[k].mean);
          EXPECT_EQ(out[i].fit.fit.components[k].area, alone.fit.components[k].area);
        }
      }
    }
  }
  EXPECT_TRUE(fit_components_batch({}, 2, StartOptions(), 4).empty());
}

TEST(ChooseComponents, TheRangeStopsWhereTheBinsStop) {
  Histogram h;
  h.counts = {1, 3, 8, 12, 8, 3, 1, 0, 2, 6, 9, 6, 2, 1};  // 14 bins: at most 4 components
  EXPECT_EQ(most_components(h.counts.size()), 4);
  const Choice c = choose_components(h, 1, 6);
  ASSERT_EQ(c.table.size(), 4u);
  EXPECT_EQ(c.table.back().n, 4);
  EXPECT_THROW(choose_components(h, 5, 6), std::invalid_argument);
  EXPECT_THROW(choose_components(h, 0, 3), std::invalid_argument);
  EXPECT_EQ(most_components(3), 0);
  EXPECT_EQ(most_components(100), 10);
}

}  // namespace
}  // namespace mixfit_cpp
