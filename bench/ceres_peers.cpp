// Ceres formulations of the four fit measures with analytic derivatives.
#include "ceres_peers.hpp"

#include <ceres/ceres.h>

#include <cmath>
#include <limits>

namespace mixfit_bench {
namespace {

// Enough iterations for every benchmark fit to stop on a default tolerance
// rather than on the count (the default of 50 stops BFGS short).
constexpr int peer_max_iterations = 1000;

constexpr double density_factor = 0.398942;  // the model's factor, as the fit uses it

// Model value m of bin x and its derivatives with respect to every sigma,
// mean and area (absolute parameters), for n components at par.
struct BinModel {
  double m = 0.0;
  double dsigma[MIXFIT_MAX_COMP];
  double dmean[MIXFIT_MAX_COMP];
  double darea[MIXFIT_MAX_COMP];
};

void model_at(int32_t n, const double *par, double x, BinModel &b) {
  b.m = 0.0;
  for (int32_t k = 0; k < n; ++k) {
    const double sigma = par[k], d = x - par[n + k], area = par[2 * n + k];
    const double e = density_factor / sigma * std::exp(-0.5 * (d / sigma) * (d / sigma));
    const double c = area * e;
    b.m += c;
    b.dsigma[k] = c * (d * d - sigma * sigma) / (sigma * sigma * sigma);
    b.dmean[k] = c * d / (sigma * sigma);
    b.darea[k] = e;
  }
}

double bin_x(const Histogram &h, int32_t j) {
  return static_cast<double>(h.x0) + static_cast<double>(j) * static_cast<double>(h.dx);
}

// Chi-square residuals (y - m)/sqrt(m) or least-squares residuals y - m.
class Residuals : public ceres::CostFunction {
 public:
  Residuals(const Histogram &h, bool chi2) : h_(h), chi2_(chi2) {
    set_num_residuals(h.nbins);
    mutable_parameter_block_sizes()->push_back(3 * h.ncomp);
  }

  bool Evaluate(double const *const *parameters, double *residuals,
                double **jacobians) const override {
    const int32_t n = h_.ncomp, npar = 3 * n;
    BinModel b;
    for (int32_t j = 0; j < h_.nbins; ++j) {
      model_at(n, parameters[0], bin_x(h_, j), b);
      const double y = static_cast<double>(h_.counts[j]);
      double dr_dm = -1.0;
      if (chi2_) {
        if (!(b.m > 0.0)) return false;
        const double root = std::sqrt(b.m);
        residuals[j] = (y - b.m) / root;
        dr_dm = -(y + b.m) / (2.0 * b.m * root);
      } else {
        residuals[j] = y - b.m;
      }
      if (jacobians == nullptr || jacobians[0] == nullptr) continue;
      double *row = jacobians[0] + j * npar;
      for (int32_t k = 0; k < n; ++k) {
        row[k] = dr_dm * b.dsigma[k];
        row[n + k] = dr_dm * b.dmean[k];
        row[2 * n + k] = dr_dm * b.darea[k];
      }
    }
    return true;
  }

 private:
  const Histogram &h_;
  bool chi2_;
};

// The two likelihoods; under the fraction likelihood the last fraction is
// one minus the others and is not a parameter. The solver sees parameters
// divided by scale factors (see likelihood_fit).
class Likelihood : public ceres::FirstOrderFunction {
 public:
  Likelihood(const Histogram &h, bool fractions, const Params &scale)
      : h_(h), fractions_(fractions), scale_(scale) {}

  int NumParameters() const override { return 3 * h_.ncomp - (fractions_ ? 1 : 0); }

  bool Evaluate(const double *parameters, double *cost, double *gradient) const override {
    const int32_t n = h_.ncomp, nfree = NumParameters();
    double par[3 * MIXFIT_MAX_COMP];
    for (int32_t i = 0; i < nfree; ++i) par[i] = parameters[i] * scale_[i];
    if (fractions_) par[3 * n - 1] = 1.0 - sum_areas(par, n, n - 1);
    double f = 0.0, ytot = 0.0;
    double g[3 * MIXFIT_MAX_COMP] = {};
    BinModel b;
    for (int32_t j = 0; j < h_.nbins; ++j) {
      const double y = static_cast<double>(h_.counts[j]);
      ytot += y;
      if (y == 0.0) continue;
      model_at(n, par, bin_x(h_, j), b);
      if (!(b.m > 0.0)) return false;
      f -= y * std::log(b.m);
      const double v = y / b.m;
      for (int32_t k = 0; k < n; ++k) {
        g[k] -= v * b.dsigma[k];
        g[n + k] -= v * b.dmean[k];
        g[2 * n + k] -= v * b.darea[k];
      }
    }
    if (fractions_) {
      for (int32_t k = 0; k + 1 < n; ++k) g[2 * n + k] -= g[3 * n - 1];
    } else {
      const double atot = sum_areas(par, n, n);
      if (!(atot > 0.0)) return false;
      f += ytot * std::log(atot);
      for (int32_t k = 0; k < n; ++k) g[2 * n + k] += ytot / atot;
    }
    *cost = f;
    if (gradient != nullptr) {
      for (int32_t i = 0; i < nfree; ++i) gradient[i] = g[i] * scale_[i];
    }
    return true;
  }

 private:
  // Sum of the first count areas of an n-component vector.
  static double sum_areas(const double *par, int32_t n, int32_t count) {
    double s = 0.0;
    for (int32_t k = 0; k < count; ++k) s += par[2 * n + k];
    return s;
  }

  const Histogram &h_;
  bool fractions_;
  Params scale_;
};

PeerFit least_squares_fit(const Histogram &h, bool chi2, const Params &start) {
  PeerFit fit;
  fit.par = start;
  ceres::Problem problem;
  problem.AddResidualBlock(new Residuals(h, chi2), nullptr, fit.par.data());
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_QR;  // the right choice for a small dense problem
  options.max_num_iterations = peer_max_iterations;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  fit.iterations = static_cast<int>(summary.iterations.size());
  fit.usable = summary.IsSolutionUsable();
  return fit;
}

PeerFit likelihood_fit(const Histogram &h, bool fractions, const Params &start) {
  // On the raw scales BFGS often stops on its function tolerance well short
  // of the optimum. Dividing sigmas, means and fractions by their starting
  // values, as the fit's relative steps do, lets it reach the optimum on
  // every benchmark histogram; areas in counts (the scaled likelihood, flat
  // along a common scaling of the areas) converge best left as they are.
  Params scale = start;
  if (fractions) scale.pop_back();
  for (size_t i = 0; i < scale.size(); ++i) {
    const bool count_area = !fractions && i >= static_cast<size_t>(2 * h.ncomp);
    if (count_area || scale[i] == 0.0) scale[i] = 1.0;
  }
  Params u(scale.size(), 1.0);
  ceres::GradientProblem problem(new Likelihood(h, fractions, scale));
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

double fit_measure(const Histogram &h, int32_t method, const Params &par) {
  const int32_t n = h.ncomp;
  double f = 0.0, ytot = 0.0;
  BinModel b;
  for (int32_t j = 0; j < h.nbins; ++j) {
    const double y = static_cast<double>(h.counts[j]);
    ytot += y;
    model_at(n, par.data(), bin_x(h, j), b);
    const double m = b.m;
    if (method == MIXFIT_METHOD_LSQ) {
      f += (y - m) * (y - m);
    } else if (y == 0.0 && m == 0.0) {
      continue;
    } else if (method == MIXFIT_METHOD_CHI2) {
      f += m < 0.0 ? std::numeric_limits<double>::infinity() : (y - m) * (y - m) / m;
    } else {
      f -= y * std::log(m);
    }
  }
  if (method == MIXFIT_METHOD_ML_SCALED) {
    double atot = 0.0;
    for (int32_t k = 0; k < n; ++k) atot += par[2 * n + k];
    f += ytot * std::log(atot);
  }
  return f;
}

PeerFit ceres_fit(const Histogram &h, int32_t method, const Params &start) {
  switch (method) {
    case MIXFIT_METHOD_CHI2:
      return least_squares_fit(h, true, start);
    case MIXFIT_METHOD_LSQ:
      return least_squares_fit(h, false, start);
    default:
      return likelihood_fit(h, method == MIXFIT_METHOD_ML, start);
  }
}

}  // namespace mixfit_bench
