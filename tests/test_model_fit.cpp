// mixfit_fit: the classic rules through it, the model's fields refused one
// by one, what the tolerance and the errors switch change, fits anywhere on
// the axis, and the covariance it reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mixfit.h"
#include "model_fit_support.hpp"

namespace mixfit_ex_test {
namespace {

// The report's fields up to the standard errors, where mixfit_ex's report
// ends; then the fields of mixfit_fit.
constexpr size_t classic_report_bytes = offsetof(mixfit_report, measure);

TEST(ModelFit, ClassicRulesGiveMixfitExWidened) {
  mixfit_model classic;
  mixfit_model_init(&classic);
  for (int32_t method = MIXFIT_METHOD_CHI2; method <= MIXFIT_METHOD_ML_SCALED; ++method) {
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(std::to_string(method) + (whole ? " whole start" : " means"));
      std::vector<float> counts(two_peaks.begin(), two_peaks.end());
      Blocks b = make_blocks(2, 30, method, 100, 0.5f, 1.0f, {8.0f, 22.0f}, counts);
      const float start[] = {3.0f, 4.0f, 8.0f, 22.0f, 600.0f, 400.0f};
      if (whole) std::memcpy(b.dat.data() + MIXFIT_DAT_PAR, start, sizeof start);
      DoubleBlocks d = widened(b);
      mixfit_report expected;
      const int32_t status = whole ? mixfit_ex_from(b.ctl.data(), b.dat.data(), &expected)
                                   : mixfit_ex(b.ctl.data(), b.dat.data(), &expected);
      mixfit_model m = classic;
      m.whole_start = whole ? 1 : 0;
      for (const mixfit_model *model : {whole ? &m : nullptr, &m}) {
        const Fit f = fit_with(d, model);
        EXPECT_EQ(f.status, status);
        EXPECT_EQ(std::memcmp(&f.report, &expected, classic_report_bytes), 0);
        for (size_t i = 0; i < b.dat.size(); ++i) EXPECT_EQ(bits(f.blocks.dat[i]), bits(static_cast<double>(b.dat[i])));
        EXPECT_EQ(f.report.nfree, method == MIXFIT_METHOD_CHI2 || method == MIXFIT_METHOD_LSQ ? 6 : 5);
        EXPECT_EQ(f.report.measure, static_cast<double>(f.report.final_measure));
      }
    }
  }
}

struct BadModel {
  const char *name;
  void (*spoil)(mixfit_model &);
  int32_t status;
};

TEST(ModelFit, EachBadFieldIsRefusedAndWritesWhatAnInvalidCallWrites) {
  const BadModel cases[] = {
      {"size 0", [](mixfit_model &m) { m.size = 0; }, MIXFIT_BAD_MODEL_SIZE},
      {"size of a longer model", [](mixfit_model &m) { m.size += 8; }, MIXFIT_BAD_MODEL_SIZE},
      {"precision 2", [](mixfit_model &m) { m.precision = 2; }, MIXFIT_BAD_MODEL_CODE},
      {"bins -1", [](mixfit_model &m) { m.bins = -1; }, MIXFIT_BAD_MODEL_CODE},
      {"mean steps 3", [](mixfit_model &m) { m.mean_steps = 3; }, MIXFIT_BAD_MODEL_CODE},
      {"errors 2", [](mixfit_model &m) { m.errors = 2; }, MIXFIT_BAD_MODEL_CODE},
      {"whole start 3", [](mixfit_model &m) { m.whole_start = 3; }, MIXFIT_BAD_MODEL_CODE},
      {"background 3", [](mixfit_model &m) { m.background = 3; }, MIXFIT_BAD_MODEL_CODE},
      {"tolerance negative", [](mixfit_model &m) { m.tolerance = -1e-6; }, MIXFIT_BAD_TOLERANCE},
      {"tolerance not a number", [](mixfit_model &m) { m.tolerance = std::nan(""); }, MIXFIT_BAD_TOLERANCE},
      {"outside 2", [](mixfit_model &m) { m.outside = 2; }, MIXFIT_BAD_MODEL_CODE},
      {"outside counts beyond centre bins",
       [](mixfit_model &m) {
         m.outside = 1;
         m.bins = MIXFIT_BINS_CENTRE;
       },
       MIXFIT_BAD_MODEL_CODE},
      {"underflow negative",
       [](mixfit_model &m) {
         m.outside = 1;
         m.underflow = -1.0;
       },
       MIXFIT_BAD_MODEL_CODE},
      {"overflow not finite",
       [](mixfit_model &m) {
         m.outside = 1;
         m.overflow = INFINITY;
       },
       MIXFIT_BAD_MODEL_CODE},
      {"goal negative", [](mixfit_model &m) { m.goal = -1e-9; }, MIXFIT_BAD_TOLERANCE},
      {"goal not a number", [](mixfit_model &m) { m.goal = std::nan(""); }, MIXFIT_BAD_TOLERANCE},
  };
  const DoubleBlocks in = double_blocks(MIXFIT_METHOD_ML_SCALED, {8.0, 22.0}, two_peaks);
  for (const BadModel &c : cases) {
    SCOPED_TRACE(c.name);
    mixfit_model m = precise_model();
    c.spoil(m);
    const Fit f = fit_with(in, &m);
    EXPECT_EQ(f.status, c.status);
    EXPECT_STRNE(mixfit_status_text(f.status), mixfit_status_text(-42));
    for (size_t i = 0; i < in.dat.size(); ++i) {
      const bool section = i >= MIXFIT_DAT_PAR && i < MIXFIT_DAT_PAR + 6;
      // The float quiet NaN, widened, in the parameter section alone.
      EXPECT_EQ(bits(f.blocks.dat[i]), section ? bits(static_cast<double>(std::nanf(""))) : bits(in.dat[i])) << i;
    }
    EXPECT_EQ(f.report.method, -1);
    EXPECT_TRUE(std::isnan(f.report.measure));
  }
}

// Counts known beyond the bins are two more observed regions: at the
// extended Poisson optimum the expected counts of all regions add up to the
// observed ones, so the fitted areas sum to the counts inside and outside
// (without them, nothing ties the mass the model puts outside). A caller
// that knows the model before those fields keeps today's fit, whatever
// lies in memory beyond its size.
TEST(ModelFit, CountsOutsideTheBinsAreFittedAsTwoMoreRegions) {
  std::vector<double> cut(two_peaks.begin() + 8, two_peaks.end());  // the first peak cut through
  const DoubleBlocks in = double_blocks(MIXFIT_METHOD_ML_SCALED, {10.0, 20.0}, cut, 8.5);
  double inside = 0.0;
  for (double y : cut) inside += y;
  // The classic ending: a caller of the older size knows no goal either.
  mixfit_model m = classic_ending(precise_model());
  m.outside = 1;
  m.underflow = 185.0;  // the counts of the bins cut off
  m.overflow = 3.0;
  const Fit known = fit_with(in, &m);
  ASSERT_EQ(known.status, MIXFIT_OK);
  EXPECT_NEAR(parameter(known, 4) + parameter(known, 5), inside + 188.0, 1e-6 * inside);
  EXPECT_EQ(known.report.dof, static_cast<int32_t>(cut.size()) + 2 - 6);

  mixfit_model older = m;
  older.size = static_cast<int32_t>(offsetof(mixfit_model, outside));
  const Fit unknown = fit_with(in, &older);
  m.outside = 0;
  const Fit today = fit_with(in, &m);
  ASSERT_EQ(unknown.status, today.status);
  for (size_t i = 0; i < in.dat.size(); ++i) EXPECT_EQ(bits(unknown.blocks.dat[i]), bits(today.blocks.dat[i])) << i;
  EXPECT_EQ(today.report.dof, static_cast<int32_t>(cut.size()) - 6);
}

TEST(ModelFit, ToleranceStopsEarlyNearTheSameMeasureAndErrorsCanBeSkipped) {
  const DoubleBlocks in = double_blocks(MIXFIT_METHOD_ML_SCALED, {8.0, 22.0}, two_peaks);
  const mixfit_model full = classic_ending(precise_model());
  mixfit_model quick = full;
  quick.tolerance = 1e-6;
  quick.errors = 0;
  const Fit a = fit_with(in, &full);
  const Fit b = fit_with(in, &quick);
  ASSERT_EQ(a.status, MIXFIT_OK);
  EXPECT_EQ(a.report.stop, MIXFIT_STOP_TRIES);
  EXPECT_EQ(b.status, MIXFIT_OK);
  EXPECT_EQ(b.report.stop, MIXFIT_STOP_TOLERANCE);
  EXPECT_LT(b.report.tries, a.report.tries);
  EXPECT_LE(std::fabs(b.report.measure - a.report.measure), 1e-6 * std::fabs(a.report.measure));
  for (int32_t k = 0; k < 2; ++k) {
    EXPECT_TRUE(std::isfinite(a.report.se_sigma[k]) && std::isfinite(a.report.se_area[k]));
    EXPECT_TRUE(std::isnan(b.report.se_sigma[k]) && std::isnan(b.report.se_mean[k]) && std::isnan(b.report.se_area[k]));
  }
  EXPECT_TRUE(std::isnan(b.report.covariance[0]));
  EXPECT_EQ(b.report.nfree, 6);
  EXPECT_TRUE(std::isfinite(b.report.chi2));
}

// Two peaks 3 sigma apart in bins 2 sigma wide: damping keeps an early step
// short, and one short fall would stop the fit 7e-6 of the measure above
// the optimum; the tolerance waits for a second.
TEST(ModelFit, ToleranceWaitsForTwoShortFallsInARow) {
  const std::vector<double> coarse = {0, 3, 835, 6671, 6017, 6069, 521, 2, 0};
  const DoubleBlocks in = double_blocks(MIXFIT_METHOD_ML_SCALED, {5.0, 8.0}, coarse, -1.3997711185563686, 2.0, 500);
  const mixfit_model full = classic_ending(precise_model());
  mixfit_model quick = full;
  quick.tolerance = 1e-6;
  const Fit a = fit_with(in, &full);
  const Fit b = fit_with(in, &quick);
  ASSERT_EQ(a.status, MIXFIT_OK);
  ASSERT_EQ(b.report.stop, MIXFIT_STOP_TOLERANCE);
  EXPECT_LE(b.report.measure - a.report.measure, 1e-6 * std::fabs(a.report.measure));
}

// The measure after each accepted step of a fit without a stop of its own
// but the classic ending: step k's is where a fit limited to k steps ends
// (the path does not depend on where it will stop), step 0's the start's.
std::vector<double> measures_by_step(DoubleBlocks in, const mixfit_model &rules) {
  std::vector<double> measures;
  for (int32_t k = 0;; ++k) {
    in.ctl[MIXFIT_CTL_MAXITER] = k - 1;
    const Fit f = fit_with(in, &rules);
    if (k > 0 && f.report.stop != MIXFIT_STOP_LIMIT) return measures;
    measures.push_back(f.report.measure);
  }
}

// The step at which the tolerance stops a fit whose measures are these:
// the first at which the fall of it and the one before it were each below
// tolerance times the new measure (in_a_row), or the first at which two
// such falls have been seen in all; 0 when none does.
int32_t tolerance_stop(const std::vector<double> &measures, double tolerance, bool in_a_row) {
  int32_t falls = 0;
  for (size_t k = 1; k < measures.size(); ++k) {
    const bool short_fall = measures[k - 1] - measures[k] < tolerance * std::fabs(measures[k]);
    falls = short_fall ? falls + 1 : (in_a_row ? 0 : falls);
    if (falls == 2) return static_cast<int32_t>(k);
  }
  return 0;
}

// The tolerance stops at the second of two short falls in a row, never at
// a second short fall that a long one came between: checked for a
// tolerance just above each step's relative fall, against the stop that the
// measures of every step predict. Some of those tolerances see a short
// fall, then a long one, then a short one, where counting the short falls
// in all would stop early; the histograms were chosen to have them.
TEST(ModelFit, ToleranceStopsAtTheSecondShortFallInARow) {
  struct Path {
    const char *name;
    int32_t method;
    int32_t bins;
    std::vector<double> means;
    std::vector<double> counts;
    double x0, dx;
  };
  const std::vector<double> coarse = {0, 3, 835, 6671, 6017, 6069, 521, 2, 0};
  const double coarse_x0 = -1.3997711185563686;
  const Path paths[] = {
      {"coarse bins, extended Poisson", MIXFIT_METHOD_ML_SCALED, MIXFIT_BINS_INTEGRATED, {5.0, 8.0}, coarse, coarse_x0,
       2.0},
      {"coarse bins, multinomial", MIXFIT_METHOD_ML, MIXFIT_BINS_INTEGRATED, {5.0, 8.0}, coarse, coarse_x0, 2.0},
      {"coarse bins, chi-square", MIXFIT_METHOD_CHI2, MIXFIT_BINS_INTEGRATED, {5.0, 8.0}, coarse, coarse_x0, 2.0},
      {"two peaks, extended Poisson", MIXFIT_METHOD_ML_SCALED, MIXFIT_BINS_INTEGRATED, {8.0, 22.0}, two_peaks, 0.5,
       1.0},
      {"two peaks, chi-square", MIXFIT_METHOD_CHI2, MIXFIT_BINS_INTEGRATED, {8.0, 22.0}, two_peaks, 0.5, 1.0},
      {"two peaks, least squares", MIXFIT_METHOD_LSQ, MIXFIT_BINS_INTEGRATED, {8.0, 22.0}, two_peaks, 0.5, 1.0},
      {"two peaks at the centres, scaled likelihood", MIXFIT_METHOD_ML_SCALED, MIXFIT_BINS_CENTRE, {8.0, 22.0},
       two_peaks, 0.5, 1.0},
  };
  int32_t apart = 0;
  for (const Path &c : paths) {
    SCOPED_TRACE(c.name);
    const DoubleBlocks in = double_blocks(c.method, c.means, c.counts, c.x0, c.dx, 1000);
    mixfit_model full = classic_ending(precise_model());
    full.bins = c.bins;
    const std::vector<double> measures = measures_by_step(in, full);
    ASSERT_GT(measures.size(), 3u);
    const int32_t last = static_cast<int32_t>(measures.size()) - 1;
    for (int32_t k = 1; k <= last; ++k) {
      const double tolerance = 1.000001 * (measures[k - 1] - measures[k]) / std::fabs(measures[k]);
      const int32_t expected = tolerance_stop(measures, tolerance, true);
      if (tolerance_stop(measures, tolerance, false) != expected) ++apart;
      mixfit_model quick = full;
      quick.tolerance = tolerance;
      const Fit f = fit_with(in, &quick);
      char trace[40];
      std::snprintf(trace, sizeof trace, "tolerance %.9g", tolerance);
      SCOPED_TRACE(trace);
      // Without two short falls in a row the fit ends where the classic
      // ending does.
      EXPECT_EQ(f.report.stop, expected > 0 ? MIXFIT_STOP_TOLERANCE : MIXFIT_STOP_TRIES);
      EXPECT_EQ(f.report.accepted, expected > 0 ? expected : last);
      EXPECT_EQ(f.report.measure, measures[static_cast<size_t>(expected > 0 ? expected : last)]);
    }
  }
  EXPECT_GT(apart, 0) << "no tolerance sees a long fall between two short ones";
}

// However a fit stops, its report's goodness of fit is that of the
// parameters it returns: here the Poisson log-likelihood, summed again in
// long double from the returned sigmas, means and areas.
TEST(ModelFit, GoodnessOfFitDescribesTheReturnedParametersWhateverTheStop) {
  struct Case {
    const char *name;
    int32_t maxiter;
    double tolerance;
    double goal;
    int32_t stop;
  };
  const Case cases[] = {{"no iteration", -1, 0.0, 0.0, MIXFIT_STOP_NONE},
                        {"step limit", 1, 0.0, 0.0, MIXFIT_STOP_LIMIT},
                        {"tolerance", 1000, 1e-6, 0.0, MIXFIT_STOP_TOLERANCE},
                        {"converged", 1000, 0.0, MIXFIT_DEFAULT_GOAL, MIXFIT_STOP_CONVERGED},
                        {"tries failed", 1000, 0.0, 0.0, MIXFIT_STOP_TRIES}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mixfit_model model = precise_model();
    model.tolerance = c.tolerance;
    model.goal = c.goal;
    const Fit f = fit_with(double_blocks(MIXFIT_METHOD_ML_SCALED, {8.0, 22.0}, two_peaks, 0.5, 1.0, c.maxiter), &model);
    ASSERT_EQ(f.status, MIXFIT_OK);
    ASSERT_EQ(f.report.stop, c.stop);
    std::vector<long double> q;
    for (int32_t i = 0; i < 6; ++i) q.push_back(parameter(f, i));
    long double loglik = -extended_poisson(two_peaks, 0.5, 1.0, q);
    for (const double y : two_peaks) loglik -= std::lgamma(static_cast<long double>(y) + 1.0L);
    EXPECT_NEAR(f.report.loglik, static_cast<double>(loglik), 1e-10 * std::fabs(static_cast<double>(loglik)));
  }
}

// The same histogram fitted where the axis puts it: with means moved in
// sigmas nothing of the fit depends on where its bins lie.
struct Placement {
  const char *name;
  std::vector<double> counts;
  std::vector<double> means;
  double x0;
};

TEST(ModelFit, AFitAnywhereOnTheAxisIsTheFitAtTheOriginShifted) {
  const std::vector<double> narrow = {3, 10, 40, 80, 40, 10, 3};
  const Placement reference[] = {{"two peaks", two_peaks, {8.0, 22.0}, 0.5}, {"one peak", narrow, {2.500001}, 0.5}};
  const Placement moved[] = {
      {"two peaks at 30000.5", two_peaks, {30008.0, 30022.0}, 30000.5},
      {"two peaks at 1e7", two_peaks, {1e7 + 7.5, 1e7 + 21.5}, 1e7},
      // A mean at 0, where a relative step cannot move it.
      {"one peak started at 1e-6", narrow, {1e-6}, -2.0},
  };
  const mixfit_model m = precise_model();
  for (size_t c = 0; c < std::size(moved); ++c) {
    SCOPED_TRACE(moved[c].name);
    const Placement &r = reference[c < 2 ? 0 : 1];
    const Placement &p = moved[c];
    const Fit at_origin = fit_with(double_blocks(MIXFIT_METHOD_ML_SCALED, r.means, r.counts, r.x0), &m);
    const Fit there = fit_with(double_blocks(MIXFIT_METHOD_ML_SCALED, p.means, p.counts, p.x0), &m);
    ASSERT_EQ(at_origin.status, MIXFIT_OK);
    ASSERT_EQ(there.status, MIXFIT_OK);
    const int32_t n = static_cast<int32_t>(p.means.size());
    const double shift = p.x0 - r.x0;
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_NEAR(parameter(there, k), parameter(at_origin, k), 1e-9 * parameter(at_origin, k));
      EXPECT_NEAR(parameter(there, 2 * n + k), parameter(at_origin, 2 * n + k), 1e-9 * parameter(at_origin, 2 * n + k));
      // Within the rounding of a double at the mean's magnitude.
      const double mean = parameter(at_origin, n + k) + shift;
      EXPECT_NEAR(parameter(there, n + k), mean, 4.0 * std::fabs(mean) * std::numeric_limits<double>::epsilon());
    }
    EXPECT_NEAR(there.report.measure, at_origin.report.measure, 1e-9 * std::fabs(at_origin.report.measure));
  }
}

// The extended likelihood of the density at the bin centres, in long
// double from the formulas: sum A - sum y ln(dx sum A f(x)), q holding the
// sigmas, means and areas (counts) of every component.
long double extended_density(const std::vector<double> &counts, double x0, double dx,
                             const std::vector<long double> &q) {
  const size_t n = q.size() / 3;
  const long double root_2pi = 2.506628274631000502415765284811L;
  long double f = 0.0L;
  for (size_t k = 0; k < n; ++k) f += q[2 * n + k];
  for (size_t j = 0; j < counts.size(); ++j) {
    const long double x = x0 + dx * static_cast<long double>(j);
    long double m = 0.0L;
    for (size_t k = 0; k < n; ++k) {
      const long double z = (x - q[n + k]) / q[k];
      m += q[2 * n + k] * dx * std::exp(-z * z / 2) / (q[k] * root_2pi);
    }
    if (counts[j] > 0.0) f -= counts[j] * std::log(m);
  }
  return f;
}

// The extended Poisson likelihood of the integrated bins, without a
// background.
long double extended_integrated(const std::vector<double> &counts, double x0, double dx,
                                const std::vector<long double> &q) {
  return extended_poisson(counts, x0, dx, q);
}

// The covariance of the returned parameters is the inverse of the extended
// likelihood's Hessian in the parameters themselves, checked against the
// inverse of a difference Hessian computed here, every entry. Under the
// extended Poisson likelihood that is the measure itself; under the
// measures whose expected counts add up to the total (the multinomial, the
// fraction likelihood) the extended likelihood is theirs of the shapes and
// shares plus a Poisson likelihood of the total, so that the same inverse
// holds the shares' covariance carried to the returned areas and the
// Poisson variance of the total, ytot times the product of two areas'
// shares.
TEST(ModelFit, CovarianceIsTheInverseHessianOfTheExtendedLikelihood) {
  struct CovarianceCase {
    const char *name;
    int32_t method;
    int32_t bins;
    long double (*extended)(const std::vector<double> &, double, double, const std::vector<long double> &);
  };
  const CovarianceCase cases[] = {
      {"extended Poisson", MIXFIT_METHOD_ML_SCALED, MIXFIT_BINS_INTEGRATED, extended_integrated},
      {"multinomial", MIXFIT_METHOD_ML, MIXFIT_BINS_INTEGRATED, extended_integrated},
      {"fraction likelihood", MIXFIT_METHOD_ML, MIXFIT_BINS_CENTRE, extended_density},
  };
  for (const CovarianceCase &k : cases) {
    SCOPED_TRACE(k.name);
    mixfit_model m = precise_model();
    m.bins = k.bins;
    const Fit f = fit_with(double_blocks(k.method, {8.0, 22.0}, two_peaks), &m);
    ASSERT_EQ(f.status, MIXFIT_OK);
    constexpr int32_t npar = 6;
    std::vector<long double> q(npar);
    for (int32_t i = 0; i < npar; ++i) q[i] = parameter(f, i);
    std::vector<long double> hessian(npar * npar);
    for (int32_t r = 0; r < npar; ++r) {
      for (int32_t c = 0; c < npar; ++c) {
        const long double hr = 1e-4L * std::fabs(q[r]), hc = 1e-4L * std::fabs(q[c]);
        long double sum = 0.0L;
        for (const auto &[sr, sc] : {std::pair{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}) {
          std::vector<long double> s = q;
          s[r] += sr * hr;
          s[c] += sc * hc;
          sum += sr * sc * k.extended(two_peaks, 0.5, 1.0, s);
        }
        hessian[r * npar + c] = sum / (4.0L * hr * hc);
      }
    }
    const std::vector<long double> cov = inverse(hessian, npar);
    const auto reported = [&](int32_t r, int32_t c) { return f.report.covariance[r * MIXFIT_MAX_MODEL_PAR + c]; };
    for (int32_t r = 0; r < npar; ++r) {
      for (int32_t c = 0; c < npar; ++c) {
        const long double scale = std::sqrt(cov[r * npar + r] * cov[c * npar + c]);
        // Differences of a measure of about 1e4 with steps of 1e-4: 1e-5 of
        // the entries' scale.
        EXPECT_NEAR(reported(r, c), static_cast<double>(cov[r * npar + c]), static_cast<double>(1e-5L * scale))
            << r << "," << c;
        // Symmetric to the rounding of the solves.
        EXPECT_NEAR(reported(r, c), reported(c, r), 1e-12 * std::sqrt(reported(r, r) * reported(c, c)))
            << r << "," << c;
      }
    }
    const double se[] = {f.report.se_sigma[0], f.report.se_sigma[1], f.report.se_mean[0],
                         f.report.se_mean[1],  f.report.se_area[0],  f.report.se_area[1]};
    for (int32_t i = 0; i < npar; ++i) EXPECT_NEAR(reported(i, i), se[i] * se[i], 1e-12 * se[i] * se[i]) << i;
    EXPECT_TRUE(std::isnan(f.report.covariance[npar]));
  }
}

}  // namespace
}  // namespace mixfit_ex_test
