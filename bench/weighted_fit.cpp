// Fits weighted histograms read from stdin through the engine's settings
// (Settings.variances; the public C entry does not pass variances yet), for
// bench/weighted_study.py. Not a test.
//
// Each input line is one histogram of integrated bins:
//   method nbins x0 dx ncomp mean_1 .. mean_ncomp y_1 .. y_nbins v_1 .. v_nbins
// and each output line its fit, run until no try lowers the measure:
//   status sigma_1 .. mean_1 .. area_1 .. se_sigma_1 .. se_mean_1 .. se_area_1 ..
#include <cstdio>
#include <iostream>
#include <vector>

#include "boundary/report.hpp"

namespace {

using namespace mixfit_core;

constexpr int32_t maxiter = 500;

// Fits one histogram; false at the end of the input or on a line it cannot
// read.
bool fit_one() {
  int32_t method = 0, nbins = 0, ncomp = 0;
  double x0 = 0.0, dx = 0.0;
  if (!(std::cin >> method >> nbins >> x0 >> dx >> ncomp)) return false;
  if (nbins < 1 || nbins > max_bins || ncomp < 1 || ncomp > max_comp) return false;
  std::vector<double> dat(MIXFIT_DAT_Y + nbins, 0.0), variances(nbins);
  dat[MIXFIT_DAT_X0] = x0;
  dat[MIXFIT_DAT_DX] = dx;
  for (int32_t k = 0; k < ncomp; ++k) std::cin >> dat[MIXFIT_DAT_PAR + ncomp + k];
  for (int32_t j = 0; j < nbins; ++j) std::cin >> dat[MIXFIT_DAT_Y + j];
  for (double &v : variances) std::cin >> v;
  if (!std::cin) return false;
  const int32_t ctl[] = {ncomp, nbins, method, maxiter};
  Settings s;
  s.bins = Bins::integrated;
  s.sigma_steps = true;
  s.estimates_distance = true;
  s.refined_start = true;
  s.variances = variances.data();
  Problem p;
  if (read_problem<double>(ctl, dat.data(), p, s) != Invalid::none) return false;
  mixfit_report r;
  clear_report(r);
  const int32_t status = fit_and_report<double>(ctl, p, dat.data(), r, Start::moments, true);
  std::printf("%d", status);
  for (int32_t i = 0; i < 3 * ncomp; ++i) std::printf(" %.17g", dat[MIXFIT_DAT_PAR + i]);
  for (const double *se : {r.se_sigma, r.se_mean, r.se_area}) {
    for (int32_t k = 0; k < ncomp; ++k) std::printf(" %.17g", se[k]);
  }
  std::printf("\n");
  return true;
}

}  // namespace

int main() {
  while (fit_one()) {
  }
  return 0;
}
