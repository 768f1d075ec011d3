// The fitting phases on a workspace of their own, where they give numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "boundary/fit.hpp"
#include "engine/engine.hpp"
#include "float_bits.hpp"

namespace mixfit_core {
namespace {

Problem problem(int32_t ncomp, int32_t nbins, int32_t method, float x0 = 0.0f, float dx = 1.0f) {
  return make_problem(ncomp, nbins, method, 100, x0, dx);
}

// A workspace on the heap, filled with NaN so that any read of an element
// the phase under test did not write shows up.
std::unique_ptr<FixedWorkspace<float>> poisoned_workspace() {
  auto ws = std::make_unique<FixedWorkspace<float>>();
  // All bits set: a NaN in every float of the arrays.
  std::memset(ws->memory(), 0xFF, FixedWorkspace<float>::bytes);
  std::fill_n(ws->bound, max_comp + 1, -12345);
  // Remembered exponentials that belong to nothing a test evaluates.
  std::fill_n(ws->row_known, max_comp, true);
  return ws;
}

TEST(EvaluateModel, DensityFactorIsTheSixDigitConstant) {
  auto ws = poisoned_workspace();
  const Problem p = problem(1, 1, MIXFIT_METHOD_LSQ);
  ws->xbin[0] = 3.0f;
  ws->ybin[0] = 0.0f;
  ws->trial[0] = 1.0f;  // sigma
  ws->trial[1] = 3.0f;  // mean at the bin
  ws->trial[2] = 1.0f;  // area
  evaluate_model(*ws, p, 0.0f, 1.0f);
  EXPECT_EQ(bits(ws->cval[0]), 0x3ECC4220u);
  EXPECT_EQ(bits(ws->mval[0]), 0x3ECC4220u);
}

TEST(EvaluateModel, WritesOnlyTheUsedSlots) {
  auto ws = poisoned_workspace();
  const Problem p = problem(3, 4, MIXFIT_METHOD_CHI2);
  for (int32_t j = 0; j < 4; ++j) {
    ws->xbin[j] = static_cast<float>(j);
    ws->ybin[j] = 5.0f;
  }
  const float start[] = {1.0f, 1.0f, 1.0f, 0.5f, 1.5f, 2.5f, 4.0f, 4.0f, 4.0f};
  std::memcpy(ws->trial, start, sizeof start);
  EXPECT_TRUE(std::isfinite(evaluate_model(*ws, p, 20.0f, 12.0f)));
  for (int32_t j = 0; j < max_bins; ++j) {
    for (int32_t k = 0; k < max_comp; ++k) {
      const bool used = j < 4 && k < 3;
      EXPECT_EQ(std::isnan(ws->cval[k * ws->cval_stride + j]), !used) << j << "," << k;
    }
    EXPECT_EQ(std::isnan(ws->mval[j]), j >= 4) << j;
  }
}

// One component of area 1, sigma 1 at mean 0, scored at bins whose counts
// and distances from the mean make the terms special.
TEST(EvaluateModel, SpecialBinsUnderEachMeasure) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    int32_t method;
    float x, y;     // the one bin: abscissa and count
    float expect;   // measure; NaN stands for any NaN
  };
  const float m0 = 0.398942f;  // model value at the mean
  const Case cases[] = {
      {"empty bin beyond the tails adds nothing to chi-square", MIXFIT_METHOD_CHI2, 20.0f, 0.0f, 0.0f},
      {"empty bin beyond the tails adds nothing to the likelihood", MIXFIT_METHOD_ML, 20.0f, 0.0f, 0.0f},
      {"empty bin beyond the tails, scaled likelihood", MIXFIT_METHOD_ML_SCALED, 20.0f, 0.0f, 0.0f},
      {"empty bin beyond the tails, least squares", MIXFIT_METHOD_LSQ, 20.0f, 0.0f, 0.0f},
      {"count beyond the tails is infinitely unlikely", MIXFIT_METHOD_CHI2, 20.0f, 3.0f, inf},
      {"count beyond the tails, likelihood", MIXFIT_METHOD_ML, 20.0f, 3.0f, inf},
      {"count beyond the tails, least squares adds y^2", MIXFIT_METHOD_LSQ, 20.0f, 3.0f, 9.0f},
      {"chi-square at the mean", MIXFIT_METHOD_CHI2, 0.0f, 1.0f, ((1.0f - m0) * (1.0f - m0)) / m0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = poisoned_workspace();
    const Problem p = problem(1, 1, c.method);
    ws->xbin[0] = c.x;
    ws->ybin[0] = c.y;
    ws->trial[0] = 1.0f;
    ws->trial[1] = 0.0f;
    ws->trial[2] = 1.0f;
    const float f = evaluate_model(*ws, p, c.y, 1.0f);  // ln(area total) = 0
    EXPECT_EQ(bits(f), bits(c.expect));
  }
}

TEST(EvaluateModel, NegativeModelIsRejectedByChiSquareOnly) {
  auto ws = poisoned_workspace();
  ws->xbin[0] = 0.0f;
  ws->ybin[0] = 2.0f;
  ws->trial[0] = 1.0f;
  ws->trial[1] = 0.0f;
  ws->trial[2] = -1.0f;  // negative area: negative model
  EXPECT_EQ(evaluate_model(*ws, problem(1, 1, MIXFIT_METHOD_CHI2), 2.0f, 1.0f),
            std::numeric_limits<float>::infinity());
  const float m = -0.398942f;
  EXPECT_EQ(evaluate_model(*ws, problem(1, 1, MIXFIT_METHOD_LSQ), 2.0f, 1.0f), (2.0f - m) * (2.0f - m));
  EXPECT_TRUE(std::isnan(evaluate_model(*ws, problem(1, 1, MIXFIT_METHOD_ML), 2.0f, 1.0f)));
}

TEST(EvaluateModel, ScaledLikelihoodAddsTheAreaTotalTerm) {
  auto ws = poisoned_workspace();
  for (int32_t j = 0; j < 5; ++j) {
    ws->xbin[j] = static_cast<float>(j);
    ws->ybin[j] = static_cast<float>(j + 1);
  }
  const float start[] = {1.5f, 2.0f, 0.7f};
  std::memcpy(ws->trial, start, sizeof start);
  const float f3 = evaluate_model(*ws, problem(1, 5, MIXFIT_METHOD_ML), 15.0f, 0.7f);
  const float f4 = evaluate_model(*ws, problem(1, 5, MIXFIT_METHOD_ML_SCALED), 15.0f, 0.7f);
  EXPECT_EQ(bits(f4), bits(f3 + std::log(0.7f) * 15.0f));
}

// An evaluation reuses a component's exponentials while its sigma and mean
// stay the same; the result must be that of a fresh workspace every time.
TEST(EvaluateModel, RememberedExponentialsGiveFreshBits) {
  struct Step {
    const char *name;
    float x0;
    float scale_sigma, scale_mu, scale_area;  // applied to the trial of the step before
  };
  const Step steps[] = {
      {"start", 0.0f, 1.0f, 1.0f, 1.0f},
      {"areas moved: rows reused", 0.0f, 1.0f, 1.0f, 1.25f},
      {"sigmas moved", 0.0f, 1.01f, 1.0f, 1.0f},
      {"means moved", 0.0f, 1.0f, 0.99f, 1.0f},
      {"same trial on shifted bins", 0.5f, 1.0f, 1.0f, 1.0f},
  };
  // The bins of a problem, as a fit sets them up.
  const auto start = [](Workspace<float> &w, const Problem &p) {
    for (int32_t j = 0; j < 20; ++j) w.ybin[j] = static_cast<float>(j % 7);
    for (int32_t k = 0; k < 3; ++k) w.par[3 + k] = 3.0f + 7.0f * static_cast<float>(k);
    FitState<float> st;
    estimate_start(w, p, st);
  };
  auto ws = poisoned_workspace();
  float trial[9] = {1.0f, 1.5f, 2.0f, 3.0f, 10.0f, 17.0f, 50.0f, 80.0f, 60.0f};
  float x0 = std::numeric_limits<float>::quiet_NaN();
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    const Problem p = problem(3, 20, MIXFIT_METHOD_CHI2, step.x0);
    for (int32_t k = 0; k < 3; ++k) {
      trial[k] *= step.scale_sigma;
      trial[3 + k] *= step.scale_mu;
      trial[6 + k] *= step.scale_area;
    }
    if (!(step.x0 == x0)) start(*ws, p);  // as a new call would; the tries of a fit keep their bins
    x0 = step.x0;
    auto fresh = poisoned_workspace();
    start(*fresh, p);
    std::memcpy(ws->trial, trial, sizeof trial);
    std::memcpy(fresh->trial, trial, sizeof trial);
    const float f = evaluate_model(*ws, p, 60.0f, 0.0f);
    EXPECT_EQ(bits(f), bits(evaluate_model(*fresh, p, 60.0f, 0.0f)));
    EXPECT_EQ(std::memcmp(ws->mval, fresh->mval, 20 * sizeof(float)), 0);
  }
}

struct BoundaryCase {
  const char *name;
  float mean0, mean1;
  int32_t bound1;
};

// Six unit bins from 0: the boundary is the number of bins whose lower edge
// does not exceed the midpoint of the two means.
TEST(EstimateStart, BoundariesFromMidpoints) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const BoundaryCase cases[] = {
      {"midpoint on a lower edge belongs to that bin", 2.0f, 4.0f, 4},
      {"midpoint inside bin 2", 2.0f, 3.0f, 3},
      {"midpoint below x0", -5.0f, -3.0f, 0},
      {"midpoint beyond the last bin", 9.0f, 11.0f, 6},
      {"midpoint on the upper edge of the last bin", 5.0f, 7.0f, 6},
      {"midpoint not a number", nan, 4.0f, 0},
  };
  for (const BoundaryCase &c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = poisoned_workspace();
    const Problem p = problem(2, 6, MIXFIT_METHOD_CHI2);
    for (int32_t j = 0; j < 6; ++j) ws->ybin[j] = 1.0f;
    ws->par[2] = c.mean0;
    ws->par[3] = c.mean1;
    FitState<float> st;
    estimate_start(*ws, p, st);
    EXPECT_EQ(ws->bound[0], 0);
    EXPECT_EQ(ws->bound[1], c.bound1);
    EXPECT_EQ(ws->bound[2], 6);
    EXPECT_EQ(ws->sy[0], static_cast<float>(c.bound1));
    EXPECT_EQ(ws->sy[1], static_cast<float>(6 - c.bound1));
  }
}

TEST(EstimateStart, MomentsOfEachShare) {
  auto ws = poisoned_workspace();
  const Problem p = problem(2, 6, MIXFIT_METHOD_LSQ, 1.0f, 2.0f);
  // Bins at 1, 3, 5 | 7, 9, 11; midpoint of 3 and 9 is 6, inside bin 2.
  const float y[] = {1.0f, 2.0f, 1.0f, 0.0f, 4.0f, 0.0f};
  std::memcpy(ws->ybin, y, sizeof y);
  ws->par[2] = 3.0f;
  ws->par[3] = 9.0f;
  FitState<float> st;
  estimate_start(*ws, p, st);
  EXPECT_EQ(st.ytot, 8.0f);
  // First share: counts 1, 2, 1 at 1, 3, 5: variance 2, area dx * 4.
  EXPECT_EQ(ws->par[0], std::sqrt(2.0f));
  EXPECT_EQ(ws->par[4], 8.0f);
  // Second share: all counts in one bin: variance exactly 0.
  EXPECT_EQ(bits(ws->par[1]), bits(0.0f));
  EXPECT_EQ(ws->par[5], 8.0f);
  EXPECT_EQ(st.atot, 16.0f);
  // Means stay the caller's, and trial is a copy of par.
  EXPECT_EQ(ws->par[2], 3.0f);
  EXPECT_EQ(ws->par[3], 9.0f);
  EXPECT_EQ(std::memcmp(ws->par, ws->trial, 6 * sizeof(float)), 0);
}

TEST(EstimateStart, FractionLikelihoodStartsFromFractions) {
  auto ws = poisoned_workspace();
  const Problem p = problem(2, 4, MIXFIT_METHOD_ML);
  const float y[] = {3.0f, 1.0f, 2.0f, 2.0f};
  std::memcpy(ws->ybin, y, sizeof y);
  ws->par[2] = 0.5f;
  ws->par[3] = 2.5f;
  FitState<float> st;
  estimate_start(*ws, p, st);
  EXPECT_EQ(st.atot, 8.0f);  // the total before normalising
  EXPECT_EQ(ws->par[4], 0.5f);
  EXPECT_EQ(ws->par[5], 0.5f);
}

TEST(EstimateStart, EmptyShareGivesNanSigmaAndZeroArea) {
  auto ws = poisoned_workspace();
  const Problem p = problem(2, 4, MIXFIT_METHOD_CHI2);
  const float y[] = {0.0f, 0.0f, 5.0f, 6.0f};
  std::memcpy(ws->ybin, y, sizeof y);
  ws->par[2] = 0.0f;
  ws->par[3] = 3.0f;
  FitState<float> st;
  estimate_start(*ws, p, st);
  EXPECT_TRUE(std::isnan(ws->par[0]));
  EXPECT_EQ(ws->par[4], 0.0f);
}

// A symmetric system with exactly representable diagonal entries, so that
// damping added in steps gives the same bits as damping added at once.
void fill_system(Workspace<float> &ws, int32_t n) {
  for (int32_t r = 0; r < n; ++r) {
    ws.grad[r] = 0.1f * static_cast<float>(r + 1) - 0.35f;
    for (int32_t c = 0; c < r; ++c) {
      ws.curv[r * ws.curv_stride + c] = 0.3f / static_cast<float>(1 + r + c) - 0.05f;
    }
    ws.curv[r * ws.curv_stride + r] = 2.25f + 0.25f * static_cast<float>(r);
    ws.par[r] = 1.0f + 0.5f * static_cast<float>(r);
  }
}

TEST(SolveDamped, RetryAfterRestoreEqualsFreshSolve) {
  for (const int32_t method : {MIXFIT_METHOD_LSQ, MIXFIT_METHOD_ML, MIXFIT_METHOD_ML_SCALED}) {
    SCOPED_TRACE(method);
    const Problem p = problem(4, 10, method);
    auto retried = poisoned_workspace();
    fill_system(*retried, p.npar());
    auto fresh = std::make_unique<FixedWorkspace<float>>(*retried);

    save_system(*retried, p.npar());
    solve_damped(*retried, p, 64.0f, 0.0f);
    restore_system(*retried, p.nsys(), 64.0f);
    const float atot_retried = solve_damped(*retried, p, 128.0f, 64.0f);

    save_system(*fresh, p.npar());
    const float atot_fresh = solve_damped(*fresh, p, 128.0f, 0.0f);

    EXPECT_EQ(std::memcmp(retried->step, fresh->step, p.nsys() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(retried->trial, fresh->trial, p.npar() * sizeof(float)), 0);
    EXPECT_EQ(bits(atot_retried), bits(atot_fresh));
  }
}

TEST(SolveDamped, SolvesTheDampedSystem) {
  const Problem p = problem(3, 10, MIXFIT_METHOD_LSQ);
  auto ws = poisoned_workspace();
  fill_system(*ws, p.npar());
  const auto original = std::make_unique<FixedWorkspace<float>>(*ws);
  save_system(*ws, p.npar());
  solve_damped(*ws, p, 1.5f, 0.0f);
  // The relative step s solves (C + lambda I) s = g: check the residual in double.
  for (int32_t r = 0; r < p.npar(); ++r) {
    double sum = 0.0;
    for (int32_t c = 0; c < p.npar(); ++c) {
      const int32_t hi = r > c ? r : c, lo = r > c ? c : r;
      double a = original->curv[hi * original->curv_stride + lo];
      if (r == c) a += 1.5;
      sum += a * (static_cast<double>(ws->step[c]) / original->par[c]);
    }
    EXPECT_NEAR(sum, original->grad[r], 1e-5) << r;
    EXPECT_EQ(ws->trial[r], original->par[r] + ws->step[r]);
  }
}

TEST(SolveDamped, DependentLastFraction) {
  const Problem p = problem(3, 10, MIXFIT_METHOD_ML);
  auto ws = poisoned_workspace();
  fill_system(*ws, p.npar());
  save_system(*ws, p.npar());
  const float trial_atot = solve_damped(*ws, p, 3.0f, 0.0f);
  EXPECT_EQ(trial_atot, ws->trial[6] + ws->trial[7]);
  EXPECT_EQ(ws->trial[8], 1.0f - trial_atot);
  EXPECT_TRUE(std::isnan(ws->step[8]));  // not part of the system
}

TEST(SolveDamped, OneFractionIsAlwaysOne) {
  const Problem p = problem(1, 10, MIXFIT_METHOD_ML);
  auto ws = poisoned_workspace();
  fill_system(*ws, p.npar());
  save_system(*ws, p.npar());
  EXPECT_EQ(solve_damped(*ws, p, 3.0f, 0.0f), 0.0f);
  EXPECT_EQ(ws->trial[2], 1.0f);
}


// A fit whose last tries all failed built its last system at the parameters
// it returns; with the damping taken off, that system must be the one a new
// build there gives, to the bit, for the standard errors to rely on it.
TEST(UndampSystem, LastSystemOfAFitEqualsABuildAtItsResult) {
  for (const int32_t method : {MIXFIT_METHOD_CHI2, MIXFIT_METHOD_LSQ, MIXFIT_METHOD_ML, MIXFIT_METHOD_ML_SCALED}) {
    for (const int32_t ncomp : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "method " << method << ", " << ncomp << " components");
      const int32_t ctl[MIXFIT_CTL_WORDS] = {ncomp, 40, method, 100};
      float dat[MIXFIT_DAT_Y + 40] = {};
      dat[MIXFIT_DAT_X0] = 0.5f;
      dat[MIXFIT_DAT_DX] = 1.0f;
      for (int32_t k = 0; k < ncomp; ++k) dat[MIXFIT_DAT_PAR + ncomp + k] = 8.0f + 12.0f * static_cast<float>(k);
      for (int32_t j = 0; j < 40; ++j) {
        const float x = 0.5f + static_cast<float>(j);
        dat[MIXFIT_DAT_Y + j] = std::round(300.0f * std::exp(-0.5f * (x - 9.0f) * (x - 9.0f) / 9.0f) +
                                           150.0f * std::exp(-0.5f * (x - 29.0f) * (x - 29.0f) / 16.0f));
      }
      Problem p;
      ASSERT_EQ(read_problem<float>(ctl, dat, p), Invalid::none);  // with the one-component method in force
      auto ws = poisoned_workspace();
      FitState<float> st;
      fit_parameters(*ws, p, dat, st);
      ASSERT_EQ(st.stop, Stop::tries_failed);
      for (int32_t i = 0; i < p.npar(); ++i) ws->trial[i] = ws->par[i];
      evaluate_model(*ws, p, st.ytot, st.atot);
      auto built = std::make_unique<FixedWorkspace<float>>(*ws);
      build_curvature(*built, p, st.ytot, st.atot);

      // The damping is still on: the comparison below sees the difference.
      EXPECT_NE(bits(ws->curv[0]), bits(built->curv[0]));
      undamp_system(*ws, p.nsys());
      for (int32_t r = 0; r < p.nsys(); ++r) {
        EXPECT_EQ(bits(ws->grad[r]), bits(built->grad[r])) << "grad " << r;
        for (int32_t c = 0; c <= r; ++c)
          EXPECT_EQ(bits(ws->curv[r * ws->curv_stride + c]), bits(built->curv[r * built->curv_stride + c])) << r << ", " << c;
      }
    }
  }
}

}  // namespace
}  // namespace mixfit_core
