// Histograms sampled from known mixtures with std::mt19937 bits and exact
// double arithmetic only, so every platform bins the same points.
#include "histograms.hpp"

#include <cmath>
#include <random>

namespace mixfit_bench {
namespace {

// Builds the benchmark inputs: draws points from known mixtures, bins them into histograms and
// packs a histogram into the control and data blocks of a fit call. The two public set builders
// pass a seed, a mixture and deliberately shifted starting means to make, which fills the counts
// through sample_counts and a Sampler. Each histogram seeds its own generator, so adding one
// leaves the others unchanged. Within a histogram the components share one random stream, so
// changing a component's count or place shifts the points of those after it.
class Sampler {
 public:
  explicit Sampler(uint32_t seed) : gen_(seed) {}

  // Uniform on [0, 1) from 32 random bits.
  double unit() { return static_cast<double>(gen_()) * (1.0 / 4294967296.0); }

  // Approximately standard normal (sum of 12 uniforms minus 6), exact in
  // double, unlike a transform through log and cos.
  double normal() {
    // Twelve uniforms have mean 6 and variance 12 * 1/12 = 1, and the result stays within [-6, 6).
    // Each term is a multiple of 2^-32 and the sum is below 12, so it needs at most 36 bits and
    // never rounds.
    double s = 0.0;
    for (int i = 0; i < 12; ++i) s += unit();
    return s - 6.0;
  }

 private:
  std::mt19937 gen_;
};

struct Component {
  double mean, sigma;
  int count;  // points drawn from it
};

// Bins points drawn from each component into [x0 + j*dx, x0 + (j+1)*dx).
std::vector<float> sample_counts(uint32_t seed, int32_t nbins, double x0, double dx,
                                 const std::vector<Component> &mixture) {
  Sampler s(seed);
  std::vector<int> counts(static_cast<size_t>(nbins), 0);
  for (const Component &c : mixture) {
    for (int i = 0; i < c.count; ++i) {
      // With x0 = 0.5 and dx = 1, a point at 13.2 gives floor(12.7), bin 12. Without floor, the
      // cast would truncate -0.3 to bin 0 instead of leaving it below the range.
      const double b = std::floor((c.mean + c.sigma * s.normal() - x0) / dx);
      // Points outside the range are dropped, so the counts can sum to less than the mixture's
      // total.
      if (b >= 0.0 && b < nbins) ++counts[static_cast<size_t>(b)];
    }
  }
  return std::vector<float>(counts.begin(), counts.end());
}

Histogram make(std::string name, uint32_t seed, int32_t nbins, float x0, float dx,
               const std::vector<Component> &mixture, std::vector<float> means) {
  Histogram h;
  h.name = std::move(name);
  // Read before means is moved from below; the mixture's own size is not consulted.
  h.ncomp = static_cast<int32_t>(means.size());
  h.nbins = nbins;
  h.x0 = x0;
  h.dx = dx;
  h.means = std::move(means);
  h.counts = sample_counts(seed, nbins, x0, dx, mixture);
  return h;
}

}  // namespace

std::vector<Histogram> benchmark_histograms() {
  std::vector<Histogram> set;
  set.push_back(make("2c40b", 1001, 40, 0.5f, 1.0f, {{13.0, 3.0, 4000}, {26.0, 4.0, 2500}},
                     {12.0f, 27.5f}));
  set.push_back(make("5c100b", 1002, 100, 0.0f, 1.0f,
                     {{12.0, 3.0, 3000}, {30.0, 4.0, 5000}, {48.0, 3.5, 2000}, {66.0, 5.0, 4000},
                      {84.0, 4.0, 3000}},
                     {13.0f, 29.0f, 49.5f, 65.0f, 83.0f}));
  std::vector<Component> ten;
  std::vector<float> ten_means;
  for (int k = 0; k < 10; ++k) {
    const double mean = 6.0 + 9.5 * k;
    ten.push_back({mean, 2.0 + 0.1 * k, 1000 + 250 * (k % 5)});
    ten_means.push_back(static_cast<float>(mean + ((k % 2) != 0 ? 0.6 : -0.5)));
  }
  set.push_back(make("10c100b", 1003, 100, 0.0f, 1.0f, ten, ten_means));
  // Like a low-count spectrum: narrow peaks, empty tails and empty gaps.
  set.push_back(make("sparse", 1004, 100, -2.0f, 0.5f,
                     {{5.0, 1.5, 120}, {20.0, 1.0, 60}, {31.0, 2.0, 150}},
                     {5.5f, 19.5f, 30.0f}));
  return set;
}

std::vector<Histogram> spectrum_histograms() {
  std::vector<Histogram> set;
  for (const int32_t nbins : {1000, 10000, 65536}) {
    // Counts grow with nbins too: 1700 * nbins / 10 points make 170 a bin at every width, as in
    // 5c100b (17000 over 100).
    const double w = nbins / 100.0;  // the 5c100b shape's scale
    std::vector<Component> peaks;
    std::vector<float> means;
    const double at[] = {12.0, 30.0, 48.0, 66.0, 84.0}, sigma[] = {3.0, 4.0, 3.5, 5.0, 4.0};
    const int count[] = {300, 500, 200, 400, 300};
    for (int k = 0; k < 5; ++k) {
      peaks.push_back({at[k] * w, sigma[k] * w, static_cast<int>(count[k] * nbins / 10)});
      means.push_back(static_cast<float>((at[k] + ((k % 2) != 0 ? 0.8 : -0.7)) * w));
    }
    set.push_back(make("5c" + std::to_string(nbins) + "b", 2000 + static_cast<uint32_t>(nbins), nbins, 0.5f, 1.0f,
                       peaks, means));
  }
  return set;
}

template <class D>
BlocksOf<D> make_blocks(const Histogram &h, int32_t method, int32_t maxiter) {
  // Zeroes the blocks, so the sigma and area slots around the means start at 0. The caller must
  // keep nbins within MIXFIT_MAX_BINS, the room dat has for counts.
  BlocksOf<D> b{};
  b.ctl[MIXFIT_CTL_NCOMP] = h.ncomp;
  b.ctl[MIXFIT_CTL_NBINS] = h.nbins;
  b.ctl[MIXFIT_CTL_METHOD] = method;
  b.ctl[MIXFIT_CTL_MAXITER] = maxiter;
  b.dat[MIXFIT_DAT_X0] = static_cast<D>(h.x0);
  b.dat[MIXFIT_DAT_DX] = static_cast<D>(h.dx);
  for (int32_t k = 0; k < h.ncomp; ++k) b.dat[MIXFIT_DAT_PAR + h.ncomp + k] = static_cast<D>(h.means[k]);
  for (int32_t j = 0; j < h.nbins; ++j) b.dat[MIXFIT_DAT_Y + j] = static_cast<D>(h.counts[j]);
  return b;
}

// The template's body is visible only here, so other sources can link just these float and double
// forms.
template Blocks make_blocks(const Histogram &, int32_t, int32_t);
template ModelBlocks make_blocks(const Histogram &, int32_t, int32_t);

}  // namespace mixfit_bench
