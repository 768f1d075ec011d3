// Shared by the tests of mixfit_fit: its blocks in double, the precise
// model, one fit, and the extended Poisson likelihood in long double.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mixfit.h"
#include "test_ex_support.hpp"

namespace mixfit_ex_test {

inline const std::vector<double> two_peaks = {0,  0,  0,  1,  3,  10, 26, 55, 90, 116, 116, 91, 57, 30, 17,
                                       16, 21, 28, 35, 39, 39, 35, 28, 20, 13, 7,  4,  2,  1,  0};

inline DoubleBlocks double_blocks(int32_t method, const std::vector<double> &means, const std::vector<double> &counts,
                           double x0 = 0.5, double dx = 1.0, int32_t maxiter = 1000) {
  const int32_t n = static_cast<int32_t>(means.size()), nbins = static_cast<int32_t>(counts.size());
  DoubleBlocks b;
  b.ctl = {n, nbins, method, maxiter};
  b.dat.assign(static_cast<size_t>(MIXFIT_DAT_Y + nbins), -7.25);
  b.dat[MIXFIT_DAT_X0] = x0;
  b.dat[MIXFIT_DAT_DX] = dx;
  for (int32_t k = 0; k < n; ++k) b.dat[MIXFIT_DAT_PAR + n + k] = means[k];
  for (int32_t j = 0; j < nbins; ++j) b.dat[MIXFIT_DAT_Y + j] = counts[j];
  return b;
}

struct Fit {
  int32_t status;
  DoubleBlocks blocks;
  mixfit_report report;
};

inline Fit fit_with(const DoubleBlocks &in, const mixfit_model *model) {
  Fit f{0, in, {}};
  f.status = mixfit_fit(f.blocks.ctl.data(), f.blocks.dat.data(), model, &f.report);
  return f;
}

inline double parameter(const Fit &f, int32_t i) { return f.blocks.dat[MIXFIT_DAT_PAR + i]; }

// The extended Poisson likelihood of the integrated model, here in long
// double from the formulas: q holds the sigmas, means and areas, then b0 and
// b1 of a background b0 + b1 (x - x_c), x_c the histogram's centre, when
// nbackground says there are such terms.
inline long double extended_poisson(const std::vector<double> &counts, double x0, double dx,
                                    const std::vector<long double> &q, int32_t nbackground = 0) {
  const int32_t n = static_cast<int32_t>((q.size() - static_cast<size_t>(nbackground)) / 3);
  const long double centre = x0 + 0.5L * dx * static_cast<long double>(counts.size() - 1);
  long double f = 0.0L;
  for (size_t j = 0; j < counts.size(); ++j) {
    const long double x = x0 + dx * static_cast<long double>(j);
    long double m = 0.0L;
    for (int32_t k = 0; k < n; ++k) {
      const auto cdf = [&](long double edge) {
        return 0.5L * std::erfc(-(edge - q[n + k]) / (q[k] * std::sqrt(2.0L)));
      };
      m += q[2 * n + k] * (cdf(x + dx / 2) - cdf(x - dx / 2));
    }
    if (nbackground > 0) m += q[3 * n];
    if (nbackground > 1) m += q[3 * n + 1] * (x - centre);
    f += m - counts[j] * std::log(m);
  }
  return f;
}

// Inverse of a small symmetric matrix by Gauss-Jordan elimination.
inline std::vector<long double> inverse(std::vector<long double> a, int32_t size) {
  std::vector<long double> inv(size * size, 0.0L);
  for (int32_t i = 0; i < size; ++i) inv[i * size + i] = 1.0L;
  for (int32_t c = 0; c < size; ++c) {
    const long double pivot = a[c * size + c];
    for (int32_t j = 0; j < size; ++j) {
      a[c * size + j] /= pivot;
      inv[c * size + j] /= pivot;
    }
    for (int32_t r = 0; r < size; ++r) {
      if (r == c) continue;
      const long double f = a[r * size + c];
      for (int32_t j = 0; j < size; ++j) {
        a[r * size + j] -= f * a[c * size + j];
        inv[r * size + j] -= f * inv[c * size + j];
      }
    }
  }
  return inv;
}

}  // namespace mixfit_ex_test
