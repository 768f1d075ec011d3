// Ceres formulations of the fit measures with analytic derivatives, on one
// evaluation of the model shared by all of them.
#include "ceres_peers.hpp"

#include <ceres/ceres.h>

#include <array>
#include <cmath>
#include <limits>

namespace mixfit_bench {
namespace {

// Enough iterations for every benchmark fit to stop on a default tolerance
// rather than on the count (the default of 50 stops BFGS short).
constexpr int peer_max_iterations = 1000;

constexpr double density_factor = 0.398942;  // the classic model's factor, as the fit uses it
constexpr double inv_sqrt_2pi = 0.3989422804014327;
constexpr double inv_sqrt_2 = 0.7071067811865476;

constexpr int32_t max_par = 3 * MIXFIT_MAX_COMP;

// The model value m_j of every bin and its derivatives with respect to
// every sigma, mean and area (absolute parameters), row j laid out as a
// row of a Ceres Jacobian.
struct Rows {
  explicit Rows(const Histogram &h)
      : m(static_cast<size_t>(h.nbins)), dm(static_cast<size_t>(h.nbins)),
        z(static_cast<size_t>(h.nbins) + 1), tail(z.size()), phi(z.size()) {}
  std::vector<double> m;
  std::vector<std::array<double, max_par>> dm;
  std::vector<double> z, tail, phi;  // integrated model: each edge's standardised value, tail and density
};

// What a measure reads of the model.
struct Wanted {
  bool derivatives;
  bool empty_bins;  // the bins without counts (skipped at the bin centres when not wanted)
};

double bin_x(const Histogram &h, int32_t j) {
  return static_cast<double>(h.x0) + static_cast<double>(j) * static_cast<double>(h.dx);
}

// Edge e of the bins: bin j lies between edges j and j + 1.
double edge_x(const Histogram &h, int32_t e) {
  return static_cast<double>(h.x0) + (static_cast<double>(e) - 0.5) * static_cast<double>(h.dx);
}

// The classic model: the density at the bin's centre. A skipped bin has
// m = 0 and no derivatives.
void centre_rows(const Histogram &h, const double *par, Wanted want, Rows &r) {
  const int32_t n = h.ncomp;
  for (int32_t j = 0; j < h.nbins; ++j) {
    r.m[j] = 0.0;
    if (!want.empty_bins && h.counts[j] == 0.0f) continue;
    const double x = bin_x(h, j);
    for (int32_t k = 0; k < n; ++k) {
      const double sigma = par[k], d = x - par[n + k], area = par[2 * n + k];
      const double e = density_factor / sigma * std::exp(-0.5 * (d / sigma) * (d / sigma));
      const double c = area * e;
      r.m[j] += c;
      if (!want.derivatives) continue;
      r.dm[j][k] = c * (d * d - sigma * sigma) / (sigma * sigma * sigma);
      r.dm[j][n + k] = c * d / (sigma * sigma);
      r.dm[j][2 * n + k] = e;
    }
  }
}

// The probability of a bin under a unit normal, from the smaller tails at
// its edges, so that no difference of two numbers near 1 loses the tails'
// digits.
double bin_probability(double z_lo, double z_hi, double tail_lo, double tail_hi) {
  if (z_lo >= 0.0) return tail_lo - tail_hi;
  if (z_hi <= 0.0) return tail_hi - tail_lo;
  return 1.0 - tail_lo - tail_hi;
}

// The integrated model: the area times the probability between the bin's
// edges. With z = (edge - mu)/sigma, Phi(z) moves by -phi(z)/sigma with mu
// and by -z phi(z)/sigma with sigma; every edge is shared by two bins and
// computed once.
void integrated_rows(const Histogram &h, const double *par, bool derivatives, Rows &r) {
  const int32_t n = h.ncomp;
  for (int32_t j = 0; j < h.nbins; ++j) r.m[j] = 0.0;
  double *z = r.z.data(), *tail = r.tail.data(), *phi = r.phi.data();
  for (int32_t k = 0; k < n; ++k) {
    const double sigma = par[k], mu = par[n + k], area = par[2 * n + k];
    for (int32_t e = 0; e <= h.nbins; ++e) {
      z[e] = (edge_x(h, e) - mu) / sigma;
      tail[e] = 0.5 * std::erfc(std::fabs(z[e]) * inv_sqrt_2);
      if (derivatives) phi[e] = inv_sqrt_2pi * std::exp(-0.5 * z[e] * z[e]);
    }
    for (int32_t j = 0; j < h.nbins; ++j) {
      const double p = bin_probability(z[j], z[j + 1], tail[j], tail[j + 1]);
      r.m[j] += area * p;
      if (!derivatives) continue;
      r.dm[j][k] = area * (z[j] * phi[j] - z[j + 1] * phi[j + 1]) / sigma;
      r.dm[j][n + k] = area * (phi[j] - phi[j + 1]) / sigma;
      r.dm[j][2 * n + k] = p;
    }
  }
}

void model_rows(const Histogram &h, Bins bins, const double *par, Wanted want, Rows &r) {
  if (bins == Bins::integrated) {
    integrated_rows(h, par, want.derivatives, r);
  } else {
    centre_rows(h, par, want, r);
  }
}

// How a bin's residual is formed from its count y and model m.
enum class Residual {
  chi_square,     // (y - m)/sqrt(m)
  least_squares,  // y - m
  // sign(m - y) sqrt(2 (m - y + y ln(y/m))): half its square is the bin's
  // term of the extended Poisson likelihood, m - y ln m, plus a constant.
  deviance,
};

// The residual r of a bin and dr/dm; false where the residual needs a
// positive model and m is not.
bool residual(Residual kind, double y, double m, double &r, double &dr_dm) {
  if (kind == Residual::least_squares) {
    r = y - m;
    dr_dm = -1.0;
    return true;
  }
  // A bin with neither count nor model adds nothing, as in the fit.
  if (y == 0.0 && m == 0.0) {
    r = 0.0;
    dr_dm = 0.0;
    return true;
  }
  if (!(m > 0.0)) return false;
  if (kind == Residual::chi_square) {
    const double root = std::sqrt(m);
    r = (y - m) / root;
    dr_dm = -(y + m) / (2.0 * m * root);
    return true;
  }
  // Half the deviance: m for an empty bin, else y (u - ln(1 + u)) with
  // u = (m - y)/y, through log1p so that it keeps its digits where m is
  // close to y, as it is at the optimum.
  double half = m;
  if (y > 0.0) {
    const double u = (m - y) / y;
    half = std::fmax(0.0, y * (u - std::log1p(u)));
  }
  r = std::copysign(std::sqrt(2.0 * half), m - y);
  // r dr/dm = 1 - y/m; at r = 0 (m = y) its limit is 1/sqrt(m).
  dr_dm = r != 0.0 ? (1.0 - y / m) / r : 1.0 / std::sqrt(m);
  return true;
}

// A residual per bin, for Levenberg-Marquardt.
class Residuals : public ceres::CostFunction {
 public:
  Residuals(const Histogram &h, Bins bins, Residual kind) : h_(h), bins_(bins), kind_(kind), rows_(h) {
    set_num_residuals(h.nbins);
    mutable_parameter_block_sizes()->push_back(3 * h.ncomp);
  }

  bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
    const bool derivatives = jacobians != nullptr && jacobians[0] != nullptr;
    const int32_t npar = 3 * h_.ncomp;
    Rows &rows = rows_;
    model_rows(h_, bins_, parameters[0], {derivatives, true}, rows);
    for (int32_t j = 0; j < h_.nbins; ++j) {
      double dr_dm;
      if (!residual(kind_, static_cast<double>(h_.counts[j]), rows.m[j], residuals[j], dr_dm)) return false;
      if (!derivatives) continue;
      double *row = jacobians[0] + j * npar;
      for (int32_t i = 0; i < npar; ++i) row[i] = dr_dm * rows.dm[j][i];
    }
    return true;
  }

 private:
  const Histogram &h_;
  Bins bins_;
  Residual kind_;
  mutable Rows rows_;  // made once: Ceres evaluates one cost at a time here
};

// The likelihoods: -sum y ln m, plus the term that sets the model's scale.
enum class Likelihood {
  fractions,    // none: the areas are fractions, the last one one minus the others
  area_total,   // ytot ln atot
  multinomial,  // ytot ln M, M the sum of the model over the bins
  extended,     // M: the extended Poisson likelihood, sum (m - y ln m)
};

Likelihood likelihood_of(Bins bins, int32_t method) {
  if (bins == Bins::integrated) return method == MIXFIT_METHOD_ML ? Likelihood::multinomial : Likelihood::extended;
  return method == MIXFIT_METHOD_ML ? Likelihood::fractions : Likelihood::area_total;
}

// The likelihood of kind at par (every parameter, areas as the kind holds
// them) and, when g is not null, its gradient with respect to every
// parameter; false where it is not defined.
bool likelihood(const Histogram &h, Bins bins, Likelihood kind, const double *par, double &f, double *g, Rows &rows) {
  const int32_t n = h.ncomp, npar = 3 * n;
  // Only the terms with M read the model of bins without counts.
  const bool empty_bins = kind == Likelihood::multinomial || kind == Likelihood::extended;
  model_rows(h, bins, par, {g != nullptr, empty_bins}, rows);
  double ytot = 0.0, mass = 0.0;
  f = 0.0;
  for (int32_t j = 0; j < h.nbins; ++j) {
    const double y = static_cast<double>(h.counts[j]);
    ytot += y;
    mass += rows.m[j];
    if (y == 0.0) continue;
    if (!(rows.m[j] > 0.0)) return false;
    f -= y * std::log(rows.m[j]);
  }
  double atot = 0.0;
  for (int32_t k = 0; k < n; ++k) atot += par[2 * n + k];
  double shift = 0.0;  // what the scale term adds to every bin's dF/dm
  switch (kind) {
    case Likelihood::area_total:
      if (!(atot > 0.0)) return false;
      f += ytot * std::log(atot);
      break;
    case Likelihood::multinomial:
      if (!(mass > 0.0)) return false;
      f += ytot * std::log(mass);
      shift = ytot / mass;
      break;
    case Likelihood::extended:
      f += mass;
      shift = 1.0;
      break;
    case Likelihood::fractions:
      break;
  }
  if (g == nullptr) return true;
  for (int32_t i = 0; i < npar; ++i) g[i] = 0.0;
  for (int32_t j = 0; j < h.nbins; ++j) {
    const double y = static_cast<double>(h.counts[j]);
    if (y == 0.0 && !empty_bins) continue;
    const double w = shift - (y == 0.0 ? 0.0 : y / rows.m[j]);
    for (int32_t i = 0; i < npar; ++i) g[i] += w * rows.dm[j][i];
  }
  if (kind == Likelihood::area_total) {
    for (int32_t k = 0; k < n; ++k) g[2 * n + k] += ytot / atot;
  }
  return true;
}

// A likelihood for BFGS; under fractions the last fraction is one minus
// the others and is not a parameter. The solver sees parameters divided by
// scale factors (see likelihood_fit).
class LikelihoodFunction : public ceres::FirstOrderFunction {
 public:
  LikelihoodFunction(const Histogram &h, Bins bins, Likelihood kind, const Params &scale)
      : h_(h), bins_(bins), kind_(kind), scale_(scale), rows_(h) {}

  int NumParameters() const override { return 3 * h_.ncomp - (kind_ == Likelihood::fractions ? 1 : 0); }

  bool Evaluate(const double *parameters, double *cost, double *gradient) const override {
    const int32_t n = h_.ncomp, nfree = NumParameters();
    double par[max_par];
    for (int32_t i = 0; i < nfree; ++i) par[i] = parameters[i] * scale_[i];
    const bool fractions = kind_ == Likelihood::fractions;
    if (fractions) {
      par[3 * n - 1] = 1.0;
      for (int32_t k = 0; k + 1 < n; ++k) par[3 * n - 1] -= par[2 * n + k];
    }
    double g[max_par];
    if (!likelihood(h_, bins_, kind_, par, *cost, gradient != nullptr ? g : nullptr, rows_)) return false;
    if (gradient == nullptr) return true;
    if (fractions) {
      for (int32_t k = 0; k + 1 < n; ++k) g[2 * n + k] -= g[3 * n - 1];
    }
    for (int32_t i = 0; i < nfree; ++i) gradient[i] = g[i] * scale_[i];
    return true;
  }

 private:
  const Histogram &h_;
  Bins bins_;
  Likelihood kind_;
  Params scale_;
  mutable Rows rows_;  // made once: the solver evaluates one point at a time
};

PeerFit least_squares_fit(const Histogram &h, Bins bins, Residual kind, const Params &start) {
  PeerFit fit;
  fit.par = start;
  ceres::Problem problem;
  problem.AddResidualBlock(new Residuals(h, bins, kind), nullptr, fit.par.data());
  ceres::Solver::Options options;
  // Dense QR is Ceres' choice for a small dense problem, and the classic
  // peers keep it. On the integrated model the Cholesky factors of the
  // normal equations reach the same optima in the same iterations, 10 to 15 %
  // faster on the benchmark histograms: that peer gets them.
  options.linear_solver_type = bins == Bins::integrated ? ceres::DENSE_NORMAL_CHOLESKY : ceres::DENSE_QR;  // the right choice for a small dense problem
  options.max_num_iterations = peer_max_iterations;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  fit.iterations = static_cast<int>(summary.iterations.size());
  fit.usable = summary.IsSolutionUsable();
  return fit;
}

PeerFit likelihood_fit(const Histogram &h, Bins bins, Likelihood kind, const Params &start) {
  // On the raw scales BFGS often stops on its function tolerance well short
  // of the optimum. Dividing sigmas, means and fractions by their starting
  // values, as the fit's relative steps do, lets it reach the optimum on
  // every benchmark histogram; areas in counts (on a free scale, a flat
  // direction of the measure) converge best left as they are.
  const bool fractions = kind == Likelihood::fractions;
  Params scale = start;
  if (fractions) scale.pop_back();
  for (size_t i = 0; i < scale.size(); ++i) {
    const bool count_area = !fractions && i >= static_cast<size_t>(2 * h.ncomp);
    if (count_area || scale[i] == 0.0) scale[i] = 1.0;
  }
  Params u(scale.size(), 1.0);
  ceres::GradientProblem problem(new LikelihoodFunction(h, bins, kind, scale));
  ceres::GradientProblemSolver::Options options;
  options.line_search_direction_type = ceres::BFGS;
  options.max_num_iterations = peer_max_iterations;
  options.logging_type = ceres::SILENT;
  ceres::GradientProblemSolver::Summary summary;
  ceres::Solve(options, problem, u.data(), &summary);
  PeerFit fit;
  fit.iterations = static_cast<int>(summary.iterations.size());
  fit.usable = summary.IsSolutionUsable();
  for (size_t i = 0; i < u.size(); ++i) fit.par.push_back(u[i] * scale[i]);
  if (fractions) {
    double s = 0.0;
    for (int32_t k = 0; k + 1 < h.ncomp; ++k) s += fit.par[2 * h.ncomp + k];
    fit.par.push_back(1.0 - s);
  }
  return fit;
}

}  // namespace

double fit_measure(const Histogram &h, Bins bins, int32_t method, const Params &par) {
  if (method == MIXFIT_METHOD_CHI2 || method == MIXFIT_METHOD_LSQ) {
    const Residual kind = method == MIXFIT_METHOD_CHI2 ? Residual::chi_square : Residual::least_squares;
    Rows rows(h);
    model_rows(h, bins, par.data(), {false, true}, rows);
    double f = 0.0;
    for (int32_t j = 0; j < h.nbins; ++j) {
      double r, dr_dm;
      if (!residual(kind, static_cast<double>(h.counts[j]), rows.m[j], r, dr_dm)) {
        return std::numeric_limits<double>::infinity();
      }
      f += r * r;
    }
    return f;
  }
  double f;
  Rows rows(h);
  const bool defined = likelihood(h, bins, likelihood_of(bins, method), par.data(), f, nullptr, rows);
  return defined ? f : std::numeric_limits<double>::quiet_NaN();
}

PeerFit ceres_fit(const Histogram &h, Bins bins, int32_t method, const Params &start) {
  switch (method) {
    case MIXFIT_METHOD_CHI2:
      return least_squares_fit(h, bins, Residual::chi_square, start);
    case MIXFIT_METHOD_LSQ:
      return least_squares_fit(h, bins, Residual::least_squares, start);
    default: {
      // The extended Poisson likelihood is a sum of squares of deviance
      // residuals: Levenberg-Marquardt's Gauss-Newton system is then the
      // Fisher information (Fisher scoring), which reaches the optimum in a
      // few iterations on every benchmark histogram, where BFGS stopped
      // short of it on 5c100b and took two to eight times the iterations
      // elsewhere.
      const Likelihood kind = likelihood_of(bins, method);
      if (kind == Likelihood::extended) return least_squares_fit(h, bins, Residual::deviance, start);
      return likelihood_fit(h, bins, kind, start);
    }
  }
}

}  // namespace mixfit_bench
