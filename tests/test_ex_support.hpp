// Shared by the tests of mixfit_ex: the blocks of a call, bit comparisons,
// and Poisson histograms of known mixtures.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "mixfit.h"
#include "float_bits.hpp"

namespace mixfit_ex_test {

// The two blocks of a call, each exactly as long as a host must make it, so
// that AddressSanitizer sees any access beyond them.
struct Blocks {
  std::vector<int32_t> ctl;
  std::vector<float> dat;
};

// Blocks for the given sizes and counts, means in their words, every other
// word of dat set to a value the fit must neither read nor change.
inline Blocks make_blocks(int32_t ncomp, int32_t nbins, int32_t method, int32_t maxiter, float x0,
                          float dx, const std::vector<float> &means, const std::vector<float> &counts) {
  Blocks b;
  b.ctl = {ncomp, nbins, method, maxiter};
  const int32_t words = MIXFIT_DAT_Y + std::clamp(nbins, 0, MIXFIT_MAX_BINS);
  b.dat.assign(static_cast<size_t>(words), -7.25f);
  b.dat[MIXFIT_DAT_X0] = x0;
  b.dat[MIXFIT_DAT_DX] = dx;
  const int32_t n = std::clamp(ncomp, 0, MIXFIT_MAX_COMP);
  for (int32_t k = 0; k < n && k < static_cast<int32_t>(means.size()); ++k) {
    b.dat[MIXFIT_DAT_PAR + n + k] = means[k];
  }
  for (int32_t j = 0; j + MIXFIT_DAT_Y < words && j < static_cast<int32_t>(counts.size()); ++j) {
    b.dat[MIXFIT_DAT_Y + j] = counts[j];
  }
  return b;
}

// One normal component of a mixture: its share of the expected total.
struct Normal {
  double weight;
  double mean;
  double sigma;
};

// Expected count of each bin of width dx centred at x0 + j dx, for a mixture
// whose expected total over the whole line is total.
inline std::vector<double> expected_counts(const std::vector<Normal> &mixture, double total,
                                           double x0, double dx, int32_t nbins) {
  std::vector<double> e(static_cast<size_t>(nbins), 0.0);
  for (int32_t j = 0; j < nbins; ++j) {
    const double lo = x0 + (j - 0.5) * dx;
    const double hi = lo + dx;
    for (const Normal &c : mixture) {
      const double r = 1.0 / (c.sigma * std::sqrt(2.0));
      e[j] += total * c.weight * 0.5 * (std::erfc((lo - c.mean) * r) - std::erfc((hi - c.mean) * r));
    }
  }
  return e;
}

// Uniform and Poisson deviates from mt19937 bits alone, so that every
// platform draws the same histograms.
class Sampler {
 public:
  explicit Sampler(uint32_t seed) : gen_(seed) {}

  // In (0, 1), from 53 random bits.
  double uniform() {
    const double hi = static_cast<double>(gen_() >> 5);
    const double lo = static_cast<double>(gen_() >> 6);
    return (hi * 67108864.0 + lo + 0.5) / 9007199254740992.0;
  }

  // Inversion by sequential search, in parts of at most 500 so that exp(-part)
  // stays a normal number; a sum of Poisson deviates is a Poisson deviate.
  int64_t poisson(double mean) {
    int64_t total = 0;
    while (mean > 0.0) {
      const double part = std::min(mean, 500.0);
      mean -= part;
      const double u = uniform();
      double p = std::exp(-part);
      double cdf = p;
      int64_t k = 0;
      while (u > cdf && p > 0.0) {
        ++k;
        p *= part / static_cast<double>(k);
        cdf += p;
      }
      total += k;
    }
    return total;
  }

 private:
  std::mt19937 gen_;
};

// Independent Poisson counts with the given expectations: a histogram of a
// Poisson number of events.
inline std::vector<float> sample_counts(const std::vector<double> &expected, Sampler &sampler) {
  std::vector<float> y;
  for (double e : expected) y.push_back(static_cast<float>(sampler.poisson(e)));
  return y;
}

// The blocks of mixfit_fit, dat in double, each exactly as long as a host
// must make it; every word the fit must neither read nor change holds -7.25.
struct DoubleBlocks {
  std::vector<int32_t> ctl;
  std::vector<double> dat;
};

// The same blocks with dat widened to double.
inline DoubleBlocks widened(const Blocks &b) { return {b.ctl, std::vector<double>(b.dat.begin(), b.dat.end())}; }

// The model path's rules: double precision, integrated bins, means moved
// in sigmas.
inline mixfit_model precise_model() {
  mixfit_model m;
  mixfit_model_init(&m);
  m.precision = MIXFIT_DOUBLE;
  m.bins = MIXFIT_BINS_INTEGRATED;
  m.mean_steps = MIXFIT_STEPS_SIGMA;
  return m;
}

// The model ending as the classic rules end, once no try lowers the
// measure: for tests of the minimum itself, or of the other stops.
inline mixfit_model classic_ending(mixfit_model m) {
  m.goal = 0.0;
  return m;
}

}  // namespace mixfit_ex_test
