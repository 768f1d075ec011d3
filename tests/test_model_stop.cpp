// mixfit_fit's stop on convergence: where it stops, what it reports, and the
// classic ending kept for whoever asks for it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mixfit.h"
#include "model_fit_support.hpp"

namespace mixfit_ex_test {
namespace {

// The two peaks with a flat 4 counts a bin beneath them.
std::vector<double> over_background() {
  std::vector<double> y = two_peaks;
  for (double &c : y) c += 4.0;
  return y;
}

// The two peaks with every count doubled: here a curvature blind to a
// common scale of the areas is not positive definite in its rounding.
std::vector<double> doubled() {
  std::vector<double> y = two_peaks;
  for (double &c : y) c *= 2.0;
  return y;
}

mixfit_model centre_bins() {
  mixfit_model m = precise_model();
  m.bins = MIXFIT_BINS_CENTRE;
  return m;
}

mixfit_model with_background() {
  mixfit_model m = precise_model();
  m.background = MIXFIT_BACKGROUND_CONSTANT;
  return m;
}

mixfit_model shared_sigma() {
  mixfit_model m = precise_model();
  m.sigma_group[0] = m.sigma_group[1] = 1;
  return m;
}

struct StopCase {
  const char *name;
  mixfit_model (*rules)();
  int32_t method;
  std::vector<double> counts;
};

// Every measure under the rules that differ in their curvature: the
// likelihoods' own (integrated bins), chi-square's and least squares'
// Gauss-Newton form, the scaled likelihood's, blind to a common scale of
// the areas (centre bins), a background's and a shared sigma's reduced
// systems. The default goal stops each fit by convergence, within 1e-6 of
// the measure where the classic ending (goal 0) stops, with fewer tries and
// no more steps; its estimate is below the goal. The classic ending's
// errors come from another system, built at the classic end: the converged
// fit's, from the system it stopped on, agree to a part in 1000.
TEST(ModelStop, TheDefaultGoalStopsNearTheClassicEndWithFewerTries) {
  const StopCase cases[] = {
      {"chi2, integrated bins", precise_model, MIXFIT_METHOD_CHI2, two_peaks},
      {"lsq, integrated bins", precise_model, MIXFIT_METHOD_LSQ, two_peaks},
      {"ml, integrated bins", precise_model, MIXFIT_METHOD_ML, two_peaks},
      {"ml-scaled, integrated bins", precise_model, MIXFIT_METHOD_ML_SCALED, two_peaks},
      {"chi2, centre bins", centre_bins, MIXFIT_METHOD_CHI2, two_peaks},
      {"ml, centre bins", centre_bins, MIXFIT_METHOD_ML, two_peaks},
      {"ml-scaled, centre bins (areas on a free scale)", centre_bins, MIXFIT_METHOD_ML_SCALED, two_peaks},
      {"ml-scaled, centre bins, twice the counts", centre_bins, MIXFIT_METHOD_ML_SCALED, doubled()},
      {"ml-scaled over a background", with_background, MIXFIT_METHOD_ML_SCALED, over_background()},
      {"chi2 over a background", with_background, MIXFIT_METHOD_CHI2, over_background()},
      {"ml-scaled, one sigma shared", shared_sigma, MIXFIT_METHOD_ML_SCALED, two_peaks},
  };
  for (const StopCase &c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleBlocks in = double_blocks(c.method, {8.0, 22.0}, c.counts);
    const mixfit_model rules = c.rules();
    ASSERT_EQ(rules.goal, MIXFIT_DEFAULT_GOAL);
    const Fit converged = fit_with(in, &rules);
    const mixfit_model classic = classic_ending(rules);
    const Fit full = fit_with(in, &classic);
    ASSERT_EQ(converged.status, MIXFIT_OK) << mixfit_status_text(converged.status);
    ASSERT_EQ(full.status, MIXFIT_OK) << mixfit_status_text(full.status);
    EXPECT_EQ(converged.report.stop, MIXFIT_STOP_CONVERGED);
    EXPECT_GE(converged.report.edm, 0.0);
    EXPECT_LT(converged.report.edm, rules.goal);
    EXPECT_EQ(full.report.stop, MIXFIT_STOP_TRIES);
    EXPECT_NEAR(converged.report.measure, full.report.measure, 1e-6);
    EXPECT_LT(converged.report.tries, full.report.tries);
    EXPECT_LE(converged.report.accepted, full.report.accepted);
    for (int32_t k = 0; k < 2; ++k) {
      EXPECT_NEAR(converged.report.se_sigma[k], full.report.se_sigma[k], 1e-3 * full.report.se_sigma[k]) << k;
      EXPECT_NEAR(converged.report.se_mean[k], full.report.se_mean[k], 1e-3 * full.report.se_mean[k]) << k;
      EXPECT_NEAR(converged.report.se_area[k], full.report.se_area[k], 1e-3 * full.report.se_area[k]) << k;
    }
  }
}

// The estimate is what it says: the fall of the measure still to come, in
// the measure's units. A large goal stops each measure at its start (10) or
// a step in (1e-2); the classic ending then falls by the estimate to within
// a few per cent, the error of the quadratic model there. A half or a
// double of the estimate, or one in other units, would miss.
TEST(ModelStop, TheEstimateIsTheFallStillToCome) {
  for (int32_t method = MIXFIT_METHOD_CHI2; method <= MIXFIT_METHOD_ML_SCALED; ++method) {
    const DoubleBlocks in = double_blocks(method, {8.0, 22.0}, two_peaks);
    const mixfit_model classic = classic_ending(precise_model());
    const double minimum = fit_with(in, &classic).report.measure;
    for (const double goal : {10.0, 1e-2}) {
      SCOPED_TRACE("method " + std::to_string(method) + ", goal " + std::to_string(goal));
      mixfit_model early = precise_model();
      early.goal = goal;
      const Fit f = fit_with(in, &early);
      ASSERT_EQ(f.report.stop, MIXFIT_STOP_CONVERGED);
      const double fall = f.report.measure - minimum;
      ASSERT_GT(fall, 1e-9) << "stopped too close for the comparison to say anything";
      EXPECT_NEAR(f.report.edm, fall, 0.1 * fall);
    }
  }
}

// A caller that knows no goal (its size ends before it) fits as before it
// existed: the classic ending, every bit of goal 0's fit. Under the classic
// rules the goal is never read and nothing is estimated.
TEST(ModelStop, ACallerWithoutTheGoalAndTheClassicRulesEndAsBefore) {
  const DoubleBlocks in = double_blocks(MIXFIT_METHOD_ML_SCALED, {8.0, 22.0}, two_peaks);
  mixfit_model older = precise_model();
  older.size = static_cast<int32_t>(offsetof(mixfit_model, outside));
  older.goal = 1.0;  // beyond its size: never read
  const mixfit_model classic = classic_ending(precise_model());
  const Fit a = fit_with(in, &older);
  const Fit b = fit_with(in, &classic);
  ASSERT_EQ(a.status, MIXFIT_OK);
  EXPECT_EQ(a.report.stop, MIXFIT_STOP_TRIES);
  EXPECT_EQ(std::memcmp(&a.report, &b.report, sizeof a.report), 0);
  EXPECT_EQ(std::memcmp(a.blocks.dat.data(), b.blocks.dat.data(), a.blocks.dat.size() * sizeof(double)), 0);

  mixfit_model rules;
  mixfit_model_init(&rules);
  EXPECT_EQ(rules.goal, MIXFIT_DEFAULT_GOAL);
  const Fit c = fit_with(in, &rules);
  EXPECT_EQ(c.report.stop, MIXFIT_STOP_TRIES);
  EXPECT_TRUE(std::isnan(c.report.edm));
}

// A start already at the minimum stops at once: no step, and a fit that
// ran (not MIXFIT_NO_STEP, which says that no step could lower a measure
// that the start had not minimised).
TEST(ModelStop, AStartAtTheMinimumStopsWithoutAStep) {
  const DoubleBlocks in = double_blocks(MIXFIT_METHOD_ML_SCALED, {8.0, 22.0}, two_peaks);
  mixfit_model rules = precise_model();
  const Fit first = fit_with(in, &rules);
  ASSERT_EQ(first.report.stop, MIXFIT_STOP_CONVERGED);
  rules.whole_start = MIXFIT_START_WHOLE;
  const Fit again = fit_with(first.blocks, &rules);
  EXPECT_EQ(again.status, MIXFIT_OK) << mixfit_status_text(again.status);
  EXPECT_EQ(again.report.stop, MIXFIT_STOP_CONVERGED);
  EXPECT_EQ(again.report.accepted, 0);
  EXPECT_EQ(again.report.tries, 0);
  EXPECT_LT(again.report.edm, rules.goal);
  EXPECT_EQ(again.report.measure, first.report.measure);
}

}  // namespace
}  // namespace mixfit_ex_test
