// The standard errors that mixfit_ex reports, checked two ways: against the
// scatter of fits to many Poisson histograms of a known mixture, and against
// an independent double-precision computation of the same covariance forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "boundary/fit.hpp"
#include "engine/standard_errors.hpp"
#include "mixfit.h"
#include "test_ex_support.hpp"

namespace mixfit_ex_test {
namespace {

// Replicas per Monte Carlo case. The sanitizer build runs half as many, with
// the tolerance widened to match.
#ifdef MIXFIT_EX_SANITIZED
constexpr int32_t replicas = 500;
#else
constexpr int32_t replicas = 1000;
#endif

// A mixture, the binning of its histograms and the fit's starting means.
struct Design {
  const char *name;
  std::vector<Normal> mixture;
  double total;  // expected count over the whole line
  float x0;      // centre of bin 0
  float dx;
  int32_t nbins;
  std::vector<float> start;
};

// Two components, bins from 2.7 sigma below the first mean to 2.9 above the
// second, about 20 counts or more in every bin.
Design ample_counts() {
  return {"ample counts", {{0.4, 30.0, 6.0}, {0.6, 55.0, 8.0}}, 20000.0, 14.0f, 2.0f, 33, {28.0f, 57.0f}};
}

// The same mixture over 6 and 5.6 sigma on either side, tails of a few counts
// and empty bins.
Design sparse_tails() {
  return {"sparse tails", {{0.4, 30.0, 6.0}, {0.6, 55.0, 8.0}}, 4000.0, -5.0f, 2.0f, 53, {28.0f, 57.0f}};
}

// Running sums of one fitted quantity and of its reported error.
struct Tally {
  double sum = 0.0;
  double sum_sq = 0.0;
  double se_sum = 0.0;

  void add(float value, double se) {
    sum += double{value};
    sum_sq += double{value} * double{value};
    se_sum += se;
  }
  // Observed standard deviation over the mean reported error.
  double ratio(int32_t count) const {
    const double mean = sum / count;
    const double sd = std::sqrt((sum_sq - count * mean * mean) / (count - 1));
    return sd / (se_sum / count);
  }
};

struct Scatter {
  int32_t fits = 0;     // fits with status MIXFIT_OK
  int32_t refused = 0;  // any other status
  Tally q[3][2];        // sigma, mean, area of each of the two components
};

Scatter fit_replicas(const Design &d, int32_t method, uint32_t seed) {
  const std::vector<double> expected = expected_counts(d.mixture, d.total, d.x0, d.dx, d.nbins);
  Sampler sampler(seed);
  Scatter s;
  for (int32_t r = 0; r < replicas; ++r) {
    const std::vector<float> y = sample_counts(expected, sampler);
    Blocks b = make_blocks(2, d.nbins, method, 500, d.x0, d.dx, d.start, y);
    mixfit_report rep;
    if (mixfit_ex(b.ctl.data(), b.dat.data(), &rep) != MIXFIT_OK) {
      ++s.refused;
      continue;
    }
    ++s.fits;
    const float *par = b.dat.data() + MIXFIT_DAT_PAR;
    for (int32_t k = 0; k < 2; ++k) {
      s.q[0][k].add(par[k], rep.se_sigma[k]);
      s.q[1][k].add(par[2 + k], rep.se_mean[k]);
      s.q[2][k].add(par[4 + k], rep.se_area[k]);
    }
  }
  return s;
}

// The sample standard deviation of R values has a relative standard error of
// 1/sqrt(2 (R - 1)) (2.2 per cent at 1000 replicas); four of them, plus 3 per
// cent for what the asymptotic errors leave out (the model is the density at
// the bin centre, not the bin's integral; 3000 replicas put the likelihoods'
// ratios at 1.01 to 1.03). A factor sqrt(2) (half or whole curvature), dx (2
// here) or the Poisson variance of ytot (29 and 58 per cent for these two
// components' areas) lies far outside.
double tolerance(int32_t fits) { return 4.0 / std::sqrt(2.0 * (fits - 1)) + 0.03; }

struct ScatterCase {
  Design design;
  int32_t method;
  uint32_t seed;
};

TEST(StandardErrors, MatchTheScatterOfFitsToPoissonHistograms) {
  // Chi-square appears with ample counts only: in sparse tails its fits
  // scatter more than its curvature says (sigmas 1.30 and 1.37 times, means
  // and areas 1.04 to 1.08 times), a property of the measure, which makes a
  // bin of 1 count against an expectation of 0.05 weigh as much as the peak.
  const ScatterCase cases[] = {
      {ample_counts(), MIXFIT_METHOD_CHI2, 11u},  {ample_counts(), MIXFIT_METHOD_LSQ, 12u},
      {ample_counts(), MIXFIT_METHOD_ML, 13u},    {ample_counts(), MIXFIT_METHOD_ML_SCALED, 14u},
      {sparse_tails(), MIXFIT_METHOD_LSQ, 22u},   {sparse_tails(), MIXFIT_METHOD_ML, 23u},
      {sparse_tails(), MIXFIT_METHOD_ML_SCALED, 24u},
  };
  const char *names[3] = {"sigma", "mean", "area"};
  for (const ScatterCase &c : cases) {
    const std::string label = std::string(c.design.name) + ", method " + std::to_string(c.method);
    SCOPED_TRACE(label);
    const Scatter s = fit_replicas(c.design, c.method, c.seed);
    // Every replica is an ordinary histogram: none may fail.
    EXPECT_EQ(s.refused, 0);
    const double tol = tolerance(s.fits);
    std::printf("%-24s", label.c_str());
    for (int32_t q = 0; q < 3; ++q) {
      for (int32_t k = 0; k < 2; ++k) {
        const double ratio = s.q[q][k].ratio(s.fits);
        std::printf(" %s%d %.3f", names[q], k, ratio);
        EXPECT_NEAR(ratio, 1.0, tol) << names[q] << k;
      }
    }
    std::printf("  (tolerance %.3f, %d fits)\n", tol, s.fits);
  }
}

// An independent computation of the same covariance forms, in double, from
// the returned parameters theta = (sigmas, means, areas) and derivatives by
// central differences.
using Matrix = std::vector<std::vector<double>>;

Matrix zeros(size_t n) { return Matrix(n, std::vector<double>(n, 0.0)); }

Matrix product(const Matrix &a, const Matrix &b) {
  Matrix c = zeros(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t k = 0; k < a.size(); ++k) {
      for (size_t j = 0; j < a.size(); ++j) c[i][j] += a[i][k] * b[k][j];
    }
  }
  return c;
}

// Gauss-Jordan with partial pivoting.
Matrix inverse(Matrix a) {
  const size_t n = a.size();
  Matrix inv = zeros(n);
  for (size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    for (size_t r = c + 1; r < n; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    std::swap(a[c], a[pivot]);
    std::swap(inv[c], inv[pivot]);
    const double d = a[c][c];
    for (size_t j = 0; j < n; ++j) {
      a[c][j] /= d;
      inv[c][j] /= d;
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (size_t j = 0; j < n; ++j) {
        a[r][j] -= f * a[c][j];
        inv[r][j] -= f * inv[c][j];
      }
    }
  }
  return inv;
}

// The fitted histogram and its returned parameters.
struct Fitted {
  std::vector<double> theta;
  std::vector<double> x, y;
  double dx;
  int32_t n;
};

// Model value of every bin; scale is dx for areas in counts.
std::vector<double> model(const Fitted &f, const std::vector<double> &theta, double scale) {
  std::vector<double> m;
  for (double x : f.x) {
    double v = 0.0;
    for (int32_t k = 0; k < f.n; ++k) {
      const double u = (x - theta[f.n + k]) / theta[k];
      v += theta[2 * f.n + k] * 0.398942 / theta[k] * std::exp(-0.5 * u * u);
    }
    m.push_back(scale * v);
  }
  return m;
}

// jac[j][i]: derivative of bin j's model value with respect to theta[i].
Matrix jacobian(const Fitted &f, double scale) {
  Matrix jac(f.x.size(), std::vector<double>(f.theta.size()));
  for (size_t i = 0; i < f.theta.size(); ++i) {
    const double h = 1e-6 * std::fmax(std::fabs(f.theta[i]), 1.0);
    std::vector<double> up = f.theta;
    std::vector<double> down = f.theta;
    up[i] += h;
    down[i] -= h;
    const std::vector<double> mu = model(f, up, scale);
    const std::vector<double> md = model(f, down, scale);
    for (size_t j = 0; j < f.x.size(); ++j) jac[j][i] = (mu[j] - md[j]) / (2.0 * h);
  }
  return jac;
}

// Sum over bins of weight(bin) times the outer product of its derivatives.
template <typename Weight>
Matrix weighted_outer(const Matrix &jac, Weight weight) {
  Matrix s = zeros(jac[0].size());
  for (size_t j = 0; j < jac.size(); ++j) {
    const double w = weight(j);
    for (size_t a = 0; a < s.size(); ++a) {
      for (size_t b = 0; b < s.size(); ++b) s[a][b] += w * jac[j][a] * jac[j][b];
    }
  }
  return s;
}

// Poisson negative log-likelihood of the counts with expectations dx times
// the mixture, areas in counts: its observed information covers the fraction
// likelihoods' errors and the total's own Poisson variance at once.
double extended_nll(const Fitted &f, const std::vector<double> &theta) {
  const std::vector<double> nu = model(f, theta, f.dx);
  double l = 0.0;
  for (size_t j = 0; j < nu.size(); ++j) l += nu[j] - f.y[j] * std::log(nu[j]);
  return l;
}

// Hessian by central second differences, steps of 1/100 of a natural scale.
Matrix hessian(const Fitted &f, const std::vector<double> &step) {
  const size_t n = f.theta.size();
  Matrix h = zeros(n);
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = 0; b < n; ++b) {
      double sum = 0.0;
      for (int sa : {1, -1}) {
        for (int sb : {1, -1}) {
          std::vector<double> t = f.theta;
          t[a] += sa * step[a];
          t[b] += sb * step[b];
          sum += sa * sb * extended_nll(f, t);
        }
      }
      h[a][b] = sum / (4.0 * step[a] * step[b]);
    }
  }
  return h;
}

Matrix expected_covariance(const Fitted &f, int32_t method, const std::vector<double> &se) {
  if (method >= MIXFIT_METHOD_ML) {
    std::vector<double> step;
    for (double e : se) step.push_back(0.01 * e);
    return inverse(hessian(f, step));
  }
  const Matrix jac = jacobian(f, 1.0);
  const std::vector<double> m = model(f, f.theta, 1.0);
  if (method == MIXFIT_METHOD_CHI2) {
    return inverse(weighted_outer(jac, [&](size_t j) { return f.y[j] * f.y[j] / (m[j] * m[j] * m[j]); }));
  }
  // Least squares: the sandwich with Poisson variances m scaled by chi2/dof.
  double chi2 = 0.0;
  for (size_t j = 0; j < m.size(); ++j) {
    if (m[j] > 0.0) chi2 += (f.y[j] - m[j]) * (f.y[j] - m[j]) / m[j];
  }
  const double dispersion = chi2 / static_cast<double>(m.size() - f.theta.size());
  const Matrix bread = inverse(weighted_outer(jac, [](size_t) { return 1.0; }));
  const Matrix meat = weighted_outer(jac, [&](size_t j) { return dispersion * std::fmax(m[j], 0.0); });
  return product(product(bread, meat), bread);
}

TEST(StandardErrors, AgreeWithAnIndependentComputationOfTheirForm) {
  // Bins over 6 and 5.6 sigma on either side, so that dx times the mixture
  // sums to 1 over the bins (to 1e-8) and the extended likelihood has the
  // fraction likelihoods' optimum.
  const Design d = sparse_tails();
  const std::vector<double> expected = expected_counts(d.mixture, d.total, d.x0, d.dx, d.nbins);
  for (int32_t method = 1; method <= 4; ++method) {
    SCOPED_TRACE(method);
    Sampler sampler(77u);
    const std::vector<float> y = sample_counts(expected, sampler);
    Blocks b = make_blocks(2, d.nbins, method, 500, d.x0, d.dx, d.start, y);
    mixfit_report r;
    ASSERT_EQ(mixfit_ex(b.ctl.data(), b.dat.data(), &r), MIXFIT_OK);

    Fitted f{{}, {}, {}, double{d.dx}, 2};
    for (int32_t i = 0; i < 6; ++i) f.theta.push_back(b.dat[MIXFIT_DAT_PAR + i]);
    for (int32_t j = 0; j < d.nbins; ++j) {
      f.x.push_back(double{d.x0} + j * double{d.dx});
      f.y.push_back(y[j]);
    }
    const std::vector<double> se = {r.se_sigma[0], r.se_sigma[1], r.se_mean[0],
                                    r.se_mean[1],  r.se_area[0],  r.se_area[1]};
    const Matrix cov = expected_covariance(f, method, se);
    for (size_t i = 0; i < se.size(); ++i) {
      // Tolerant: the library builds its curvature in single precision; the
      // two agree to 5e-5 here.
      EXPECT_NEAR(se[i], std::sqrt(cov[i][i]), 2e-4 * se[i]) << "parameter " << i;
    }
  }
}

// A chi-square system of two components whose curvature is set by hand:
// component 1 decoupled with curvatures 4, 9, 16 for sigma, mean and area;
// component 0 with the given sigma-sigma, sigma-area and area-area entries
// and a mean curvature of 4.
struct HandSystem {
  std::unique_ptr<mixfit_core::FixedWorkspace<float>> ws = std::make_unique<mixfit_core::FixedWorkspace<float>>();
  mixfit_core::Problem p = mixfit_core::make_problem(2, 20, MIXFIT_METHOD_CHI2, 100, 0.0f, 1.0f);

  HandSystem(float ss, float sa, float aa) {
    const float par[6] = {1.5f, 2.0f, -3.0f, 4.0f, 50.0f, 80.0f};  // sigmas, means, areas
    for (int32_t i = 0; i < 6; ++i) ws->par[i] = par[i];
    for (int32_t r = 0; r < 6; ++r) {
      for (int32_t c = 0; c < 6; ++c) entry(r, c) = 0.0f;
    }
    entry(0, 0) = ss;
    entry(4, 0) = sa;
    entry(4, 4) = aa;
    entry(2, 2) = 4.0f;
    entry(1, 1) = 4.0f;
    entry(3, 3) = 9.0f;
    entry(5, 5) = 16.0f;
  }
  float &entry(int32_t r, int32_t c) { return ws->curv[r * ws->curv_stride + c]; }
};

// Under chi-square the covariance of a relative step is 2 / curvature here.
double decoupled_error(double par, double curvature) { return std::fabs(par) * std::sqrt(2.0 / curvature); }

TEST(StandardErrors, ASingularOrIndefiniteDirectionTakesOnlyItsOwnErrors) {
  struct Case {
    const char *name;
    float ss, sa, aa;
    bool sigma0_and_area0;  // determined
  };
  const Case cases[] = {
      {"regular", 1.0f, 0.5f, 1.0f, true},
      {"singular: sigma 0 and area 0 move together", 1.0f, 1.0f, 1.0f, false},
      {"indefinite: a saddle in sigma 0 and area 0", 1.0f, 2.0f, 1.0f, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HandSystem h(c.ss, c.sa, c.aa);
    const mixfit_core::GoodnessOfFit gof{10.0, -50.0, 14};
    mixfit_core::ComponentErrors se;
    mixfit_core::FitState<float> st;
    st.ytot = 130.0f;
    EXPECT_EQ(mixfit_core::standard_errors(*h.ws, h.p, st, gof, se), c.sigma0_and_area0);
    EXPECT_NEAR(se.mean[0], decoupled_error(-3.0, 4.0), 1e-12);
    EXPECT_NEAR(se.sigma[1], decoupled_error(2.0, 4.0), 1e-12);
    EXPECT_NEAR(se.mean[1], decoupled_error(4.0, 9.0), 1e-12);
    EXPECT_NEAR(se.area[1], decoupled_error(80.0, 16.0), 1e-12);
    if (c.sigma0_and_area0) {
      // The 2 x 2 block [[1, 0.5], [0.5, 1]] has the inverse diagonal 4/3.
      EXPECT_NEAR(se.sigma[0], 1.5 * std::sqrt(2.0 * 4.0 / 3.0), 1e-12);
      EXPECT_NEAR(se.area[0], 50.0 * std::sqrt(2.0 * 4.0 / 3.0), 1e-10);
    } else {
      EXPECT_TRUE(std::isnan(se.sigma[0]));
      EXPECT_TRUE(std::isnan(se.area[0]));
    }
  }
}

}  // namespace
}  // namespace mixfit_ex_test
