// Whole calls of mixfit_ex: the status and report on every path, the same
// bits as mixfit, goodness of fit, and the promises of a re-entrant call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "boundary/fit.hpp"
#include "engine/engine.hpp"
#include "engine/goodness_of_fit.hpp"
#include "mixfit.h"
#include "test_ex_support.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "allocation_counter.hpp"

namespace mixfit_ex_test {
namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// Two peaks in 30 bins: an ordinary histogram that every measure fits.
const std::vector<float> two_peaks = {0,  0,  0,  1,  3,  10, 26, 55, 90, 116, 116, 91, 57, 30, 17,
                                      16, 21, 28, 35, 39, 39, 35, 28, 20, 13, 7,  4,  2,  1,  0};

Blocks two_peak_call(int32_t method, int32_t maxiter) {
  return make_blocks(2, 30, method, maxiter, 0.5f, 1.0f, {8.0f, 22.0f}, two_peaks);
}

// A report whose every field holds its sentinel.
void expect_untouched_report(const mixfit_report &r) {
  EXPECT_EQ(r.method, -1);
  EXPECT_EQ(r.stop, -1);
  EXPECT_EQ(r.accepted, -1);
  EXPECT_EQ(r.tries, -1);
  EXPECT_TRUE(std::isnan(r.start_measure));
  EXPECT_TRUE(std::isnan(r.final_measure));
  EXPECT_TRUE(std::isnan(r.lambda));
  EXPECT_EQ(r.dof, -1);
  EXPECT_TRUE(std::isnan(r.chi2));
  EXPECT_TRUE(std::isnan(r.loglik));
  for (int32_t k = 0; k < MIXFIT_MAX_COMP; ++k) {
    EXPECT_TRUE(std::isnan(r.se_sigma[k]) && std::isnan(r.se_mean[k]) && std::isnan(r.se_area[k]));
  }
}

// A report filled with values a fit could never produce, so that every
// field the call leaves alone shows.
mixfit_report garbage_report() {
  mixfit_report r;
  std::memset(&r, 0x5A, sizeof r);
  return r;
}

struct InvalidCase {
  const char *name;
  int32_t ncomp, nbins, method;
  float x0, dx;
  int32_t status;
};

TEST(MixfitExStatus, RefusesEachInvalidInputAndWritesWhatMixfitWrites) {
  const InvalidCase cases[] = {
      {"no components", 0, 30, 1, 0.5f, 1.0f, MIXFIT_BAD_NCOMP},
      {"eleven components", 11, 30, 1, 0.5f, 1.0f, MIXFIT_BAD_NCOMP},
      {"negative components", -3, 30, 1, 0.5f, 1.0f, MIXFIT_BAD_NCOMP},
      {"no bins", 2, 0, 1, 0.5f, 1.0f, MIXFIT_BAD_NBINS},
      {"101 bins", 2, 101, 1, 0.5f, 1.0f, MIXFIT_BAD_NBINS},
      {"method 0", 2, 30, 0, 0.5f, 1.0f, MIXFIT_BAD_METHOD},
      {"method 5", 2, 30, 5, 0.5f, 1.0f, MIXFIT_BAD_METHOD},
      {"x0 infinite", 2, 30, 1, inf_f, 1.0f, MIXFIT_BAD_X0},
      {"x0 NaN", 2, 30, 1, nan_f, 1.0f, MIXFIT_BAD_X0},
      {"dx zero", 2, 30, 1, 0.5f, 0.0f, MIXFIT_BAD_DX},
      {"dx negative", 2, 30, 1, 0.5f, -1.0f, MIXFIT_BAD_DX},
      {"dx NaN", 2, 30, 1, 0.5f, nan_f, MIXFIT_BAD_DX},
      {"dx infinite", 2, 30, 1, 0.5f, inf_f, MIXFIT_BAD_DX},
      // Several faults: the first in the order ncomp, nbins, method, x0, dx.
      {"ncomp and nbins", 0, 0, 9, nan_f, 0.0f, MIXFIT_BAD_NCOMP},
      {"nbins and method", 2, 101, 9, nan_f, 0.0f, MIXFIT_BAD_NBINS},
      {"method and x0", 2, 30, 9, nan_f, 0.0f, MIXFIT_BAD_METHOD},
      {"x0 and dx", 2, 30, 1, nan_f, 0.0f, MIXFIT_BAD_X0},
  };
  for (const InvalidCase &c : cases) {
    SCOPED_TRACE(c.name);
    Blocks ex = make_blocks(c.ncomp, c.nbins, c.method, 100, c.x0, c.dx, {8.0f, 22.0f}, two_peaks);
    Blocks plain = ex;
    const Blocks before = ex;
    mixfit_report r = garbage_report();
    EXPECT_EQ(mixfit_ex(ex.ctl.data(), ex.dat.data(), &r), c.status);
    mixfit(plain.ctl.data(), plain.dat.data());
    expect_untouched_report(r);
    EXPECT_EQ(ex.ctl, before.ctl);
    ASSERT_EQ(ex.dat.size(), plain.dat.size());
    for (size_t i = 0; i < ex.dat.size(); ++i) EXPECT_EQ(bits(ex.dat[i]), bits(plain.dat[i])) << "word " << i;
    // The parameter section is NaN exactly when ncomp says how long it is.
    const bool marked = c.ncomp >= 1 && c.ncomp <= MIXFIT_MAX_COMP;
    EXPECT_EQ(bits(ex.dat[MIXFIT_DAT_PAR]), marked ? 0x7FC00000u : bits(before.dat[MIXFIT_DAT_PAR]));
  }
}

TEST(MixfitExStatus, NullBlocksWriteNothing) {
  Blocks b = two_peak_call(MIXFIT_METHOD_CHI2, 100);
  const Blocks before = b;
  mixfit_report r = garbage_report();
  EXPECT_EQ(mixfit_ex(nullptr, b.dat.data(), &r), MIXFIT_BAD_POINTER);
  expect_untouched_report(r);
  r = garbage_report();
  EXPECT_EQ(mixfit_ex(b.ctl.data(), nullptr, &r), MIXFIT_BAD_POINTER);
  expect_untouched_report(r);
  EXPECT_EQ(mixfit_ex(nullptr, nullptr, nullptr), MIXFIT_BAD_POINTER);
  EXPECT_EQ(b.dat, before.dat);
}

// Outcomes of calls that pass validation.
struct OutcomeCase {
  const char *name;
  Blocks blocks;
  int32_t status;
  int32_t stop;
};

// Component 0's share (bins 0 to 9, below the midpoint 10.5) holds no counts.
Blocks empty_share() {
  std::vector<float> y(30, 0.0f);
  for (int32_t j = 12; j < 30; ++j) y[j] = 10.0f;
  return make_blocks(2, 30, MIXFIT_METHOD_ML_SCALED, 100, 0.5f, 1.0f, {5.0f, 16.0f}, y);
}

// A lone count in bin 29, some 28 sigma from both narrow components, gives
// chi-square an infinite start and a NaN gradient: every step is NaN.
Blocks unreachable_count() {
  std::vector<float> y(60, 0.0f);
  y[0] = y[1] = y[58] = y[59] = 500.0f;
  y[29] = 1.0f;
  return make_blocks(2, 60, MIXFIT_METHOD_CHI2, 100, 0.0f, 1.0f, {0.5f, 58.5f}, y);
}

// Least squares on noise drives a sigma and an area below zero (found by a
// search over random histograms).
Blocks negative_result() {
  const std::vector<float> y = {0, 1, 3, 0, 2, 0, 0, 2, 4, 4, 2, 5, 1, 4, 5, 2, 3, 2, 5, 4, 5, 3, 1, 3, 5};
  return make_blocks(2, 25, MIXFIT_METHOD_LSQ, 1000, 0.0f, 1.0f, {6.25f, 18.75f}, y);
}

// One peak centred on 0: a mean of exactly 0 cannot take a relative step.
// (Under the likelihoods the moments of this symmetric peak are already the
// best fit, and no step is taken at all; least squares moves sigma and area.)
Blocks mean_at_zero() {
  std::vector<float> y;
  for (int32_t j = 0; j < 31; ++j) y.push_back(std::round(400.0f * std::exp(-0.02f * (j - 15) * (j - 15))));
  return make_blocks(1, 31, MIXFIT_METHOD_CHI2, 100, -15.0f, 1.0f, {0.0f}, y);
}

// The same peak under the scaled likelihood: its moments are its best fit.
Blocks start_is_best() {
  Blocks b = mean_at_zero();
  b.ctl[MIXFIT_CTL_METHOD] = MIXFIT_METHOD_ML_SCALED;
  return b;
}

// Least squares with as many parameters as bins leaves no residual variance.
Blocks no_degrees_of_freedom() {
  return make_blocks(1, 3, MIXFIT_METHOD_CHI2, 100, 0.0f, 1.0f, {1.0f}, {20.0f, 50.0f, 30.0f});
}

TEST(MixfitExStatus, SaysWhatHappenedToAFit) {
  const OutcomeCase cases[] = {
      {"converges", two_peak_call(MIXFIT_METHOD_ML_SCALED, 1000), MIXFIT_OK, MIXFIT_STOP_TRIES},
      {"stops at the limit", two_peak_call(MIXFIT_METHOD_CHI2, 2), MIXFIT_OK, MIXFIT_STOP_LIMIT},
      {"no iteration asked for", two_peak_call(MIXFIT_METHOD_LSQ, -1), MIXFIT_OK, MIXFIT_STOP_NONE},
      {"empty share", empty_share(), MIXFIT_NAN_START, MIXFIT_STOP_TRIES},
      {"empty share, no iteration", [] {
         Blocks b = empty_share();
         b.ctl[MIXFIT_CTL_MAXITER] = -1;
         return b;
       }(), MIXFIT_NAN_START, MIXFIT_STOP_NONE},
      {"unreachable count", unreachable_count(), MIXFIT_NO_STEP, MIXFIT_STOP_TRIES},
      {"start is the best fit", start_is_best(), MIXFIT_NO_STEP, MIXFIT_STOP_TRIES},
      {"negative sigma and area", negative_result(), MIXFIT_BAD_RESULT, MIXFIT_STOP_TRIES},
      {"mean at zero", mean_at_zero(), MIXFIT_NO_ERRORS, MIXFIT_STOP_TRIES},
      {"no degrees of freedom", no_degrees_of_freedom(), MIXFIT_NO_ERRORS, MIXFIT_STOP_TRIES},
  };
  for (const OutcomeCase &c : cases) {
    SCOPED_TRACE(c.name);
    Blocks b = c.blocks;
    mixfit_report r = garbage_report();
    EXPECT_EQ(mixfit_ex(b.ctl.data(), b.dat.data(), &r), c.status) << mixfit_status_text(c.status);
    EXPECT_EQ(r.stop, c.stop);
  }
}

TEST(MixfitExStatus, ErrorsGoMissingOnlyWhereTheFitCannotMove) {
  Blocks b = mean_at_zero();
  mixfit_report r;
  ASSERT_EQ(mixfit_ex(b.ctl.data(), b.dat.data(), &r), MIXFIT_NO_ERRORS);
  EXPECT_EQ(b.dat[MIXFIT_DAT_PAR + 1], 0.0f);  // the mean stayed where it started
  EXPECT_TRUE(std::isnan(r.se_mean[0]));
  EXPECT_GT(r.se_sigma[0], 0.0);
  EXPECT_GT(r.se_area[0], 0.0);
}

TEST(MixfitExStatus, EveryCodeHasItsOwnText) {
  const int32_t codes[] = {MIXFIT_OK,         MIXFIT_BAD_NCOMP, MIXFIT_BAD_NBINS,  MIXFIT_BAD_METHOD,
                           MIXFIT_BAD_X0,     MIXFIT_BAD_DX,    MIXFIT_BAD_POINTER, MIXFIT_NAN_START,
                           MIXFIT_NO_STEP,    MIXFIT_BAD_RESULT, MIXFIT_NO_ERRORS,  MIXFIT_OUTSIDE,
                           MIXFIT_UNRESOLVED, MIXFIT_BAD_MODEL_SIZE,
                           MIXFIT_BAD_MODEL_CODE, MIXFIT_BAD_TOLERANCE, MIXFIT_BAD_FIXED,
                           MIXFIT_BAD_GROUP,  MIXFIT_BAD_BACKGROUND, MIXFIT_NOTHING_FREE, MIXFIT_BAD_COUNTS,
                           MIXFIT_BAD_BOUND,  MIXFIT_BAD_VARIANCES, MIXFIT_BAD_TABLE, MIXFIT_SMALL_WORKSPACE,
                           MIXFIT_NO_MEMORY, MIXFIT_BAD_SIZE};
  std::set<std::string> texts;
  for (int32_t code : codes) {
    ASSERT_NE(mixfit_status_text(code), nullptr);
    texts.insert(mixfit_status_text(code));
  }
  EXPECT_EQ(texts.size(), std::size(codes));
  const std::string unknown = mixfit_status_text(-42);
  EXPECT_EQ(texts.count(unknown), 0u);
  EXPECT_EQ(unknown, mixfit_status_text(16));
}

// The report of a fit that ran, checked against the rules of the iteration.
void expect_consistent_report(const Blocks &b, const mixfit_report &r) {
  const int32_t maxiter = b.ctl[MIXFIT_CTL_MAXITER];
  switch (r.stop) {
    case MIXFIT_STOP_NONE:
      EXPECT_EQ(r.accepted, 0);
      EXPECT_EQ(r.tries, 0);
      EXPECT_TRUE(std::isnan(r.lambda));
      EXPECT_EQ(bits(r.final_measure), bits(r.start_measure));
      return;
    case MIXFIT_STOP_LIMIT:
      EXPECT_EQ(r.accepted, maxiter + 1);
      break;
    case MIXFIT_STOP_TRIES:
      EXPECT_GE(r.tries, r.accepted + 11);  // the last iteration failed all its tries
      break;
    default:
      ADD_FAILURE() << "stop " << r.stop;
  }
  // Every accepted try halves the damping and every rejected one doubles it.
  EXPECT_EQ(r.lambda, std::ldexp(10000.0f, r.tries - 2 * r.accepted));
  if (r.accepted > 0) {
    EXPECT_LT(r.final_measure, r.start_measure);
  }
  EXPECT_EQ(r.dof, b.ctl[MIXFIT_CTL_NBINS] - 3 * b.ctl[MIXFIT_CTL_NCOMP]);
  for (int32_t k = b.ctl[MIXFIT_CTL_NCOMP]; k < MIXFIT_MAX_COMP; ++k) {
    EXPECT_TRUE(std::isnan(r.se_sigma[k]) && std::isnan(r.se_mean[k]) && std::isnan(r.se_area[k]));
  }
}

struct MethodCase {
  int32_t ncomp;
  int32_t method;
  int32_t in_force;
};

TEST(MixfitExReport, NamesTheMethodInForceAndFollowsTheIteration) {
  const MethodCase cases[] = {
      {2, MIXFIT_METHOD_CHI2, MIXFIT_METHOD_CHI2},       {2, MIXFIT_METHOD_LSQ, MIXFIT_METHOD_LSQ},
      {2, MIXFIT_METHOD_ML, MIXFIT_METHOD_ML},           {2, MIXFIT_METHOD_ML_SCALED, MIXFIT_METHOD_ML_SCALED},
      {1, MIXFIT_METHOD_CHI2, MIXFIT_METHOD_LSQ},        {1, MIXFIT_METHOD_LSQ, MIXFIT_METHOD_ML},
      {1, MIXFIT_METHOD_ML, MIXFIT_METHOD_ML_SCALED},    {1, MIXFIT_METHOD_ML_SCALED, MIXFIT_METHOD_ML_SCALED},
  };
  for (const MethodCase &c : cases) {
    for (int32_t maxiter : {-1, 0, 3, 1000}) {
      SCOPED_TRACE("ncomp " + std::to_string(c.ncomp) + ", method " + std::to_string(c.method) +
                   ", maxiter " + std::to_string(maxiter));
      const std::vector<float> means = c.ncomp == 1 ? std::vector<float>{10.0f} : std::vector<float>{8.0f, 22.0f};
      Blocks b = make_blocks(c.ncomp, 30, c.method, maxiter, 0.5f, 1.0f, means, two_peaks);
      mixfit_report r = garbage_report();
      EXPECT_EQ(mixfit_ex(b.ctl.data(), b.dat.data(), &r), MIXFIT_OK);
      EXPECT_EQ(r.method, c.in_force);
      expect_consistent_report(b, r);
    }
  }
}

// Histograms of 1 to 10 components in up to 100 bins, under every method and
// several limits, plus refused and degenerate calls.
std::vector<Blocks> call_table() {
  std::vector<Blocks> calls;
  Sampler sampler(2024u);
  const int32_t sizes[][2] = {{1, 12}, {2, 30}, {3, 47}, {5, 80}, {10, 100}};
  for (const auto &size : sizes) {
    const int32_t n = size[0];
    const int32_t nbins = size[1];
    std::vector<Normal> mixture;
    std::vector<float> means;
    for (int32_t k = 0; k < n; ++k) {
      const double mean = (k + 0.5) * nbins / n;
      mixture.push_back({1.0 / n, mean, 0.12 * nbins / n + 0.6});
      means.push_back(static_cast<float>(mean + 0.7));
    }
    const std::vector<float> y = sample_counts(expected_counts(mixture, 60.0 * nbins, 0.0, 1.0, nbins), sampler);
    for (int32_t method = 1; method <= 4; ++method) {
      for (int32_t maxiter : {-1, 0, 5, 1000}) {
        calls.push_back(make_blocks(n, nbins, method, maxiter, 0.0f, 1.0f, means, y));
      }
    }
  }
  calls.push_back(two_peak_call(MIXFIT_METHOD_ML, 2147483647));
  calls.push_back(make_blocks(3, 30, 1, 100, 0.5f, 0.25f, {3.0f, 4.0f, 5.0f}, two_peaks));
  calls.push_back(empty_share());
  calls.push_back(unreachable_count());
  calls.push_back(negative_result());
  calls.push_back(mean_at_zero());
  calls.push_back(make_blocks(0, 30, 1, 100, 0.5f, 1.0f, {}, two_peaks));
  calls.push_back(make_blocks(2, 101, 1, 100, 0.5f, 1.0f, {8.0f, 22.0f}, two_peaks));
  calls.push_back(make_blocks(2, 30, 1, 100, 0.5f, -1.0f, {8.0f, 22.0f}, two_peaks));
  return calls;
}

TEST(MixfitExBits, SameBlocksAsMixfitWithOrWithoutAReport) {
  for (const Blocks &call : call_table()) {
    SCOPED_TRACE("ncomp " + std::to_string(call.ctl[0]) + ", nbins " + std::to_string(call.ctl[1]) +
                 ", method " + std::to_string(call.ctl[2]) + ", maxiter " + std::to_string(call.ctl[3]));
    Blocks plain = call;
    Blocks reported = call;
    Blocks unreported = call;
    mixfit(plain.ctl.data(), plain.dat.data());
    mixfit_report r;
    const int32_t status = mixfit_ex(reported.ctl.data(), reported.dat.data(), &r);
    EXPECT_EQ(mixfit_ex(unreported.ctl.data(), unreported.dat.data(), nullptr), status);
    EXPECT_EQ(reported.ctl, call.ctl);
    for (size_t i = 0; i < call.dat.size(); ++i) {
      EXPECT_EQ(bits(reported.dat[i]), bits(plain.dat[i])) << "word " << i;
      EXPECT_EQ(bits(unreported.dat[i]), bits(plain.dat[i])) << "word " << i;
    }
  }
}

// The expected count of every bin under the returned parameters, in double:
// the model value under chi-square and least squares, dx times the returned
// mixture (areas in counts) under the likelihoods.
std::vector<double> expected_under_result(const Blocks &b, int32_t method) {
  const int32_t n = b.ctl[MIXFIT_CTL_NCOMP];
  const float *par = b.dat.data() + MIXFIT_DAT_PAR;
  const double x0 = b.dat[MIXFIT_DAT_X0];
  const double dx = b.dat[MIXFIT_DAT_DX];
  const double scale = method >= MIXFIT_METHOD_ML ? dx : 1.0;
  std::vector<double> e;
  for (int32_t j = 0; j < b.ctl[MIXFIT_CTL_NBINS]; ++j) {
    double m = 0.0;
    for (int32_t k = 0; k < n; ++k) {
      const double u = (x0 + j * dx - par[n + k]) / par[k];
      m += double{par[2 * n + k]} * 0.398942 / par[k] * std::exp(-0.5 * u * u);
    }
    e.push_back(scale * m);
  }
  return e;
}

TEST(MixfitExReport, GoodnessOfFitOfTheReturnedParameters) {
  for (int32_t method = 1; method <= 4; ++method) {
    SCOPED_TRACE("method " + std::to_string(method));
    // dx = 2, so that the expected counts of the likelihoods carry dx.
    Blocks b = make_blocks(2, 30, method, 1000, 0.5f, 2.0f, {17.0f, 41.0f}, two_peaks);
    mixfit_report r;
    ASSERT_EQ(mixfit_ex(b.ctl.data(), b.dat.data(), &r), MIXFIT_OK);
    const std::vector<double> e = expected_under_result(b, method);
    double chi2 = 0.0;
    double loglik = 0.0;
    for (size_t j = 0; j < e.size(); ++j) {
      const double y = b.dat[MIXFIT_DAT_Y + j];
      if (e[j] > 0.0) chi2 += (y - e[j]) * (y - e[j]) / e[j];
      loglik += (y > 0.0 ? y * std::log(e[j]) : 0.0) - e[j] - std::lgamma(y + 1.0);
    }
    // Tolerant: the library sums a single-precision model.
    EXPECT_NEAR(r.chi2, chi2, 1e-4 * chi2);
    EXPECT_NEAR(r.loglik, loglik, 1e-5 * std::fabs(loglik));
    EXPECT_EQ(r.dof, 30 - 6);
    // A fit to 1500 counts in 30 bins: chi2 of the order of the dof.
    EXPECT_LT(r.chi2, 3.0 * r.dof);
  }
}

// The goodness of fit of the parameters a fit returns, through the library's
// own phases: the fit, then an evaluation of par.
mixfit_core::GoodnessOfFit goodness_of_par(const Blocks &call) {
  mixfit_core::Problem p;
  EXPECT_EQ(mixfit_core::read_problem<float>(call.ctl.data(), call.dat.data(), p), mixfit_core::Invalid::none);
  auto ws = std::make_unique<mixfit_core::FixedWorkspace<float>>();
  mixfit_core::FitState<float> st;
  mixfit_core::fit_parameters(*ws, p, call.dat.data(), st);
  for (int32_t i = 0; i < p.npar(); ++i) ws->trial[i] = ws->par[i];
  mixfit_core::evaluate_model(*ws, p, st.ytot, st.atot);
  return mixfit_core::goodness_of_fit(*ws, p, st);
}

// A fit ends with a rejected try, whose model the workspace still holds; the
// report must describe the returned parameters instead. The difference is a
// few ulps after tiny last steps, and everything after NaN ones.
TEST(MixfitExReport, DescribesTheReturnedParametersNotTheLastTry) {
  std::vector<Blocks> calls;
  for (int32_t method = 1; method <= 4; ++method) calls.push_back(two_peak_call(method, 1000));
  calls.push_back(unreachable_count());
  for (const Blocks &call : calls) {
    SCOPED_TRACE("method " + std::to_string(call.ctl[MIXFIT_CTL_METHOD]));
    const mixfit_core::GoodnessOfFit expected = goodness_of_par(call);
    Blocks b = call;
    mixfit_report r;
    mixfit_ex(b.ctl.data(), b.dat.data(), &r);
    EXPECT_EQ(r.stop, MIXFIT_STOP_TRIES);
    EXPECT_EQ(bits(r.chi2), bits(expected.chi2));
    EXPECT_EQ(bits(r.loglik), bits(expected.loglik));
    EXPECT_TRUE(std::isfinite(r.chi2));
  }
}

TEST(MixfitExReport, LogFactorialMatchesLgamma) {
  for (double y : {0.0, 0.5, 1.0, 2.0, 7.0, 14.999, 15.0, 15.5, 16.0, 100.0, 12345.6, 1e9}) {
    SCOPED_TRACE(y);
    EXPECT_NEAR(mixfit_core::log_factorial(y), std::lgamma(y + 1.0), 1e-13 * std::fmax(1.0, std::lgamma(y + 1.0)));
  }
  EXPECT_TRUE(std::isnan(mixfit_core::log_factorial(-1.0)));
  EXPECT_TRUE(std::isnan(mixfit_core::log_factorial(std::nan(""))));
}

TEST(MixfitExPromises, AllocatesNothing) {
  const mixfit_model model = precise_model();
  for (int32_t method = 1; method <= 4; ++method) {
    Blocks b = make_blocks(2, 30, method, 1000, 0.5f, 1.0f, {8.0f, 22.0f}, two_peaks);
    DoubleBlocks d = widened(b);
    mixfit_report r;
    allocations = 0;
    counting = true;
    mixfit_ex(b.ctl.data(), b.dat.data(), &r);
    mixfit_fit(d.ctl.data(), d.dat.data(), &model, &r);
    counting = false;
    EXPECT_EQ(allocations, 0) << "method " << method;
  }
}

// Leaves NaN bit patterns in the stack below the caller's frame, where the
// next call's workspace will lie: deep enough for a fit in double.
__attribute__((noinline)) void dirty_the_stack() {
  volatile unsigned char junk[512 * 1024];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xFF;
}

TEST(MixfitExPromises, ReadsNothingOfTheStackItDidNotWrite) {
  // A fit whose moment split leaves every boundary to be computed.
  for (int32_t method = 1; method <= 4; ++method) {
    SCOPED_TRACE(method);
    Blocks clean = make_blocks(3, 30, method, 1000, 0.5f, 1.0f, {5.0f, 12.0f, 22.0f}, two_peaks);
    Blocks dirty = clean;
    mixfit_report rc;
    mixfit_report rd;
    const int32_t sc = mixfit_ex(clean.ctl.data(), clean.dat.data(), &rc);
    dirty_the_stack();
    EXPECT_EQ(mixfit_ex(dirty.ctl.data(), dirty.dat.data(), &rd), sc);
    for (size_t i = 0; i < clean.dat.size(); ++i) EXPECT_EQ(bits(clean.dat[i]), bits(dirty.dat[i]));
    EXPECT_EQ(std::memcmp(&rc, &rd, sizeof rc), 0);

    const mixfit_model model = precise_model();
    DoubleBlocks model_clean = widened(clean), model_dirty = widened(clean);
    const int32_t mc = mixfit_fit(model_clean.ctl.data(), model_clean.dat.data(), &model, &rc);
    dirty_the_stack();
    EXPECT_EQ(mixfit_fit(model_dirty.ctl.data(), model_dirty.dat.data(), &model, &rd), mc);
    for (size_t i = 0; i < model_clean.dat.size(); ++i) EXPECT_EQ(bits(model_clean.dat[i]), bits(model_dirty.dat[i]));
    EXPECT_EQ(std::memcmp(&rc, &rd, sizeof rc), 0);
  }
}

#if defined(__x86_64__) || defined(__i386__)
TEST(MixfitExPromises, RunsInTheDefaultFloatingPointEnvironment) {
  Blocks plain = two_peak_call(MIXFIT_METHOD_ML, 1000);
  Blocks odd = plain;
  mixfit_report rp;
  mixfit_report ro;
  mixfit_ex(plain.ctl.data(), plain.dat.data(), &rp);
  // Flush to zero, denormals are zero, round toward zero.
  const unsigned caller = (_mm_getcsr() | 0x8040u | 0x6000u);
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(caller);
  mixfit_ex(odd.ctl.data(), odd.dat.data(), &ro);
  const unsigned after = _mm_getcsr();
  _mm_setcsr(saved);
  EXPECT_EQ(after, caller);
  for (size_t i = 0; i < plain.dat.size(); ++i) EXPECT_EQ(bits(plain.dat[i]), bits(odd.dat[i]));
  EXPECT_EQ(std::memcmp(&rp, &ro, sizeof rp), 0);
}
#endif

}  // namespace
}  // namespace mixfit_ex_test
