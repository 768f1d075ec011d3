// The analytic gradient and curvature against finite differences of the
// measure in double precision. A fit can still converge with a wrong sign in
// a derivative; only this comparison catches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "boundary/fit.hpp"
#include "engine/engine.hpp"

namespace mixfit_core {
namespace {

// Rebuilds each measure in double precision from the model formula, differentiates it numerically,
// and compares the result with the grad and curv that the library leaves in a single-precision
// workspace. One fixed histogram and parameter set feeds both sides: the library evaluates the
// model and then builds the curvature, while the reference steps the parameters and sums over the
// bins again. Derivatives are taken with respect to relative steps, so the entry for parameter p
// is p times the ordinary derivative.
constexpr int32_t ncomp = 3;
constexpr int32_t nbins = 24;
constexpr int32_t npar = 3 * ncomp;

// A histogram and a parameter vector near, but not at, its optimum.
struct Point {
  float x[nbins];
  float y[nbins];
  // Three blocks of ncomp values: sigmas, then means, then areas (fractions under
  // MIXFIT_METHOD_ML).
  float par[npar];
};

Point make_point(int32_t method) {
  Point s{};
  for (int32_t j = 0; j < nbins; ++j) {
    s.x[j] = 0.5f * static_cast<float>(j) + 1.0f;
    const double xd = s.x[j];
    s.y[j] = static_cast<float>(std::round(40.0 * std::exp(-0.5 * (xd - 4.0) * (xd - 4.0)) +
                                           25.0 * std::exp(-0.5 * (xd - 8.0) * (xd - 8.0) / 1.7) +
                                           10.0 * std::exp(-0.5 * (xd - 11.0) * (xd - 11.0) / 0.5)));
  }
  const float start[npar] = {1.1f, 1.2f, 0.8f, 4.2f, 7.7f, 11.1f, 45.0f, 30.0f, 8.0f};
  std::copy(start, start + npar, s.par);
  if (method == MIXFIT_METHOD_ML) {
    // Fractions summing to one, the last dependent.
    s.par[6] = 0.5f;
    s.par[7] = 0.35f;
    s.par[8] = 1.0f - (s.par[6] + s.par[7]);
  }
  return s;
}

double model(const std::vector<double> &p, double x) {
  double m = 0.0;
  for (int32_t k = 0; k < ncomp; ++k) {
    const double z = (x - p[ncomp + k]) / p[k];
    // The normal factor is rounded to float before widening, so the reference carries a
    // single-precision constant even though the sum is in double.
    m += p[2 * ncomp + k] * static_cast<double>(0.398942f) / p[k] * std::exp(-0.5 * z * z);
  }
  return m;
}

// Parameters after relative steps s; the fraction likelihood's last area
// follows the others.
std::vector<double> stepped(const Point &st, int32_t method, const std::vector<double> &s) {
  std::vector<double> p(npar);
  for (int32_t i = 0; i < npar; ++i) p[i] = st.par[i] * (1.0 + s[i]);
  // Overwrites whatever step the last area was given, so its numeric derivative is zero and a step
  // in another fraction also moves the last one: raising 0.5 by 1e-6 lowers it by the same amount.
  // Subtracting exactly two areas ties this line to ncomp = 3.
  if (method == MIXFIT_METHOD_ML) p[npar - 1] = 1.0 - p[2 * ncomp] - p[2 * ncomp + 1];
  return p;
}

double measure(const Point &st, int32_t method, const std::vector<double> &s) {
  const std::vector<double> p = stepped(st, method, s);
  double f = 0.0;
  for (int32_t j = 0; j < nbins; ++j) {
    const double m = model(p, st.x[j]), y = st.y[j];
    switch (method) {
      case MIXFIT_METHOD_CHI2: f += (y - m) * (y - m) / m; break;
      case MIXFIT_METHOD_LSQ: f += (y - m) * (y - m); break;
      default: f -= y * std::log(m); break;
    }
  }
  // This term cancels the overall scale: multiplying all areas by c lowers the bin sum by ytot ln
  // c and raises this by the same.
  if (method == MIXFIT_METHOD_ML_SCALED) {
    double atot = 0.0, ytot = 0.0;
    for (int32_t k = 0; k < ncomp; ++k) atot += p[2 * ncomp + k];
    for (int32_t j = 0; j < nbins; ++j) ytot += st.y[j];
    f += ytot * std::log(atot);
  }
  return f;
}

// Builds grad and curv with the library at the point's parameters.
std::unique_ptr<FixedWorkspace<float>> build(const Point &st, int32_t method) {
  auto ws = std::make_unique<FixedWorkspace<float>>();
  const Problem p = make_problem(ncomp, nbins, method, 0, st.x[0], 0.5f);
  std::copy(st.x, st.x + nbins, ws->xbin);
  std::copy(st.y, st.y + nbins, ws->ybin);
  std::copy(st.par, st.par + npar, ws->par);
  // par and trial hold the same point, so the model and its derivatives belong to the same
  // parameters.
  std::copy(st.par, st.par + npar, ws->trial);
  float ytot = 0.0f, atot = 0.0f;
  for (float y : st.y) ytot += y;
  for (int32_t k = 0; k < ncomp; ++k) atot += st.par[2 * ncomp + k];
  evaluate_model(*ws, p, ytot, atot);
  build_curvature(*ws, p, ytot, atot);
  return ws;
}

// Gives the comparisons their scale; one absolute tolerance then serves all entries, including
// those near zero, where a relative one would fail.
double max_abs(const std::vector<double> &v) {
  double m = 0.0;
  for (double e : v) m = std::max(m, std::fabs(e));
  return m;
}

TEST(Derivatives, GradientIsTheNegativeGradientOfEachMeasure) {
  for (int32_t method = MIXFIT_METHOD_CHI2; method <= MIXFIT_METHOD_ML_SCALED; ++method) {
    SCOPED_TRACE(method);
    const Point st = make_point(method);
    const auto ws = build(st, method);
    std::vector<double> numeric(npar);
    const double h = 1e-6;
    for (int32_t i = 0; i < npar; ++i) {
      std::vector<double> s(npar, 0.0);
      s[i] = h;
      const double up = measure(st, method, s);
      s[i] = -h;
      // Central difference, negated because grad holds the downhill direction.
      numeric[i] = -(up - measure(st, method, s)) / (2.0 * h);
    }
    // Single-precision sums over 24 bins: agreement to 1e-4 of the largest entry.
    const double tol = 1e-4 * max_abs(numeric);
    for (int32_t i = 0; i < npar; ++i) EXPECT_NEAR(ws->grad[i], numeric[i], tol) << "entry " << i;
  }
}

TEST(Derivatives, ScaledLikelihoodCurvatureIsTheHessian) {
  const int32_t method = MIXFIT_METHOD_ML_SCALED;
  const Point st = make_point(method);
  const auto ws = build(st, method);
  // Larger than the gradient's step because the sum is divided by 4h²: a rounding error of 1e-13
  // becomes 2.5e-6 here, but would be 0.025 with h = 1e-6.
  const double h = 1e-4;
  std::vector<double> hess(npar * npar);
  for (int32_t r = 0; r < npar; ++r) {
    for (int32_t c = 0; c <= r; ++c) {
      double sum = 0.0;
      for (const auto &[sr, sc] : {std::pair{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}) {
        std::vector<double> s(npar, 0.0);
        // The steps must add up for the diagonal: with r equal to c they give 2h, 0, 0 and -2h,
        // and the sum becomes the ordinary second difference.
        s[r] += sr * h;
        s[c] += sc * h;
        sum += sr * sc * measure(st, method, s);
      }
      hess[r * npar + c] = sum / (4.0 * h * h);
    }
  }
  const double tol = 1e-4 * max_abs(hess);
  for (int32_t r = 0; r < npar; ++r) {
    for (int32_t c = 0; c <= r; ++c) {
      // Only the lower triangle is compared. The workspace rows are curv_stride apart, while hess
      // is packed at npar.
      EXPECT_NEAR(ws->curv[r * ws->curv_stride + c], hess[r * npar + c], tol) << r << "," << c;
    }
  }
}

// Chi-square and least squares use the Gauss-Newton form: the sum over bins
// of B times the outer product of the model's derivatives.
TEST(Derivatives, GaussNewtonCurvature) {
  for (const int32_t method : {MIXFIT_METHOD_CHI2, MIXFIT_METHOD_LSQ}) {
    SCOPED_TRACE(method);
    const Point st = make_point(method);
    const auto ws = build(st, method);
    std::vector<double> gn(npar * npar, 0.0);
    const double h = 1e-6;
    for (int32_t j = 0; j < nbins; ++j) {
      std::vector<double> dm(npar);
      for (int32_t i = 0; i < npar; ++i) {
        std::vector<double> s(npar, 0.0);
        s[i] = h;
        const double up = model(stepped(st, method, s), st.x[j]);
        s[i] = -h;
        dm[i] = (up - model(stepped(st, method, s), st.x[j])) / (2.0 * h);
      }
      const double m = model(stepped(st, method, std::vector<double>(npar, 0.0)), st.x[j]);
      const double y = st.y[j];
      // The second derivative of one bin's term with respect to m. Chi-square's (y - m)²/m equals
      // y²/m - 2y + m, which gives 2y²/m³: 1.6 for y = 10 and m = 5, and zero for an empty bin.
      const double b = method == MIXFIT_METHOD_LSQ ? 2.0 : 2.0 * y * y / (m * m * m);
      for (int32_t r = 0; r < npar; ++r) {
        for (int32_t c = 0; c <= r; ++c) gn[r * npar + c] += b * dm[r] * dm[c];
      }
    }
    const double tol = 1e-4 * max_abs(gn);
    for (int32_t r = 0; r < npar; ++r) {
      for (int32_t c = 0; c <= r; ++c) {
        EXPECT_NEAR(ws->curv[r * ws->curv_stride + c], gn[r * npar + c], tol) << r << "," << c;
      }
    }
  }
}

}  // namespace
}  // namespace mixfit_core
