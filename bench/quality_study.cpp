// How far the goodness of fit's p-values and the derived quantities' errors
// can be trusted, over histograms drawn from known mixtures and fitted by
// the precise rules (extended Poisson likelihood):
// - the deviance's chi-square p-value where every bin expects at least 20
//   counts, and the bootstrap's p-value where no bin expects more than 2,
//   each uniform on a correct model: the Kolmogorov-Smirnov distance from
//   the uniform, and a chi-square of the p-values in 10 equal classes;
// - the delta method's error of each derived quantity against the spread
//   of its value over the replicates.
// Prints markdown tables.
//
//     build/bench/quality_study [replicates, default 1000] [bootstrap replicates, default 199] [threads, default 8]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mixfit.hpp"

namespace {

using namespace mixfit_cpp;

constexpr double undetermined = NAN;  // the errors of a truth, and of what is not yet measured

struct Truth {
  const char *name;
  Histogram bins;  // x0, dx and the number of bins; its counts are not read
  std::vector<Component> components;
};

Histogram expected_of(const Truth &t) {
  Result r;
  r.status = Status::ok;
  r.report.method = MIXFIT_METHOD_ML_SCALED;
  r.components = t.components;
  return expected_histogram(t.bins, r, Model::precise());
}

std::vector<double> means_of(const Truth &t) {
  std::vector<double> means;
  for (const Component &c : t.components) means.push_back(c.mean);
  return means;
}

// A true component: its errors are not read.
Component component(double sigma, double mean, double count) {
  return {sigma, mean, count, undetermined, undetermined, undetermined};
}

Histogram bins(double x0, double dx, std::size_t n) {
  Histogram h;
  h.x0 = x0;
  h.dx = dx;
  h.counts.assign(n, 0.0);
  return h;
}

// Distance of the empirical distribution of p from the uniform, and its
// asymptotic p-value (Kolmogorov's series).
struct Uniformity {
  double ks = undetermined;
  double ks_p = undetermined;
  double classes_chi2 = undetermined;  // of the counts in 10 classes of width 0.1, 9 degrees of freedom
  double classes_p = undetermined;
  std::vector<double> classes;  // the p-values in each class, 0 to 0.1 first
};

Uniformity uniformity(std::vector<double> p) {
  std::sort(p.begin(), p.end());
  const double n = static_cast<double>(p.size());
  Uniformity u{0.0, 0.0, 0.0, 0.0, std::vector<double>(10, 0.0)};
  std::vector<double> &classes = u.classes;
  for (std::size_t i = 0; i < p.size(); ++i) {
    u.ks = std::max({u.ks, (i + 1.0) / n - p[i], p[i] - i / n});
    classes[std::min<std::size_t>(9, static_cast<std::size_t>(p[i] * 10.0))] += 1.0;
  }
  const double root = std::sqrt(n) * u.ks;
  for (int k = 1; k <= 100; ++k) u.ks_p += 2.0 * ((k % 2) ? 1.0 : -1.0) * std::exp(-2.0 * k * k * root * root);
  u.ks_p = std::clamp(u.ks_p, 0.0, 1.0);
  for (double c : classes) u.classes_chi2 += (c - n / 10.0) * (c - n / 10.0) / (n / 10.0);
  u.classes_p = chi_square_p_value(u.classes_chi2, 9);
  return u;
}

void print_uniformity(const char *name, const char *which, int fitted, const std::vector<double> &p) {
  const Uniformity u = uniformity(p);
  std::string classes;
  for (double c : u.classes) classes += (classes.empty() ? "" : " ") + std::to_string(static_cast<int>(c));
  std::printf("| %s | %s | %d | %.4f | %.3f | %.2f | %.3f | %s |\n", name, which, fitted, u.ks, u.ks_p,
              u.classes_chi2, u.classes_p, classes.c_str());
}

void gof_study(const Truth &t, int replicates, const Bootstrap &bootstrap) {
  const Histogram expected = expected_of(t);
  std::vector<double> deviance_p, bootstrap_p;
  for (int i = 0; i < replicates; ++i) {
    const Histogram drawn = draw_histogram(expected, 5000 + static_cast<uint64_t>(i));
    const Result r = fit(drawn, means_of(t), Options(), Model::precise());
    if (!r.ok() && r.status != Status::no_errors) continue;
    Bootstrap b = bootstrap;
    b.seed = bootstrap.seed + static_cast<uint64_t>(i);
    const GoodnessOfFit g = gof(drawn, r, Model::precise(), Options(), b);
    deviance_p.push_back(g.p_value);
    if (b.replicates > 0) bootstrap_p.push_back(g.bootstrap_p_value);
  }
  const int fitted = static_cast<int>(deviance_p.size());
  print_uniformity(t.name, "deviance, chi-square p", fitted, deviance_p);
  if (!bootstrap_p.empty()) print_uniformity(t.name, "deviance, bootstrap p", fitted, bootstrap_p);
}

void derived_study(const Truth &t, int replicates) {
  const Model model = Model::precise();
  const Histogram expected = expected_of(t);
  const Result at_truth = fit(expected, means_of(t), Options(), model);
  const DerivedQuantities predicted = derived_quantities(at_truth, t.bins.dx, model);
  std::vector<std::vector<double>> values;
  std::vector<double> error_sums;
  for (int i = 0; i < replicates; ++i) {
    const Result r = fit(draw_histogram(expected, 9000 + static_cast<uint64_t>(i)), means_of(t), Options(), model);
    if (!r.ok()) continue;
    const DerivedQuantities d = derived_quantities(r, t.bins.dx, model);
    std::vector<double> v, e;
    for (const ComponentQuantities &c : d.components)
      for (const Estimate &q : {c.fwhm, c.height, c.resolution, c.fraction}) {
        v.push_back(q.value);
        e.push_back(q.error);
      }
    for (const PairQuantities &p : d.pairs)
      for (const Estimate &q : {p.separation, p.area_ratio}) {
        v.push_back(q.value);
        e.push_back(q.error);
      }
    error_sums.resize(e.size(), 0.0);
    for (std::size_t q = 0; q < e.size(); ++q) error_sums[q] += e[q];
    values.push_back(v);
  }
  std::vector<std::string> names;
  std::vector<double> at;
  for (std::size_t k = 0; k < predicted.components.size(); ++k) {
    const ComponentQuantities &c = predicted.components[k];
    const std::string n = std::to_string(k + 1);
    for (const char *q : {"fwhm", "height", "resolution", "fraction"}) names.push_back(q + n);
    for (const Estimate &q : {c.fwhm, c.height, c.resolution, c.fraction}) at.push_back(q.error);
  }
  for (const PairQuantities &p : predicted.pairs) {
    const std::string n = std::to_string(p.first + 1) + "-" + std::to_string(p.second + 1);
    names.push_back("separation " + n);
    names.push_back("area ratio " + n);
    at.push_back(p.separation.error);
    at.push_back(p.area_ratio.error);
  }
  const double fitted = static_cast<double>(values.size());
  for (std::size_t q = 0; q < names.size(); ++q) {
    double sum = 0.0, squares = 0.0;
    for (const std::vector<double> &v : values) sum += v[q];
    const double mean = sum / fitted;
    for (const std::vector<double> &v : values) squares += (v[q] - mean) * (v[q] - mean);
    const double spread = std::sqrt(squares / (fitted - 1.0));
    std::printf("| %s | %s | %.0f | %.5g | %.5g | %.3f | %.5g | %.3f |\n", t.name, names[q].c_str(), fitted, spread,
                at[q], at[q] / spread, error_sums[q] / fitted, error_sums[q] / fitted / spread);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const int replicates = argc > 1 ? std::atoi(argv[1]) : 1000;
  Bootstrap bootstrap;
  bootstrap.replicates = argc > 2 ? std::atoi(argv[2]) : 199;
  bootstrap.threads = argc > 3 ? std::atoi(argv[3]) : 8;

  // Two peaks whose window cuts them: every bin expects 170 or more.
  const Truth dense{"dense (>= 170 a bin)", bins(0.5, 1.0, 20),
                    {component(3.0, 5.0, 6000.0), component(3.0, 15.0, 4000.0)}};
  // 75 counts over 100 bins: at most 2 expected in a bin.
  const Truth sparse{"sparse (<= 2 a bin)", bins(0.5, 1.0, 100),
                     {component(9.0, 30.0, 40.0), component(9.0, 68.0, 35.0)}};
  // 180 counts over 100 bins in one wide component: at most 2 a bin, 3 parameters.
  const Truth sparse_one{"sparse, one component (<= 2 a bin)", bins(0.5, 1.0, 100),
                         {component(36.0, 50.0, 180.0)}};
  const Truth derived{"two peaks, 2000 counts", bins(0.5, 1.0, 40),
                      {component(2.0, 14.0, 1200.0), component(3.0, 23.0, 800.0)}};
  for (const Truth *t : {&dense, &sparse, &sparse_one}) {
    const Histogram e = expected_of(*t);
    const auto [least, most] = std::minmax_element(e.counts.begin(), e.counts.end());
    std::printf("%s: expected counts a bin from %.3g to %.3g\n", t->name, *least, *most);
  }

  std::printf("\n### Goodness of fit on a correct model, %d replicates (bootstrap: %d each)\n\n", replicates,
              bootstrap.replicates);
  std::printf("| histograms | p-value | fitted | KS distance | KS p | 10-class chi2 (9 dof) | its p "
              "| in each class |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  gof_study(dense, replicates, bootstrap);
  gof_study(sparse, replicates, bootstrap);
  gof_study(sparse_one, replicates, bootstrap);

  std::printf("\n### Delta-method errors against the spread over %d replicates\n\n", replicates);
  std::printf("| mixture | quantity | fitted | spread | error at the truth's fit | ratio | mean error | ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  derived_study(derived, replicates);
  return 0;
}
