// mixfit_fit with parameters held, sigmas shared and a background: what it
// refuses, what it gives back on histograms without noise, and the errors
// it reports for what stays free.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "mixfit.h"
#include "model_fit_support.hpp"

namespace mixfit_ex_test {
namespace {

struct Peak {
  double area;  // counts
  double mean;
  double sigma;
};

// The expected counts of peaks over a background b0 + b1 (x - x_c), each
// peak's probability integrated over every bin.
std::vector<double> expected_histogram(const std::vector<Peak> &peaks, double b0, double b1, double x0, double dx,
                                       int32_t nbins) {
  std::vector<double> y(static_cast<size_t>(nbins));
  const double centre = x0 + 0.5 * dx * (nbins - 1);
  for (int32_t j = 0; j < nbins; ++j) {
    const double x = x0 + j * dx;
    y[j] = b0 + b1 * (x - centre);
    for (const Peak &p : peaks) {
      const auto cdf = [&](double edge) { return 0.5 * std::erfc(-(edge - p.mean) / (p.sigma * std::sqrt(2.0))); };
      y[j] += p.area * (cdf(x + 0.5 * dx) - cdf(x - 0.5 * dx));
    }
  }
  return y;
}

// Two peaks, the second twice as wide, over a sloped background: 60 bins.
const std::vector<Peak> truth = {{3500.0, 20.0, 1.5}, {3500.0, 38.0, 3.0}};
constexpr double truth_b0 = 50.0, truth_b1 = 0.8;
const std::vector<double> sloped = expected_histogram(truth, truth_b0, truth_b1, 0.5, 1.0, 60);

// Indices of the parameter vector of two components.
enum : int32_t { sigma0 = 0, sigma1, mean0, mean1, area0, area1, b0, b1 };

// A model to fit and what it must give back.
struct Case {
  const char *name;
  std::vector<Peak> peaks;
  double b0, b1;
  int32_t method;
  std::function<void(mixfit_model &, std::vector<double> &dat)> constrain;  // may set held words
  int32_t nfree;
};

void hold(mixfit_model &m, std::vector<double> &dat, int32_t i, double value) {
  if (i >= b0) {
    m.fixed_background[i - b0] = 1;
    dat[MIXFIT_DAT_B0 + i - b0] = value;
  } else {
    m.fixed[i] = 1;
    dat[MIXFIT_DAT_PAR + i] = value;
  }
}

// On noiseless counts the minimum of every measure lies at the truth, so a
// fit under constraints the truth obeys must give the truth back: a wrong
// derivative of a shared, held or background coordinate leaves it elsewhere.
TEST(ModelConstraints, NoiselessHistogramsGiveBackTheTruth) {
  const std::vector<Peak> equal = {{3000.0, 20.0, 2.0}, {4000.0, 36.0, 2.0}};
  const Case cases[] = {
      {"sloped background", truth, truth_b0, truth_b1, MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &) { m.background = MIXFIT_BACKGROUND_LINEAR; }, 8},
      {"flat background", truth, truth_b0, 0.0, MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &) { m.background = MIXFIT_BACKGROUND_CONSTANT; }, 7},
      {"fixed resolution over a sloped background", truth, truth_b0, truth_b1, MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) {
         m.background = MIXFIT_BACKGROUND_LINEAR;
         hold(m, d, sigma0, 1.5);
       },
       7},
      {"a known line", truth, 0.0, 0.0, MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) { hold(m, d, mean1, 38.0); }, 5},
      {"a known share under the multinomial", truth, 0.0, 0.0, MIXFIT_METHOD_ML,
       [](mixfit_model &m, std::vector<double> &d) { hold(m, d, area0, 3500.0); }, 4},
      {"a known area by least squares", truth, 0.0, 0.0, MIXFIT_METHOD_LSQ,
       [](mixfit_model &m, std::vector<double> &d) { hold(m, d, area1, 3500.0); }, 5},
      {"one sigma for both", equal, 0.0, 0.0, MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &) { m.sigma_group[0] = m.sigma_group[1] = 1; }, 5},
      {"one sigma held for both", equal, 0.0, 0.0, MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) {
         m.sigma_group[0] = m.sigma_group[1] = 1;
         hold(m, d, sigma0, 2.0);
         hold(m, d, sigma1, 2.0);
       },
       4},
      {"one sigma over a flat background by chi-square", equal, 40.0, 0.0, MIXFIT_METHOD_CHI2,
       [](mixfit_model &m, std::vector<double> &) {
         m.sigma_group[0] = m.sigma_group[1] = 3;
         m.background = MIXFIT_BACKGROUND_CONSTANT;
       },
       6},
      {"a held slope", truth, truth_b0, truth_b1, MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) {
         m.background = MIXFIT_BACKGROUND_LINEAR;
         hold(m, d, b1, truth_b1);
       },
       7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> counts = expected_histogram(c.peaks, c.b0, c.b1, 0.5, 1.0, 60);
    DoubleBlocks in = double_blocks(c.method, {c.peaks[0].mean - 1.0, c.peaks[1].mean + 1.5}, counts);
    // To the minimum itself: a converged fit stops about 1e-4 of a standard
    // error away from it, more than these comparisons allow.
    mixfit_model m = classic_ending(precise_model());
    c.constrain(m, in.dat);
    const std::vector<double> given = in.dat;
    const Fit f = fit_with(in, &m);
    ASSERT_EQ(f.status, MIXFIT_OK) << mixfit_status_text(f.status);
    // Ended where no step lowers the measure, not at the step limit, which
    // a fault in a constraint's steps can reach with status ok.
    EXPECT_EQ(f.report.stop, MIXFIT_STOP_TRIES);
    EXPECT_EQ(f.report.nfree, c.nfree);
    EXPECT_EQ(f.report.dof, 60 - c.nfree - (c.method == MIXFIT_METHOD_ML ? 1 : 0));
    const double want[] = {c.peaks[0].sigma, c.peaks[1].sigma, c.peaks[0].mean, c.peaks[1].mean,
                           c.peaks[0].area,  c.peaks[1].area,  c.b0,            c.b1};
    for (int32_t i = 0; i < 8; ++i) {
      const bool background = i >= b0;
      if (background && i - b0 >= m.background) continue;
      const double got = background ? f.blocks.dat[MIXFIT_DAT_B0 + i - b0] : parameter(f, i);
      const bool held = (f.report.held >> (background ? 6 + i - b0 : i)) & 1u;
      EXPECT_EQ(held, background ? m.fixed_background[i - b0] != 0 : m.fixed[i] != 0) << i;
      if (held) {
        const double was = background ? given[MIXFIT_DAT_B0 + i - b0] : given[MIXFIT_DAT_PAR + i];
        EXPECT_EQ(bits(got), bits(was)) << "held word " << i << " changed";
      } else {
        // The areas, in counts, are the components' counts over the whole
        // line; the slope's scale is a count per unit of x.
        EXPECT_NEAR(got, want[i], 2e-6 * std::max(1.0, std::fabs(want[i]))) << i;
      }
    }
  }
}

// The report's errors of a fit under constraints are those of the reduced
// model: the inverse of its measure's Hessian in the free coordinates,
// computed here by differences of the likelihood in long double. A held
// parameter's row is 0; the sigmas of one group share theirs.
TEST(ModelConstraints, ErrorsAreTheInverseHessianOfTheReducedModel) {
  std::vector<double> counts = two_peaks;
  for (size_t j = 0; j < counts.size(); ++j) counts[j] += 6.0 + 0.2 * static_cast<double>(j % 7);
  DoubleBlocks in = double_blocks(MIXFIT_METHOD_ML_SCALED, {8.0, 22.0}, counts);
  mixfit_model m = precise_model();
  m.sigma_group[0] = m.sigma_group[1] = 1;
  m.background = MIXFIT_BACKGROUND_LINEAR;
  hold(m, in.dat, mean1, 20.5);
  const Fit f = fit_with(in, &m);
  ASSERT_EQ(f.status, MIXFIT_OK) << mixfit_status_text(f.status);
  ASSERT_EQ(f.report.nfree, 6);

  // Free coordinates: the shared sigma, mean 0, both areas, b0, b1; each
  // maps onto the full vector (sigmas, means, areas, b0, b1).
  const std::vector<std::vector<int32_t>> members = {{sigma0, sigma1}, {mean0}, {area0}, {area1}, {b0}, {b1}};
  std::vector<long double> q(8);
  for (int32_t i = 0; i < 6; ++i) q[i] = parameter(f, i);
  q[6] = f.blocks.dat[MIXFIT_DAT_B0];
  q[7] = f.blocks.dat[MIXFIT_DAT_B1];
  const int32_t nfree = static_cast<int32_t>(members.size());
  const auto measure_at = [&](int32_t r, long double hr, int32_t c, long double hc) {
    std::vector<long double> s = q;
    for (int32_t i : members[r]) s[i] += hr;
    for (int32_t i : members[c]) s[i] += hc;
    return extended_poisson(counts, 0.5, 1.0, s, 2);
  };
  std::vector<long double> hessian(nfree * nfree);
  for (int32_t r = 0; r < nfree; ++r) {
    for (int32_t c = 0; c < nfree; ++c) {
      const long double hr = 1e-4L * std::max(1.0L, std::fabs(q[members[r][0]]));
      const long double hc = 1e-4L * std::max(1.0L, std::fabs(q[members[c][0]]));
      long double sum = 0.0L;
      for (const auto &[sr, sc] : {std::pair{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}) sum += sr * sc * measure_at(r, sr * hr, c, sc * hc);
      hessian[r * nfree + c] = sum / (4.0L * hr * hc);
    }
  }
  const std::vector<long double> cov = inverse(hessian, nfree);
  // The report's covariance between full indices (b0, b1 at 3n, 3n + 1).
  const auto reported = [&](int32_t i, int32_t l) { return f.report.covariance[i * MIXFIT_MAX_MODEL_PAR + l]; };
  for (int32_t r = 0; r < nfree; ++r) {
    for (int32_t c = 0; c < nfree; ++c) {
      const long double scale = std::sqrt(cov[r * nfree + r] * cov[c * nfree + c]);
      for (int32_t i : members[r]) {
        for (int32_t l : members[c]) {
          EXPECT_NEAR(reported(i, l), static_cast<double>(cov[r * nfree + c]), static_cast<double>(1e-5L * scale))
              << i << "," << l;
        }
      }
    }
    EXPECT_EQ(reported(mean1, members[r][0]), 0.0);
  }
  EXPECT_EQ(f.report.se_mean[1], 0.0);
  EXPECT_EQ(f.report.se_sigma[0], f.report.se_sigma[1]);
  EXPECT_NEAR(f.report.se_background[0], std::sqrt(static_cast<double>(cov[4 * nfree + 4])), 1e-5 * f.report.se_background[0]);
  EXPECT_NEAR(f.report.se_background[1], std::sqrt(static_cast<double>(cov[5 * nfree + 5])), 1e-5 * f.report.se_background[1]);
  EXPECT_EQ(f.report.held, 1u << mean1);
}

// The measures of fractions, here in plain double from their formulas: q
// holds the sigmas, means and fractions of two components; the fraction
// likelihood -sum y ln m of the density at the bin centres, or the
// multinomial -sum y ln m + ytot ln M of the bins' probabilities.
double fraction_measure(bool integrated, const std::vector<double> &y, double x0, double dx,
                        const std::vector<double> &q) {
  const double root_2pi = 2.5066282746310002;
  double f = 0.0, ytot = 0.0, mass = 0.0;
  for (size_t j = 0; j < y.size(); ++j) {
    const double x = x0 + dx * static_cast<double>(j);
    double m = 0.0;
    for (int32_t k = 0; k < 2; ++k) {
      const double sigma = q[k], mu = q[2 + k], a = q[4 + k];
      const auto cdf = [&](double edge) { return 0.5 * std::erfc(-(edge - mu) / (sigma * std::sqrt(2.0))); };
      const double z = (x - mu) / sigma;
      m += integrated ? a * (cdf(x + dx / 2) - cdf(x - dx / 2)) : a * std::exp(-z * z / 2) / (sigma * root_2pi);
    }
    ytot += y[j];
    mass += m;
    if (y[j] > 0.0) f -= y[j] * std::log(m);
  }
  return integrated ? f + ytot * std::log(mass) : f;
}

// A fit by fractions with the last area held: the other area is the one
// that follows, one less the held fraction, and the sigmas and means lie
// at the minimum of the measure with both areas so. Checked against the
// measure written out above: its gradient, by central differences, moves
// it by less than 1e-3 over a standard error of each sigma and mean, where
// a fit that let the held area follow the other lies a fair part of a
// standard error away. At the bin centres the areas add up to the total
// count.
TEST(ModelConstraints, TheLastAreaHeldLeavesTheOtherToFollowIt) {
  const double ytot = 900.0, held = 225.0;  // the second peak holds 288
  for (const int32_t bins : {MIXFIT_BINS_CENTRE, MIXFIT_BINS_INTEGRATED}) {
    const bool integrated = bins == MIXFIT_BINS_INTEGRATED;
    SCOPED_TRACE(integrated ? "multinomial" : "fraction likelihood");
    DoubleBlocks in = double_blocks(MIXFIT_METHOD_ML, {8.0, 22.0}, two_peaks);
    mixfit_model m = classic_ending(precise_model());
    m.bins = bins;
    hold(m, in.dat, area1, held);
    const Fit f = fit_with(in, &m);
    ASSERT_EQ(f.status, MIXFIT_OK) << mixfit_status_text(f.status);
    EXPECT_EQ(f.report.nfree, 4);
    const double shares[] = {1.0 - held / ytot, held / ytot};
    std::vector<double> q = {parameter(f, sigma0), parameter(f, sigma1), parameter(f, mean0), parameter(f, mean1),
                             shares[0], shares[1]};
    const double se[] = {f.report.se_sigma[0], f.report.se_sigma[1], f.report.se_mean[0], f.report.se_mean[1]};
    for (int32_t i = 0; i < 4; ++i) {
      const double h = 1e-5 * se[i];
      std::vector<double> up = q, down = q;
      up[i] += h;
      down[i] -= h;
      const double slope = (fraction_measure(integrated, two_peaks, 0.5, 1.0, up) -
                            fraction_measure(integrated, two_peaks, 0.5, 1.0, down)) / (2 * h);
      EXPECT_LT(std::fabs(slope * se[i]), 1e-3) << "parameter " << i;
    }
    EXPECT_EQ(parameter(f, area1), held);
    if (!integrated) {
      EXPECT_NEAR(parameter(f, area0) + parameter(f, area1), ytot, 1e-9 * ytot);
    }
  }
}

// What cannot be fitted is refused before anything is written but the
// parameter section's NaN: dat words 2 and 3 keep what they held.
struct Refusal {
  const char *name;
  int32_t method;
  std::function<void(mixfit_model &, std::vector<double> &dat)> spoil;
  int32_t status;
};

TEST(ModelConstraints, WhatCannotBeFittedIsRefused) {
  const Refusal cases[] = {
      {"a sigma held at 0", MIXFIT_METHOD_ML_SCALED, [](mixfit_model &m, std::vector<double> &d) { hold(m, d, sigma0, 0.0); },
       MIXFIT_BAD_FIXED},
      {"a sigma held below 0", MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) { hold(m, d, sigma1, -1.5); }, MIXFIT_BAD_FIXED},
      {"a mean held at NaN", MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) { hold(m, d, mean0, std::nan("")); }, MIXFIT_BAD_FIXED},
      {"an area held at infinity", MIXFIT_METHOD_CHI2,
       [](mixfit_model &m, std::vector<double> &d) { hold(m, d, area0, INFINITY); }, MIXFIT_BAD_FIXED},
      {"an area held under the classic scaled likelihood", MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) {
         m.bins = MIXFIT_BINS_CENTRE;
         hold(m, d, area0, 600.0);
       },
       MIXFIT_BAD_FIXED},
      {"every area held under fractions", MIXFIT_METHOD_ML,
       [](mixfit_model &m, std::vector<double> &d) {
         hold(m, d, area0, 600.0);
         hold(m, d, area1, 400.0);
       },
       MIXFIT_BAD_FIXED},
      {"b0 held at NaN", MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) {
         m.background = MIXFIT_BACKGROUND_CONSTANT;
         hold(m, d, b0, std::nan(""));
       },
       MIXFIT_BAD_FIXED},
      {"group 11", MIXFIT_METHOD_ML_SCALED, [](mixfit_model &m, std::vector<double> &) { m.sigma_group[1] = 11; },
       MIXFIT_BAD_GROUP},
      {"group -1", MIXFIT_METHOD_ML_SCALED, [](mixfit_model &m, std::vector<double> &) { m.sigma_group[0] = -1; },
       MIXFIT_BAD_GROUP},
      {"a group half held", MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) {
         m.sigma_group[0] = m.sigma_group[1] = 2;
         hold(m, d, sigma0, 2.0);
       },
       MIXFIT_BAD_GROUP},
      // Fitted at the first member's sigma, each member's own value written
      // back, and called ok.
      {"a group held at two values", MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) {
         m.sigma_group[0] = m.sigma_group[1] = 2;
         hold(m, d, sigma0, 2.0);
         hold(m, d, sigma1, 3.0);
       },
       MIXFIT_BAD_GROUP},
      // The counts are checked before the constraints.
      {"a negative count", MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) {
         d[MIXFIT_DAT_Y + 12] = -50.0;
         m.sigma_group[0] = -1;
       },
       MIXFIT_BAD_COUNTS},
      {"a count not a number", MIXFIT_METHOD_CHI2,
       [](mixfit_model &, std::vector<double> &d) { d[MIXFIT_DAT_Y + 3] = std::nan(""); }, MIXFIT_BAD_COUNTS},
      {"a negative count under the classic rules", MIXFIT_METHOD_LSQ,
       [](mixfit_model &m, std::vector<double> &d) {
         mixfit_model_init(&m);
         d[MIXFIT_DAT_Y + 29] = -1e-30;
       },
       MIXFIT_BAD_COUNTS},
      // Single precision reads each count as a float.
      {"a count beyond float in single precision", MIXFIT_METHOD_LSQ,
       [](mixfit_model &m, std::vector<double> &d) {
         m.precision = MIXFIT_FLOAT;
         m.bins = MIXFIT_BINS_CENTRE;
         d[MIXFIT_DAT_Y + 10] = 1e39;
       },
       MIXFIT_BAD_COUNTS},
      {"a background under the multinomial", MIXFIT_METHOD_ML,
       [](mixfit_model &m, std::vector<double> &) { m.background = MIXFIT_BACKGROUND_CONSTANT; }, MIXFIT_BAD_BACKGROUND},
      {"a background under the classic scaled likelihood", MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &) {
         m.bins = MIXFIT_BINS_CENTRE;
         m.background = MIXFIT_BACKGROUND_LINEAR;
       },
       MIXFIT_BAD_BACKGROUND},
      {"a background start below the peaks' tails", MIXFIT_METHOD_ML_SCALED,
       [](mixfit_model &m, std::vector<double> &d) {
         m.background = MIXFIT_BACKGROUND_CONSTANT;
         hold(m, d, b0, -50.0);
       },
       MIXFIT_BAD_BACKGROUND},
      {"every parameter held", MIXFIT_METHOD_CHI2,
       [](mixfit_model &m, std::vector<double> &d) {
         const double values[] = {2.0, 3.0, 10.0, 20.0, 600.0, 400.0};
         for (int32_t i = 0; i < 6; ++i) hold(m, d, i, values[i]);
       },
       MIXFIT_NOTHING_FREE},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    DoubleBlocks in = double_blocks(c.method, {10.0, 20.0}, two_peaks);
    mixfit_model m = precise_model();
    c.spoil(m, in.dat);
    const Fit f = fit_with(in, &m);
    EXPECT_EQ(f.status, c.status) << mixfit_status_text(f.status);
    for (size_t i = 0; i < in.dat.size(); ++i) {
      const bool section = i >= MIXFIT_DAT_PAR && i < MIXFIT_DAT_PAR + 6;
      EXPECT_EQ(bits(f.blocks.dat[i]), section ? bits(static_cast<double>(std::nanf(""))) : bits(in.dat[i])) << i;
    }
    EXPECT_EQ(f.report.method, -1);
  }
}

// A held value is checked by what its parameter is: a sigma and an area
// must be above 0, a mean may lie anywhere on the axis, 0 and below
// included. The two peaks are moved so that the first lies at 0 (x0 -9.5)
// or at -3 (x0 -12.5), where a held mean belongs.
TEST(ModelConstraints, AHeldValueIsCheckedByWhatItsParameterIs) {
  struct Held {
    const char *name;
    double x0;
    int32_t precision;
    int32_t method;
    int32_t index;
    double value;
    int32_t status;
  };
  const Held cases[] = {
      {"a mean held at 0", -9.5, MIXFIT_DOUBLE, MIXFIT_METHOD_ML_SCALED, mean0, 0.0, MIXFIT_OK},
      {"a mean held below 0", -12.5, MIXFIT_DOUBLE, MIXFIT_METHOD_ML_SCALED, mean0, -3.0, MIXFIT_OK},
      {"a mean held at 0 under fractions", -9.5, MIXFIT_DOUBLE, MIXFIT_METHOD_ML, mean0, 0.0, MIXFIT_OK},
      {"a mean held below 0 by chi-square", -12.5, MIXFIT_DOUBLE, MIXFIT_METHOD_CHI2, mean0, -3.0, MIXFIT_OK},
      {"a mean held at -0", -9.5, MIXFIT_DOUBLE, MIXFIT_METHOD_ML_SCALED, mean0, -0.0, MIXFIT_OK},
      {"a mean held below 0 in single precision", -12.5, MIXFIT_FLOAT, MIXFIT_METHOD_ML_SCALED, mean0, -3.0,
       MIXFIT_OK},
      {"a sigma held at 0", -9.5, MIXFIT_DOUBLE, MIXFIT_METHOD_ML_SCALED, sigma1, 0.0, MIXFIT_BAD_FIXED},
      {"a sigma held at -0", -9.5, MIXFIT_DOUBLE, MIXFIT_METHOD_ML_SCALED, sigma0, -0.0, MIXFIT_BAD_FIXED},
      {"a sigma held below 0 in single precision", -9.5, MIXFIT_FLOAT, MIXFIT_METHOD_ML_SCALED, sigma0, -2.0,
       MIXFIT_BAD_FIXED},
      {"an area held at 0", -9.5, MIXFIT_DOUBLE, MIXFIT_METHOD_CHI2, area0, 0.0, MIXFIT_BAD_FIXED},
      {"an area held below 0", -9.5, MIXFIT_DOUBLE, MIXFIT_METHOD_LSQ, area1, -300.0, MIXFIT_BAD_FIXED},
      {"an area held at 0 under fractions", -9.5, MIXFIT_DOUBLE, MIXFIT_METHOD_ML, area0, 0.0, MIXFIT_BAD_FIXED},
      {"an area held above 0 under fractions", -9.5, MIXFIT_DOUBLE, MIXFIT_METHOD_ML, area0, 600.0, MIXFIT_OK},
  };
  for (const Held &c : cases) {
    SCOPED_TRACE(c.name);
    DoubleBlocks in = double_blocks(c.method, {c.x0 + 9.5, c.x0 + 19.5}, two_peaks, c.x0);
    mixfit_model m = precise_model();
    m.precision = c.precision;
    if (c.precision == MIXFIT_FLOAT) m.bins = MIXFIT_BINS_CENTRE;
    hold(m, in.dat, c.index, c.value);
    const Fit f = fit_with(in, &m);
    EXPECT_EQ(f.status, c.status) << mixfit_status_text(f.status);
    if (f.status != MIXFIT_OK) continue;
    EXPECT_EQ(bits(parameter(f, c.index)), bits(c.value));
    EXPECT_EQ(f.report.held, 1u << c.index);
    // The free mean of the second peak, 10 from the first.
    EXPECT_NEAR(parameter(f, mean1), c.x0 + 19.5, 1.0);
  }
}

// A whole start reads the background's terms from words 2 and 3; a start of
// the components alone takes them from the edge bins. Both reach the same
// minimum.
TEST(ModelConstraints, TheBackgroundStartsFromItsWordsOrFromTheEdges) {
  mixfit_model m = classic_ending(precise_model());
  m.background = MIXFIT_BACKGROUND_LINEAR;
  DoubleBlocks in = double_blocks(MIXFIT_METHOD_ML_SCALED, {19.0, 39.0}, sloped);
  const double components[] = {2.0, 2.0, 19.0, 39.0, 3000.0, 3000.0};
  std::copy(std::begin(components), std::end(components), in.dat.begin() + MIXFIT_DAT_PAR);
  in.dat[MIXFIT_DAT_B0] = 30.0;
  in.dat[MIXFIT_DAT_B1] = 0.0;
  double measure[3];
  for (const int32_t start : {MIXFIT_START_MEANS, MIXFIT_START_WHOLE, MIXFIT_START_COMPONENTS}) {
    SCOPED_TRACE(start);
    m.whole_start = start;
    mixfit_model no_steps = m;
    DoubleBlocks at_start = in;
    at_start.ctl[MIXFIT_CTL_MAXITER] = -1;
    const Fit s = fit_with(at_start, &no_steps);
    // The start's b0: the words' 30, or about the edges' level.
    if (start == MIXFIT_START_WHOLE) {
      EXPECT_EQ(s.blocks.dat[MIXFIT_DAT_B0], 30.0);
    } else {
      EXPECT_NEAR(s.blocks.dat[MIXFIT_DAT_B0], truth_b0, 0.1 * truth_b0);
    }
    const Fit f = fit_with(in, &m);
    ASSERT_EQ(f.status, MIXFIT_OK);
    measure[start] = f.report.measure;
    EXPECT_NEAR(f.blocks.dat[MIXFIT_DAT_B1], truth_b1, 1e-6);
  }
  EXPECT_NEAR(measure[1], measure[0], 1e-9 * std::fabs(measure[0]));
  EXPECT_NEAR(measure[2], measure[0], 1e-9 * std::fabs(measure[0]));
}

// Peaks without a background, fitted with one: the background stays at 0,
// where the fit reaches the minimum of the peaks alone, and its errors are
// those of the measure's own curvature at the result, as a fit that only
// starts there reports them, not of the system that held it on its bound.
TEST(ModelConstraints, ABackgroundFittedToZeroStaysOnItsBound) {
  for (const int32_t kind : {MIXFIT_BACKGROUND_CONSTANT, MIXFIT_BACKGROUND_LINEAR}) {
    SCOPED_TRACE(kind);
    const DoubleBlocks in = double_blocks(MIXFIT_METHOD_ML_SCALED, {8.0, 22.0}, two_peaks);
    const mixfit_model peaks_alone = precise_model();
    mixfit_model m = precise_model();
    m.background = kind;
    const Fit alone = fit_with(in, &peaks_alone);
    const Fit f = fit_with(in, &m);
    ASSERT_EQ(f.status, MIXFIT_OK);
    const double b0 = f.blocks.dat[MIXFIT_DAT_B0];
    const double b1 = kind == MIXFIT_BACKGROUND_LINEAR ? f.blocks.dat[MIXFIT_DAT_B1] : 0.0;
    EXPECT_GE(b0 - std::fabs(b1) * 14.5, 0.0);
    EXPECT_LE(b0, 1e-9);
    EXPECT_NEAR(f.report.measure, alone.report.measure, 1e-10 * std::fabs(alone.report.measure));

    DoubleBlocks there = f.blocks;
    there.ctl[MIXFIT_CTL_MAXITER] = -1;
    mixfit_model whole = m;
    whole.whole_start = MIXFIT_START_WHOLE;
    const Fit again = fit_with(there, &whole);
    for (int32_t t = 0; t < kind; ++t)
      EXPECT_NEAR(f.report.se_background[t], again.report.se_background[t], 1e-9 * again.report.se_background[t]);
    EXPECT_NEAR(f.report.se_area[0], again.report.se_area[0], 1e-9 * again.report.se_area[0]);
  }
}

}  // namespace
}  // namespace mixfit_ex_test
