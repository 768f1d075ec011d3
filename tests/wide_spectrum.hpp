// Spectra of many bins whose counts are the integrated model's expectation,
// and the model path's problem and start for them: shared by the tests of
// wide fits and the benchmark of the double path's bins.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "boundary/fit.hpp"

namespace mixfit_core {

// A spectrum of ncomp peaks over a background b0 + b1 (x - x_c), its counts
// the integrated model's expectation in every bin, so that the likelihood's
// minimum lies at the peaks themselves.
struct Spectrum {
  int32_t nbins, ncomp;
  double x0, dx;
  std::vector<double> sigma, mean, area, background;
  std::vector<double> counts;
};

inline Spectrum spectrum(int32_t nbins, int32_t ncomp, int32_t nbackground) {
  Spectrum s{nbins, ncomp, 1000.0, 0.5, {}, {}, {}, {}, {}};
  const double width = s.dx * nbins;
  for (int32_t k = 0; k < ncomp; ++k) {
    // Peaks spread over the axis, each with its own width and height.
    s.mean.push_back(s.x0 + width * (k + 0.5) / ncomp + 0.37 * s.dx * (k % 3));
    s.sigma.push_back(s.dx * (3.0 + 1.5 * (k % 4)));
    s.area.push_back(2000.0 + 700.0 * ((5 * k) % 7));
  }
  if (nbackground > 0) s.background.push_back(4.0);
  if (nbackground > 1) s.background.push_back(1.5 / width);
  const double centre = s.x0 + 0.5 * s.dx * (nbins - 1);
  const auto cdf = [](double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); };
  for (int32_t j = 0; j < nbins; ++j) {
    const double x = s.x0 + s.dx * j;
    double m = 0.0;
    for (int32_t k = 0; k < ncomp; ++k) {
      m += s.area[k] * (cdf((x + s.dx / 2 - s.mean[k]) / s.sigma[k]) - cdf((x - s.dx / 2 - s.mean[k]) / s.sigma[k]));
    }
    if (nbackground > 0) m += s.background[0];
    if (nbackground > 1) m += s.background[1] * (x - centre);
    s.counts.push_back(m);
  }
  return s;
}

// The model path's problem for the spectrum: integrated bins, the extended
// Poisson likelihood, means moved in sigmas, the refined start.
inline Problem problem_of(const Spectrum &s, int32_t nbackground) {
  Settings settings;
  settings.bins = Bins::integrated;
  settings.sigma_steps = true;
  settings.estimates_distance = true;
  settings.goal = MIXFIT_DEFAULT_GOAL;
  settings.refined_start = true;
  settings.constraints.background = nbackground;
  return make_problem(s.ncomp, s.nbins, MIXFIT_METHOD_ML_SCALED, 1000, s.x0, s.dx, settings);
}

// The start: every mean two sigmas off, by turns below and above, the rest
// from the moments.
inline std::vector<double> start_of(const Spectrum &s) {
  std::vector<double> par(3 * s.ncomp + 2, 0.0);
  for (int32_t k = 0; k < s.ncomp; ++k) par[s.ncomp + k] = s.mean[k] + (k % 2 == 0 ? 2.0 : -2.0) * s.sigma[k];
  return par;
}

// What a fit reads of the spectrum: its counts and the start.
inline Source<double> spectrum_source(const Spectrum &s, const std::vector<double> &start) {
  return {s.counts.data(), start.data(), start.data() + 3 * s.ncomp};
}

}  // namespace mixfit_core
