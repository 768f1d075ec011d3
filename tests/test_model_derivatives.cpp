// The double build's gradient and curvature against finite differences of
// each measure, computed here in long double from the formulas alone, for
// every model: bins at their centres or integrated over their width, means
// moved relatively or in sigmas, counts of Poisson or of given variances. A
// fit can still converge with a wrong sign in a derivative; only this
// comparison catches it.
// Also: bins far in a component's tails against the normal probabilities in
// long double, and the parameter map against coordinates written out by
// hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "boundary/fit.hpp"
#include "engine/engine.hpp"

namespace mixfit_core {
namespace {

using Real = long double;

constexpr int32_t ncomp = 3;
constexpr int32_t nbins = 24;
constexpr int32_t npar = 3 * ncomp;
constexpr double x0 = 1.0;
constexpr double dx = 0.5;

struct Case {
  const char *name;
  int32_t method;
  Bins bins;
  bool sigma_steps;
  Constraints constraints;
  bool outside = false;  // the counts beyond the edges known: two more regions fitted
  bool weighted = false;  // the counts of a weighted histogram, each of its own variance
};

// The counts of the regions outside, when known: below the first edge and
// above the last.
constexpr double underflow = 2.0;
constexpr double overflow = 7.0;

// Held parameters, a shared sigma and a background term or two.
Constraints constrained(std::initializer_list<int32_t> held, std::initializer_list<int32_t> groups,
                        int32_t background) {
  Constraints c;
  for (int32_t f : held) c.held[f] = true;
  int32_t k = 0;
  for (int32_t g : groups) c.sigma_group[k++] = g;
  c.background = background;
  return c;
}

// A histogram and a parameter vector near, but not at, its optimum; under a
// measure that fits fractions the areas are fractions, the last dependent.
// The variances of the bins' counts, were they weighted: unlike multiples of
// the counts, 0 where a bin is empty.
struct Point {
  std::vector<double> y;
  std::vector<double> v;
  std::vector<double> par;
};

Point make_point(const Problem &p) {
  Point s;
  for (int32_t j = 0; j < nbins; ++j) {
    const double x = x0 + dx * j;
    s.y.push_back(std::round(40.0 * std::exp(-0.5 * (x - 4.0) * (x - 4.0)) +
                             25.0 * std::exp(-0.5 * (x - 8.0) * (x - 8.0) / 1.7) +
                             10.0 * std::exp(-0.5 * (x - 11.0) * (x - 11.0) / 0.5)));
    s.v.push_back(s.y.back() * (0.6 + 0.15 * (j % 5)));
  }
  s.par = {1.1, 1.2, 0.8, 4.2, 7.7, 11.1, 45.0, 30.0, 8.0};
  if (rules_of(p.measure).fractions) s.par = {1.1, 1.2, 0.8, 4.2, 7.7, 11.1, 0.5, 0.35, 0.15};
  // Sigmas of a group share one value.
  for (int32_t k = 0; k < ncomp; ++k) {
    for (int32_t l = 0; l < k; ++l) {
      if (p.constraints.sigma_group[k] > 0 && p.constraints.sigma_group[l] == p.constraints.sigma_group[k])
        s.par[k] = s.par[l];
    }
  }
  if (p.outside) {
    s.y.push_back(overflow);
    s.y.push_back(underflow);
  }
  const double background[] = {3.0, -0.4};
  for (int32_t t = 0; t < p.nbackground; ++t) s.par.push_back(background[t]);
  return s;
}

Real normal_cdf(Real z) { return 0.5L * std::erfc(-z / std::sqrt(Real(2))); }

// Component values of every bin at the parameters q, as the model defines
// them; then, when the counts outside are known, the components' tails
// above the last edge and below the first (the background has none there).
std::vector<Real> model(const Problem &p, const std::vector<Real> &q) {
  const Real inv_sqrt_2pi = 0.398942280401432677939946059934L;
  std::vector<Real> m(nbins, 0.0L);
  if (p.outside) {
    const Real lo = Real(x0) - Real(dx) / 2, hi = lo + Real(dx) * nbins;
    Real above = 0.0L, below = 0.0L;
    for (int32_t k = 0; k < ncomp; ++k) {
      const Real sigma = q[k], mu = q[ncomp + k], area = q[2 * ncomp + k];
      above += area * normal_cdf((mu - hi) / sigma);
      below += area * normal_cdf((lo - mu) / sigma);
    }
    m.push_back(above);
    m.push_back(below);
  }
  const Real centre = Real(x0) + Real(dx) * (nbins - 1) / 2;
  for (int32_t j = 0; j < nbins; ++j) {
    const Real x = Real(x0) + Real(dx) * j;
    if (p.nbackground > 0) m[j] += q[npar] + (p.nbackground > 1 ? q[npar + 1] * (x - centre) : 0.0L);
    for (int32_t k = 0; k < ncomp; ++k) {
      const Real sigma = q[k], mu = q[ncomp + k], area = q[2 * ncomp + k];
      if (p.bins == Bins::integrated) {
        m[j] += area * (normal_cdf((x + Real(dx) / 2 - mu) / sigma) - normal_cdf((x - Real(dx) / 2 - mu) / sigma));
      } else {
        const Real z = (x - mu) / sigma;
        m[j] += area * inv_sqrt_2pi / sigma * std::exp(-z * z / 2);
      }
    }
  }
  return m;
}

// The parameters after steps s of the map's coordinates from the point's:
// relative steps, or a mean moved by s sigmas; a dependent last fraction
// one less the others.
std::vector<Real> stepped(const Problem &p, const Point &pt, const std::vector<Real> &s) {
  std::vector<Real> q(pt.par.begin(), pt.par.end());
  for (int32_t f = 0; f < p.npar(); ++f) {
    const int32_t i = p.map.coord[f];
    if (i < 0) continue;
    const Real unit = p.map.step[i] == Step::sigma_units ? Real(pt.par[f - ncomp])
                      : p.map.step[i] == Step::absolute  ? Real(p.map.unit[i])
                                                         : Real(pt.par[f]);
    q[f] = Real(pt.par[f]) + s[i] * unit;
  }
  if (p.map.dependent >= 0) {
    Real others = 0.0L;
    for (int32_t f = 2 * ncomp; f < npar; ++f) {
      if (f != p.map.dependent) others += q[f];
    }
    q[p.map.dependent] = 1.0L - others;
  }
  return q;
}

// The weight of bin j's term: the effective count y^2 / v over the count;
// 1 for Poisson counts; the histogram's sum y / sum v for an empty bin and
// the regions outside.
Real weight(const Problem &p, const Point &pt, int32_t j) {
  if (!p.weighted()) return 1.0L;
  if (j < nbins && pt.y[j] > 0.0) return Real(pt.y[j]) / Real(pt.v[j]);
  Real counts = 0.0L, variances = 0.0L;
  for (int32_t i = 0; i < nbins; ++i) {
    counts += pt.y[i];
    variances += pt.v[i];
  }
  return counts / variances;
}

// The variance of bin j's count that chi-square divides by: the given one
// of a weighted count; else the model's, at the bin's weight.
Real variance(const Problem &p, const Point &pt, int32_t j, Real m) {
  if (!p.weighted()) return m;
  return j < nbins && pt.y[j] > 0.0 ? Real(pt.v[j]) : (j < nbins ? m : Real(pt.y[j])) / weight(p, pt, j);
}

Real measure(const Problem &p, const Point &pt, const std::vector<Real> &s) {
  const std::vector<Real> q = stepped(p, pt, s);
  const std::vector<Real> m = model(p, q);
  Real f = 0.0L, ytot = 0.0L, mass = 0.0L, atot = 0.0L;
  for (int32_t j = 0; j < p.regions(); ++j) {
    const Real y = pt.y[j], w = weight(p, pt, j);
    ytot += w * y;
    mass += w * m[j];
    switch (p.measure) {
      case Measure::chi_square: f += (y - m[j]) * (y - m[j]) / variance(p, pt, j, m[j]); break;
      case Measure::least_squares: f += (y - m[j]) * (y - m[j]); break;
      case Measure::extended_poisson: f += w * (m[j] - y * std::log(m[j])); break;
      default: f -= w * y * std::log(m[j]); break;
    }
  }
  for (int32_t k = 0; k < ncomp; ++k) atot += q[2 * ncomp + k];
  if (p.measure == Measure::scaled_likelihood) f += ytot * std::log(atot);
  if (p.measure == Measure::multinomial) f += ytot * std::log(mass);
  return f;
}

// grad and curv of the double build at the point.
std::unique_ptr<FixedWorkspace<double>> build(const Problem &p, const Point &pt) {
  auto ws = std::make_unique<FixedWorkspace<double>>();
  for (int32_t j = 0; j < nbins; ++j) ws->xbin[j] = p.x0 + dx * j;
  for (int32_t j = 0; j < p.regions(); ++j) ws->ybin[j] = pt.y[j];
  read_weights(*ws, p);
  for (int32_t e = 0; e <= nbins; ++e) ws->xedge[e] = p.x0 + dx * (e - 0.5);
  std::fill_n(ws->row_known, ws->ncomp, false);
  double atot = 0.0;
  const double ytot = weighted_sum(ws->ybin, weights_of(*ws, p), p.regions());
  for (int32_t i = 0; i < p.npar(); ++i) {
    // The fit's own coordinates: the means from its origin.
    const bool mean = i >= ncomp && i < 2 * ncomp;
    ws->par[i] = ws->trial[i] = pt.par[i] - (mean ? p.origin : 0.0);
    if (i >= 2 * ncomp && i < npar) atot += pt.par[i];
  }
  evaluate_model(*ws, p, ytot, atot);
  build_curvature(*ws, p, ytot, atot, ws->mass);
  return ws;
}

Real max_abs(const std::vector<Real> &v) {
  Real m = 0.0L;
  for (Real e : v) m = std::max(m, std::fabs(e));
  return m;
}

// The negative gradient -dF/ds of the measure by central differences.
std::vector<Real> numeric_gradient(const Problem &p, const Point &pt) {
  const int32_t nsys = p.nsys();
  std::vector<Real> g(nsys);
  const Real h = 1e-6L;
  for (int32_t i = 0; i < nsys; ++i) {
    std::vector<Real> s(nsys, 0.0L);
    s[i] = h;
    const Real up = measure(p, pt, s);
    s[i] = -h;
    g[i] = -(up - measure(p, pt, s)) / (2 * h);
  }
  return g;
}

// The curvature leaves out how a dependent last fraction's sigma and mean
// entries move with the other fractions: (A_k / A_last) times the last
// component's gradient entry, which vanishes at the optimum; but not for a
// sigma shared with other components, whose own entry does not.
void leave_out_dependent_terms(const Problem &p, const Point &pt, std::vector<Real> &hessian) {
  if (p.map.dependent < 0) return;
  const int32_t nsys = p.nsys(), last = p.map.dependent - 2 * ncomp;
  const std::vector<Real> g = numeric_gradient(p, pt);
  for (int32_t k = 0; k < ncomp; ++k) {
    const int32_t area = p.map.coord[2 * ncomp + k];
    if (k == last || area < 0) continue;
    const Real ratio = Real(pt.par[2 * ncomp + k]) / Real(pt.par[p.map.dependent]);
    for (const int32_t f : {last, ncomp + last}) {
      const int32_t c = p.map.coord[f];
      const bool shared = c >= 0 && p.map.member_start[c + 1] - p.map.member_start[c] > 1;
      if (c >= 0 && !shared) hessian[std::max(area, c) * nsys + std::min(area, c)] -= ratio * g[c];
    }
  }
}

const Case cases[] = {
    {"chi-square, integrated, sigma steps", MIXFIT_METHOD_CHI2, Bins::integrated, true, {}},
    {"least squares, integrated, sigma steps", MIXFIT_METHOD_LSQ, Bins::integrated, true, {}},
    {"multinomial, integrated, sigma steps", MIXFIT_METHOD_ML, Bins::integrated, true, {}},
    {"extended Poisson, integrated, sigma steps", MIXFIT_METHOD_ML_SCALED, Bins::integrated, true, {}},
    {"extended Poisson, integrated, relative steps", MIXFIT_METHOD_ML_SCALED, Bins::integrated, false, {}},
    {"multinomial, integrated, relative steps", MIXFIT_METHOD_ML, Bins::integrated, false, {}},
    {"fraction likelihood, centre, sigma steps", MIXFIT_METHOD_ML, Bins::centre, true, {}},
    {"scaled likelihood, centre, sigma steps", MIXFIT_METHOD_ML_SCALED, Bins::centre, true, {}},
    {"chi-square, centre, sigma steps", MIXFIT_METHOD_CHI2, Bins::centre, true, {}},
    {"scaled likelihood, centre, relative steps", MIXFIT_METHOD_ML_SCALED, Bins::centre, false, {}},
    {"extended Poisson, a sigma and a mean held", MIXFIT_METHOD_ML_SCALED, Bins::integrated, true,
     constrained({1, 3}, {}, 0)},
    {"extended Poisson, an area held, linear background", MIXFIT_METHOD_ML_SCALED, Bins::integrated, true,
     constrained({7}, {}, 2)},
    {"extended Poisson, sigmas shared, constant background", MIXFIT_METHOD_ML_SCALED, Bins::integrated, true,
     constrained({}, {1, 0, 1}, 1)},
    {"extended Poisson, background slope held", MIXFIT_METHOD_ML_SCALED, Bins::integrated, true,
     constrained({10}, {2, 2, 0}, 2)},
    {"multinomial, the last area held", MIXFIT_METHOD_ML, Bins::integrated, true, constrained({8}, {}, 0)},
    {"multinomial, the dependent's sigma shared", MIXFIT_METHOD_ML, Bins::integrated, true,
     constrained({}, {1, 0, 1}, 0)},
    {"chi-square, sigmas shared, linear background", MIXFIT_METHOD_CHI2, Bins::integrated, true,
     constrained({}, {1, 1, 1}, 2)},
    {"least squares, a mean held, centre", MIXFIT_METHOD_LSQ, Bins::centre, true, constrained({4}, {}, 1)},
    {"extended Poisson, counts outside", MIXFIT_METHOD_ML_SCALED, Bins::integrated, true, {}, true},
    {"extended Poisson, counts outside, relative steps", MIXFIT_METHOD_ML_SCALED, Bins::integrated, false, {}, true},
    {"multinomial, counts outside", MIXFIT_METHOD_ML, Bins::integrated, true, {}, true},
    {"chi-square, counts outside, linear background", MIXFIT_METHOD_CHI2, Bins::integrated, true,
     constrained({}, {}, 2), true},
    {"least squares, counts outside, a mean held", MIXFIT_METHOD_LSQ, Bins::integrated, true,
     constrained({4}, {}, 1), true},
    {"chi-square, weighted, integrated", MIXFIT_METHOD_CHI2, Bins::integrated, true, {}, false, true},
    {"chi-square, weighted, centre, relative steps", MIXFIT_METHOD_CHI2, Bins::centre, false, {}, false, true},
    {"least squares, weighted, integrated", MIXFIT_METHOD_LSQ, Bins::integrated, true, {}, false, true},
    {"multinomial, weighted", MIXFIT_METHOD_ML, Bins::integrated, true, {}, false, true},
    {"multinomial, weighted, counts outside, relative steps", MIXFIT_METHOD_ML, Bins::integrated, false, {}, true,
     true},
    {"multinomial, weighted, the dependent's sigma shared", MIXFIT_METHOD_ML, Bins::integrated, true,
     constrained({}, {1, 0, 1}, 0), false, true},
    {"extended Poisson, weighted", MIXFIT_METHOD_ML_SCALED, Bins::integrated, true, {}, false, true},
    {"extended Poisson, weighted, counts outside, linear background", MIXFIT_METHOD_ML_SCALED, Bins::integrated,
     true, constrained({}, {}, 2), true, true},
};

Problem problem_of(const Case &c) {
  Settings settings;
  settings.bins = c.bins;
  settings.sigma_steps = c.sigma_steps;
  settings.constraints = c.constraints;
  settings.outside = c.outside;
  settings.underflow = underflow;
  settings.overflow = overflow;
  return make_problem(ncomp, nbins, c.method, 0, x0, dx, settings);
}

// The problem of a case and its point, the problem reading the point's
// variances where the case weighs its counts.
struct Setup {
  Problem p;
  Point pt;
};

Setup setup(const Case &c) {
  Setup s{problem_of(c), {}};
  s.pt = make_point(s.p);
  if (c.weighted) s.p.variances = s.pt.v.data();
  return s;
}

TEST(ModelDerivatives, GradientIsTheNegativeGradientOfEachMeasure) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto [p, pt] = setup(c);
    const auto ws = build(p, pt);
    const int32_t nsys = p.nsys();
    const std::vector<Real> numeric = numeric_gradient(p, pt);
    // Double sums over 24 bins against long-double differences.
    const Real tol = 1e-7L * max_abs(numeric);
    for (int32_t i = 0; i < nsys; ++i) EXPECT_NEAR(ws->grad[i], numeric[i], tol) << "coordinate " << i;
  }
}

// The likelihoods' curvature is the Hessian of the measure; chi-square's and
// least squares' is their Gauss-Newton form, checked against the
// Gauss-Newton sum built from differences of the model.
TEST(ModelDerivatives, CurvatureIsTheHessianOrItsGaussNewtonForm) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto [p, pt] = setup(c);
    const auto ws = build(p, pt);
    const int32_t nsys = p.nsys();
    std::vector<Real> expected(nsys * nsys, 0.0L);
    if (rules_of(p.measure).newton) {
      const Real h = 1e-5L;
      for (int32_t r = 0; r < nsys; ++r) {
        for (int32_t col = 0; col <= r; ++col) {
          Real sum = 0.0L;
          for (const auto &[sr, sc] : {std::pair{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}) {
            std::vector<Real> s(nsys, 0.0L);
            s[r] += sr * h;
            s[col] += sc * h;
            sum += sr * sc * measure(p, pt, s);
          }
          expected[r * nsys + col] = sum / (4 * h * h);
        }
      }
      leave_out_dependent_terms(p, pt, expected);
    } else {
      const Real h = 1e-6L;
      const std::vector<Real> m = model(p, stepped(p, pt, std::vector<Real>(nsys, 0.0L)));
      std::vector<std::vector<Real>> dm(nsys);
      for (int32_t i = 0; i < nsys; ++i) {
        std::vector<Real> s(nsys, 0.0L);
        s[i] = h;
        const std::vector<Real> up = model(p, stepped(p, pt, s));
        s[i] = -h;
        const std::vector<Real> down = model(p, stepped(p, pt, s));
        for (int32_t j = 0; j < p.regions(); ++j) dm[i].push_back((up[j] - down[j]) / (2 * h));
      }
      for (int32_t j = 0; j < p.regions(); ++j) {
        // Chi-square's 2 / v, with v = m^3 / y^2 where the counts are
        // Poisson: its full second derivative in m (an empty bin has none).
        const Real y = pt.y[j];
        const Real v = p.weighted() ? variance(p, pt, j, m[j]) : m[j] * m[j] * m[j] / (y * y);
        const Real b = p.measure == Measure::least_squares ? 2.0L : y > 0.0L ? 2.0L / v : 0.0L;
        for (int32_t r = 0; r < nsys; ++r) {
          for (int32_t col = 0; col <= r; ++col) expected[r * nsys + col] += b * dm[r][j] * dm[col][j];
        }
      }
    }
    const Real tol = 1e-6L * max_abs(expected);
    for (int32_t r = 0; r < nsys; ++r) {
      for (int32_t col = 0; col <= r; ++col) {
        EXPECT_NEAR(ws->curv[r * ws->curv_stride + col], expected[r * nsys + col], tol) << r << "," << col;
      }
    }
  }
}

// One component of sigma 1.5 and mean 0.25 over a single bin whose edges
// lie z_lo and z_hi sigmas from the mean, with no counts anywhere, so that
// under the extended Poisson likelihood every entry of grad is minus the
// bin's derivative along its coordinate; with the regions outside, the
// component's tails beyond the edges follow the bin in cval.
struct FarBin {
  double sigma = 1.5, mu = 0.25, area = 1000.0;
  Problem p;
  std::unique_ptr<FixedWorkspace<double>> ws = std::make_unique<FixedWorkspace<double>>();
};

FarBin far_bin(double z_lo, double z_hi, bool outside) {
  FarBin b;
  const double bin_x0 = b.mu + b.sigma * (z_lo + z_hi) / 2, bin_dx = b.sigma * (z_hi - z_lo);
  Settings settings;
  settings.bins = Bins::integrated;
  settings.sigma_steps = true;
  settings.outside = outside;
  b.p = make_problem(1, 1, MIXFIT_METHOD_ML_SCALED, 0, bin_x0, bin_dx, settings);
  Workspace<double> &ws = *b.ws;
  ws.xbin[0] = b.p.x0;
  ws.xedge[0] = b.p.x0 - bin_dx / 2;
  ws.xedge[1] = b.p.x0 + bin_dx / 2;
  std::fill_n(ws.ybin, max_regions, 0.0);
  std::fill_n(ws.row_known, ws.ncomp, false);
  ws.par[0] = ws.trial[0] = b.sigma;
  ws.par[1] = ws.trial[1] = b.mu - b.p.origin;  // the fit's coordinates
  ws.par[2] = ws.trial[2] = b.area;
  evaluate_model(ws, b.p, 0.0, b.area);
  build_curvature(ws, b.p, 0.0, b.area, ws.mass);
  return b;
}

// Bins and tails 8 to 37 sigmas from the mean, on both sides, against the
// normal probabilities of the same edges in long double: P = Q(|z| near) -
// Q(|z| far) from the smaller tails, which a difference of two numbers
// near 1 would lose entirely, and the derivatives of P along the steps of
// the sigma (relative), the mean (in sigmas) and the area (relative):
//   A (z_lo phi(z_lo) - z_hi phi(z_hi)),  A (phi(z_lo) - phi(z_hi)),  A P.
// Tolerant: the edges' z are rounded in double, and an error e in z moves
// the tail beyond z by about z e of itself: 1e-15 (1 + z^2) relative.
TEST(ModelDerivatives, FarTailBinsKeepTheirDigits) {
  const Real root_2pi = 2.506628274631000502415765284811L;
  const auto upper_tail = [](Real z) { return 0.5L * std::erfc(z / std::sqrt(Real(2))); };
  const auto density = [&](Real z) { return std::exp(-z * z / 2) / root_2pi; };
  const double spans[][2] = {{8.0, 9.0}, {8.0, 37.0}, {12.5, 13.0}, {20.0, 21.5}, {29.0, 30.0}, {36.0, 37.0}};
  for (const auto &span : spans) {
    for (const double side : {1.0, -1.0}) {
      const double z_lo = side > 0 ? span[0] : -span[1], z_hi = side > 0 ? span[1] : -span[0];
      SCOPED_TRACE("edges at " + std::to_string(z_lo) + " and " + std::to_string(z_hi) + " sigmas");
      const FarBin b = far_bin(z_lo, z_hi, false);
      const Workspace<double> &ws = *b.ws;
      const Real sigma = b.sigma, mu = Real(ws.par[1]), area = b.area;
      const Real lo = (Real(ws.xedge[0]) - mu) / sigma, hi = (Real(ws.xedge[1]) - mu) / sigma;
      const Real near = std::fmin(std::fabs(lo), std::fabs(hi)), far = std::fmax(std::fabs(lo), std::fabs(hi));
      const Real tol = 1e-15L * (1 + far * far);
      const Real probability = upper_tail(near) - upper_tail(far);
      const Real derivative[] = {area * (lo * density(lo) - hi * density(hi)), area * (density(lo) - density(hi)),
                                 area * probability};
      EXPECT_NEAR(ws.cval[0] / (area * probability), 1.0L, tol) << "P " << static_cast<double>(probability);
      for (int32_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(-ws.grad[i] / derivative[i], 1.0L, tol) << "coordinate " << i;
      }

      // The tails beyond the edges, the smaller one each on its side.
      const FarBin regions = far_bin(z_lo, z_hi, true);
      const Real above = side > 0 ? upper_tail(far) : 1 - upper_tail(near);
      const Real below = side > 0 ? 1 - upper_tail(near) : upper_tail(far);
      EXPECT_NEAR(regions.ws->cval[1] / (area * above), 1.0L, tol) << "above the bin";
      EXPECT_NEAR(regions.ws->cval[2] / (area * below), 1.0L, tol) << "below the bin";
    }
  }
}

// The map of three components for each pattern of held and shared
// parameters, written out by hand: the coordinate of every parameter
// (sigmas 0-2, means 3-5, areas 6-8, then b0) and the dependent area. Under
// fractions the dependent one is the last free area, never a held one: the
// derivative test above takes its parameterisation from the map itself and
// cannot tell.
TEST(ModelMap, EachHeldPatternGivesTheCoordinatesWrittenOutByHand) {
  struct MapCase {
    const char *name;
    bool fractions;
    Constraints constraints;
    std::vector<int32_t> coord;
    int32_t dependent;
  };
  const MapCase cases[] = {
      {"fractions, nothing held", true, {}, {0, 1, 2, 3, 4, 5, 6, 7, -1}, 8},
      {"fractions, the last area held", true, constrained({8}, {}, 0), {0, 1, 2, 3, 4, 5, 6, -1, -1}, 7},
      {"fractions, the last two areas held", true, constrained({7, 8}, {}, 0), {0, 1, 2, 3, 4, 5, -1, -1, -1}, 6},
      {"fractions, the first area held", true, constrained({6}, {}, 0), {0, 1, 2, 3, 4, 5, -1, 6, -1}, 8},
      {"fractions, the middle area held", true, constrained({7}, {}, 0), {0, 1, 2, 3, 4, 5, 6, -1, -1}, 8},
      {"fractions, a sigma and the last area held", true, constrained({1, 8}, {}, 0),
       {0, -1, 1, 2, 3, 4, 5, -1, -1}, 7},
      {"fractions, the last area held, two sigmas shared", true, constrained({8}, {1, 0, 1}, 0),
       {0, 1, 0, 2, 3, 4, 5, -1, -1}, 7},
      {"counts, the last area held", false, constrained({8}, {}, 0), {0, 1, 2, 3, 4, 5, 6, 7, -1}, -1},
      {"counts, a mean held, a constant background", false, constrained({4}, {}, 1),
       {0, 1, 2, 3, -1, 4, 5, 6, 7, 8}, -1},
  };
  for (const MapCase &c : cases) {
    SCOPED_TRACE(c.name);
    const ParameterMap map = make_map(make_table(ncomp, true, c.constraints), c.fractions);
    ASSERT_EQ(map.npar, static_cast<int32_t>(c.coord.size()));
    EXPECT_EQ(map.dependent, c.dependent);
    int32_t coordinates = 0;
    for (int32_t f = 0; f < map.npar; ++f) {
      EXPECT_EQ(map.coord[f], c.coord[f]) << "parameter " << f;
      coordinates = std::max(coordinates, c.coord[f] + 1);
    }
    EXPECT_EQ(map.nfree, coordinates);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The double build counts numbers below the normal range as 0 within it
// alone: the evaluations after it, and the caller, find the processor's
// modes as they were, whichever they were.
TEST(ModelDerivatives, BuildLeavesTheFloatingPointModesAsItFoundThem) {
  const Problem p = problem_of(cases[3]);
  const Point pt = make_point(p);
  const unsigned saved = _mm_getcsr();
  const unsigned flags = 0x003Fu;
  for (const unsigned modes : {0x1F80u, 0x1F80u | 0x6000u, 0x1F80u | 0x8040u}) {
    _mm_setcsr(modes);
    build(p, pt);
    const unsigned after = _mm_getcsr() & ~flags;
    _mm_setcsr(saved);
    EXPECT_EQ(after, modes) << std::hex << modes;
  }
}
#endif

}  // namespace
}  // namespace mixfit_core
