// Fits of weighted histograms on the model path: counts with a variance of
// their own, through the engine's settings (Settings.variances). The
// derivatives of the weighted measures are checked with the others', in
// test_model_derivatives.cpp; their errors against an independent
// minimiser by bench/weighted_study.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "boundary/report.hpp"
#include "engine/simd.hpp"
#include "float_bits.hpp"
#include "model_fit_support.hpp"

namespace mixfit_core {
namespace {

using mixfit_ex_test::DoubleBlocks;
using mixfit_ex_test::two_peaks;

constexpr int32_t ncomp = 2;

struct WeightedFit {
  int32_t status;
  std::vector<double> dat;
  mixfit_report report;
};

// The fit of the two peaks' means from counts of the given variances (null:
// Poisson counts) under a method, with means moved in sigmas, until no try
// lowers the measure (no goal): fits that differ only in rounding then end
// as close as the measure can tell.
WeightedFit fit_counts(int32_t method, Bins bins, const std::vector<double> &counts,
                       const std::vector<double> *variances, int32_t background = 0) {
  DoubleBlocks b = mixfit_ex_test::double_blocks(method, {10.0, 20.0}, counts);
  Settings s;
  s.bins = bins;
  s.sigma_steps = true;
  s.estimates_distance = true;
  s.refined_start = true;
  s.constraints.background = background;
  s.variances = variances == nullptr ? nullptr : variances->data();
  Problem p;
  EXPECT_EQ(read_problem<double>(b.ctl.data(), b.dat.data(), p, s), Invalid::none);
  WeightedFit f{0, {}, {}};
  clear_report(f.report);
  f.status = fit_and_report<double>(b.ctl.data(), p, b.dat.data(), f.report, Start::moments, true);
  f.dat = b.dat;
  return f;
}

double word(const WeightedFit &f, int32_t i) { return f.dat[MIXFIT_DAT_PAR + i]; }

// Every count and variance of a histogram whose events all weigh w: the
// counts w n, the variances w^2 n.
struct Scaled {
  std::vector<double> y, v;
};

Scaled weighing_all(const std::vector<double> &n, double w) {
  Scaled s;
  for (double c : n) {
    s.y.push_back(w * c);
    s.v.push_back(w * w * c);
  }
  return s;
}

void expect_relative(double actual, double expected, double tol, const char *what) {
  EXPECT_NEAR(actual, expected, tol * std::fabs(expected)) << what;
}

struct EqualWeightsCase {
  const char *name;
  int32_t method;
  Bins bins;
  int32_t background;
};

// Events that all weigh w make a histogram w times the one of unit weights,
// of w^2 times its variances: the same sigmas and means with the same
// errors, the areas and background w times theirs with w times their
// errors, and the same chi-square and scaled Poisson likelihood. The
// reference has unit weights (v = n) rather than none, since chi-square
// and least squares divide by the variance given, not the model's.
// Tolerant: the two fits differ in rounding and end where the measure no
// longer falls, within about 1e-8 of each other.
TEST(WeightedFit, AllEqualWeightsScaleTheAreasAndTheirErrorsAlone) {
  const EqualWeightsCase cases[] = {
      {"chi-square, integrated", MIXFIT_METHOD_CHI2, Bins::integrated, 0},
      {"chi-square, centre, constant background", MIXFIT_METHOD_CHI2, Bins::centre, 1},
      {"least squares, integrated", MIXFIT_METHOD_LSQ, Bins::integrated, 0},
      {"least squares, centre", MIXFIT_METHOD_LSQ, Bins::centre, 0},
      {"multinomial", MIXFIT_METHOD_ML, Bins::integrated, 0},
      {"extended Poisson", MIXFIT_METHOD_ML_SCALED, Bins::integrated, 0},
      {"extended Poisson, linear background", MIXFIT_METHOD_ML_SCALED, Bins::integrated, 2},
  };
  const double tol = 1e-6;
  for (const EqualWeightsCase &c : cases) {
    const WeightedFit unit = fit_counts(c.method, c.bins, two_peaks, &two_peaks, c.background);
    ASSERT_EQ(unit.status, MIXFIT_OK) << c.name;
    for (const double w : {0.37, 2.5}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", weight " << w);
      const Scaled s = weighing_all(two_peaks, w);
      const WeightedFit f = fit_counts(c.method, c.bins, s.y, &s.v, c.background);
      ASSERT_EQ(f.status, MIXFIT_OK);
      const mixfit_report &r = f.report, &u = unit.report;
      for (int32_t k = 0; k < ncomp; ++k) {
        expect_relative(word(f, k), word(unit, k), tol, "sigma");
        expect_relative(word(f, ncomp + k), word(unit, ncomp + k), tol, "mean");
        expect_relative(word(f, 2 * ncomp + k), w * word(unit, 2 * ncomp + k), tol, "area");
        expect_relative(r.se_sigma[k], u.se_sigma[k], tol, "error of sigma");
        expect_relative(r.se_mean[k], u.se_mean[k], tol, "error of mean");
        expect_relative(r.se_area[k], w * u.se_area[k], tol, "error of area");
      }
      for (int32_t t = 0; t < c.background; ++t) {
        EXPECT_NEAR(f.dat[MIXFIT_DAT_B0 + t], w * unit.dat[MIXFIT_DAT_B0 + t], tol * w * u.se_background[t])
            << "background";
        expect_relative(r.se_background[t], w * u.se_background[t], tol, "error of background");
      }
      expect_relative(r.chi2, u.chi2, tol, "chi2");
      expect_relative(r.loglik, u.loglik, tol, "loglik");
    }
  }
}

// Unit weights (every variance its count) are Poisson counts to the
// likelihoods: the same fit bit for bit, errors and log-likelihood too,
// since a weight of 1 changes no operation's result. (Not chi-square,
// which divides by the variances given, the counts, instead of the
// expectations.)
TEST(WeightedFit, UnitWeightsGiveTheLikelihoodsPoissonFitExactly) {
  for (const int32_t method : {MIXFIT_METHOD_ML, MIXFIT_METHOD_ML_SCALED}) {
    SCOPED_TRACE(method);
    const WeightedFit unit = fit_counts(method, Bins::integrated, two_peaks, &two_peaks);
    const WeightedFit poisson = fit_counts(method, Bins::integrated, two_peaks, nullptr);
    ASSERT_EQ(poisson.status, MIXFIT_OK);
    EXPECT_EQ(unit.status, poisson.status);
    for (int32_t i = 0; i < 3 * ncomp; ++i) EXPECT_EQ(word(unit, i), word(poisson, i)) << "word " << i;
    for (int32_t k = 0; k < ncomp; ++k) {
      EXPECT_EQ(unit.report.se_sigma[k], poisson.report.se_sigma[k]);
      EXPECT_EQ(unit.report.se_mean[k], poisson.report.se_mean[k]);
      EXPECT_EQ(unit.report.se_area[k], poisson.report.se_area[k]);
    }
    EXPECT_EQ(unit.report.loglik, poisson.report.loglik);
  }
}

// Unlike weights: bin j's events weigh 0.5 + 0.25 (j mod 4).
Scaled weighing_unlike(const std::vector<double> &n) {
  Scaled s;
  for (size_t j = 0; j < n.size(); ++j) {
    const double w = 0.5 + 0.25 * static_cast<double>(j % 4);
    s.y.push_back(w * n[j]);
    s.v.push_back(w * w * n[j]);
  }
  return s;
}

// The multinomial is the extended likelihood with its common scale profiled
// out, the scale being sum w y / sum w m: with no counts outside the bins
// both return the same components, however unlike the weights.
TEST(WeightedFit, MultinomialReturnsTheExtendedLikelihoodsComponents) {
  const Scaled s = weighing_unlike(two_peaks);
  const WeightedFit multinomial = fit_counts(MIXFIT_METHOD_ML, Bins::integrated, s.y, &s.v);
  const WeightedFit extended = fit_counts(MIXFIT_METHOD_ML_SCALED, Bins::integrated, s.y, &s.v);
  ASSERT_EQ(multinomial.status, MIXFIT_OK);
  ASSERT_EQ(extended.status, MIXFIT_OK);
  for (int32_t i = 0; i < 3 * ncomp; ++i) {
    EXPECT_NEAR(word(multinomial, i), word(extended, i), 1e-6 * std::fabs(word(extended, i))) << "word " << i;
  }
}

// The integrated model of the fit's returned components in each bin of the
// two peaks' histogram (x0 0.5, dx 1).
std::vector<double> returned_model(const WeightedFit &f) {
  std::vector<double> m;
  for (size_t j = 0; j < two_peaks.size(); ++j) {
    const double lo = static_cast<double>(j), hi = lo + 1.0;
    double sum = 0.0;
    for (int32_t k = 0; k < ncomp; ++k) {
      const double sigma = word(f, k), mu = word(f, ncomp + k), area = word(f, 2 * ncomp + k);
      sum += area * 0.5 * (std::erfc((lo - mu) / (sigma * std::sqrt(2.0))) -
                           std::erfc((hi - mu) / (sigma * std::sqrt(2.0))));
    }
    m.push_back(sum);
  }
  return m;
}

// The measure, chi-square and scaled Poisson log-likelihood of the returned
// components, written here from their formulas: each bin of count y > 0 and
// variance v weighs w = y / v, and an empty bin (the histogram's outermost)
// the histogram's sum y / sum v, its variance m / w.
struct Sums {
  double chi2 = 0.0, extended = 0.0, loglik = 0.0;
};

Sums sums_at_result(const WeightedFit &f, const Scaled &s) {
  const std::vector<double> m = returned_model(f);
  double counts = 0.0, variances = 0.0;
  for (size_t j = 0; j < m.size(); ++j) {
    counts += s.y[j];
    variances += s.v[j];
  }
  Sums sum;
  for (size_t j = 0; j < m.size(); ++j) {
    const double y = s.y[j], w = y > 0.0 ? y / s.v[j] : counts / variances, v = y > 0.0 ? s.v[j] : m[j] / w;
    sum.chi2 += (y - m[j]) * (y - m[j]) / v;
    sum.extended += w * (m[j] - y * std::log(m[j]));
    const double effective = w * y;
    sum.loglik += (y > 0.0 ? effective * std::log(w * m[j]) : 0.0) - w * m[j] - std::lgamma(effective + 1.0);
  }
  return sum;
}

// The measure the fit reports and its goodness of fit, against the sums
// at its result: chi-square over the given variances, the extended
// likelihood weighted, the log-likelihood of the effective counts.
// Tolerant only for the rounding of sums over 30 bins.
TEST(WeightedFit, MeasureAndGoodnessOfFitFollowTheVariances) {
  const Scaled s = weighing_unlike(two_peaks);
  for (const int32_t method : {MIXFIT_METHOD_CHI2, MIXFIT_METHOD_ML_SCALED}) {
    SCOPED_TRACE(method);
    const WeightedFit f = fit_counts(method, Bins::integrated, s.y, &s.v);
    ASSERT_EQ(f.status, MIXFIT_OK);
    const Sums expected = sums_at_result(f, s);
    const double measure = method == MIXFIT_METHOD_CHI2 ? expected.chi2 : expected.extended;
    EXPECT_NEAR(f.report.measure, measure, 1e-9 * std::fabs(measure));
    EXPECT_NEAR(f.report.chi2, expected.chi2, 1e-9 * expected.chi2);
    EXPECT_NEAR(f.report.loglik, expected.loglik, 1e-9 * std::fabs(expected.loglik));
  }
}

// Every build of the phases (portable, AVX2, AVX-512) fits weighted counts
// to the same bits, errors and goodness of fit included, for every measure
// that takes variances.
TEST(WeightedFit, EveryVectorPathGivesTheSameBits) {
  if (widest_vector_path() == VectorPath::portable) GTEST_SKIP() << "no wider vectors on this processor";
  const Scaled s = weighing_unlike(two_peaks);
  const std::pair<int32_t, Bins> measures[] = {
      {MIXFIT_METHOD_CHI2, Bins::integrated}, {MIXFIT_METHOD_LSQ, Bins::integrated},
      {MIXFIT_METHOD_ML, Bins::integrated},   {MIXFIT_METHOD_ML_SCALED, Bins::integrated},
      {MIXFIT_METHOD_CHI2, Bins::centre},     {MIXFIT_METHOD_LSQ, Bins::centre},
  };
  for (const auto &[method, bins] : measures) {
    limit_vector_path(VectorPath::portable);
    const WeightedFit portable = fit_counts(method, bins, s.y, &s.v);
    for (const VectorPath path : {VectorPath::avx2, VectorPath::avx512}) {
      if (path > widest_vector_path()) continue;
      SCOPED_TRACE(::testing::Message() << "method " << method << (bins == Bins::centre ? ", centre" : "")
                                        << ", path " << static_cast<int32_t>(path));
      limit_vector_path(path);
      const WeightedFit f = fit_counts(method, bins, s.y, &s.v);
      for (size_t i = 0; i < f.dat.size(); ++i) EXPECT_EQ(bits(f.dat[i]), bits(portable.dat[i])) << "dat word " << i;
      for (int32_t k = 0; k < ncomp; ++k) {
        EXPECT_EQ(bits(f.report.se_sigma[k]), bits(portable.report.se_sigma[k]));
        EXPECT_EQ(bits(f.report.se_mean[k]), bits(portable.report.se_mean[k]));
        EXPECT_EQ(bits(f.report.se_area[k]), bits(portable.report.se_area[k]));
      }
      EXPECT_EQ(bits(f.report.chi2), bits(portable.report.chi2));
      EXPECT_EQ(bits(f.report.loglik), bits(portable.report.loglik));
    }
  }
  limit_vector_path(VectorPath::avx512);
}

}  // namespace
}  // namespace mixfit_core
