// Fixed-seed histograms for the benchmarks, the same on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mixfit.h"

namespace mixfit_bench {

// One benchmark histogram with the starting means a host would pass.
struct Histogram {
  std::string name;
  int32_t ncomp = 0;
  int32_t nbins = 0;
  float x0 = 0.0f;
  float dx = 1.0f;
  std::vector<float> means;   // starting means, one per component
  std::vector<float> counts;  // one per bin
};

// The benchmark set: 2 components and 40 bins, 5 and 100, 10 and 100, and a
// sparse histogram with few counts and long empty stretches.
std::vector<Histogram> benchmark_histograms();

// Spectra of one shape at growing widths, for the fit's time per bin: five
// peaks at the same places relative to the range, their sigmas and counts
// growing with the bins, so that every width has alike counts a bin.
std::vector<Histogram> spectrum_histograms();

// The two blocks of a call fitting h by method with maxiter: dat in float
// for the classic entries, in double for mixfit_fit.
template <class D>
struct BlocksOf {
  int32_t ctl[MIXFIT_CTL_WORDS];
  D dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS];
};
using Blocks = BlocksOf<float>;
using ModelBlocks = BlocksOf<double>;

template <class D = float>
BlocksOf<D> make_blocks(const Histogram &h, int32_t method, int32_t maxiter);

}  // namespace mixfit_bench
