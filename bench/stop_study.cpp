// Where the default goal ends a fit against where the classic ending does:
// the benchmark's histograms and random ones, every measure, the precise
// rules at the bin centres, integrated, and with a background. Prints, per
// rule set and measure, the fits compared, the largest distance of the
// default's measure from the classic ending's, and the steps and tries of
// each; exits with 1 if a distance exceeds 1e-6. A goal given in place of
// the default shows what another would do.
//
//     build/bench/stop_study [random histograms, default 2000] [goal]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "histograms.hpp"
#include "mixfit.h"

namespace {

using mixfit_bench::Histogram;

constexpr double most_distance = 1e-6;  // the default's aim, in units of the measure

struct Fit {
  int32_t status;
  mixfit_report report;
};

Fit fit(const Histogram &h, int32_t method, const mixfit_model &m) {
  mixfit_bench::ModelBlocks b = mixfit_bench::make_blocks<double>(h, method, 1000);
  Fit f;
  f.status = mixfit_fit(b.ctl, b.dat, &m, &f.report);
  return f;
}

// A histogram of Poisson counts of 1 to 6 components over 15 to 100 unit
// bins, about 10 to 10^6 counts a component, started from means a quarter
// sigma off.
Histogram random_histogram(std::mt19937 &g) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Histogram h;
  h.name = "random";
  h.ncomp = std::uniform_int_distribution<int32_t>(1, 6)(g);
  h.nbins = std::uniform_int_distribution<int32_t>(15, 100)(g);
  h.x0 = 0.5f;
  h.dx = 1.0f;
  const double scale = std::pow(10.0, 1.3 + 4.7 * u(g));
  std::vector<double> mean(h.ncomp), sigma(h.ncomp), count(h.ncomp);
  for (int32_t k = 0; k < h.ncomp; ++k) {
    mean[k] = h.nbins * (k + 0.5 + 0.3 * (u(g) - 0.5)) / h.ncomp;
    sigma[k] = 1.0 + 0.25 * h.nbins / h.ncomp * u(g);
    count[k] = scale * (0.3 + u(g));
  }
  std::sort(mean.begin(), mean.end());
  for (int32_t j = 0; j < h.nbins; ++j) {
    const double x = 0.5 + j;
    double expected = 0.0;
    for (int32_t k = 0; k < h.ncomp; ++k) {
      const double z = (x - mean[k]) / sigma[k];
      expected += count[k] * std::exp(-0.5 * z * z) / (sigma[k] * std::sqrt(2.0 * M_PI));
    }
    h.counts.push_back(static_cast<float>(std::poisson_distribution<long>(std::max(expected, 1e-300))(g)));
  }
  for (int32_t k = 0; k < h.ncomp; ++k) h.means.push_back(static_cast<float>(mean[k] + 0.5 * sigma[k] * (u(g) - 0.5)));
  return h;
}

struct Rules {
  const char *name;
  int32_t bins;
  int32_t background;
};

const Rules rule_sets[] = {{"integrated", MIXFIT_BINS_INTEGRATED, MIXFIT_BACKGROUND_NONE},
                           {"centre", MIXFIT_BINS_CENTRE, MIXFIT_BACKGROUND_NONE},
                           {"background", MIXFIT_BINS_INTEGRATED, MIXFIT_BACKGROUND_CONSTANT}};

mixfit_model model_of(const Rules &r, double goal) {
  mixfit_model m;
  mixfit_model_init(&m);
  m.precision = MIXFIT_DOUBLE;
  m.bins = r.bins;
  m.mean_steps = MIXFIT_STEPS_SIGMA;
  m.background = r.background;
  m.goal = goal;
  return m;
}

}  // namespace

int main(int argc, char **argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const double goal = argc > 2 ? std::atof(argv[2]) : MIXFIT_DEFAULT_GOAL;
  std::vector<Histogram> set = mixfit_bench::benchmark_histograms();
  std::mt19937 g(7);
  for (int i = 0; i < count; ++i) set.push_back(random_histogram(g));
  std::printf("%-11s %6s %6s %12s %13s %13s %13s %13s\n", "rules", "method", "fits", "largest |d|", "classic steps",
              "default steps", "classic tries", "default tries");
  bool within = true;
  for (const Rules &r : rule_sets) {
    for (int32_t method = MIXFIT_METHOD_CHI2; method <= MIXFIT_METHOD_ML_SCALED; ++method) {
      // A background under the shares of method 3 is refused.
      if (r.background != MIXFIT_BACKGROUND_NONE && method == MIXFIT_METHOD_ML) continue;
      int fits = 0;
      double largest = 0.0, steps[2] = {0.0, 0.0}, tries[2] = {0.0, 0.0};
      for (const Histogram &h : set) {
        const Fit classic = fit(h, method, model_of(r, 0.0));
        // Only fits that ran to the classic ending are compared.
        if ((classic.status != MIXFIT_OK && classic.status != MIXFIT_NO_ERRORS) ||
            classic.report.stop != MIXFIT_STOP_TRIES)
          continue;
        const Fit ours = fit(h, method, model_of(r, goal));
        ++fits;
        largest = std::max(largest, std::fabs(ours.report.measure - classic.report.measure));
        steps[0] += classic.report.accepted;
        steps[1] += ours.report.accepted;
        tries[0] += classic.report.tries;
        tries[1] += ours.report.tries;
      }
      within = within && largest <= most_distance;
      std::printf("%-11s %6d %6d %12.2e %13.1f %13.1f %13.1f %13.1f\n", r.name, method, fits, largest,
                  steps[0] / fits, steps[1] / fits, tries[0] / fits, tries[1] / fits);
    }
  }
  std::printf("goal %g: %s\n", goal, within ? "every fit within 1e-6 of the classic ending"
                                            : "some fit more than 1e-6 from the classic ending");
  return within ? 0 : 1;
}
