// Whole calls of mixfit: what a host can rely on.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "boundary/fit.hpp"
#include "mixfit.h"
#include "float_bits.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace mixfit_core {
namespace {

// Normal deviates from mt19937 bits alone, so every platform draws the same.
class Sampler {
 public:
  explicit Sampler(uint32_t seed) : gen_(seed) {}
  double uniform() { return (static_cast<double>(gen_() >> 5) + 0.5) / 134217728.0; }
  double normal() {
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    return r * std::cos(6.283185307179586 * uniform());
  }

 private:
  std::mt19937 gen_;
};

struct Component {
  double sigma, mean, count;
};

// Exactly sized blocks, so that AddressSanitizer sees any access beyond them.
struct Blocks {
  std::vector<int32_t> ctl;
  std::vector<float> dat;

  int32_t n() const { return ctl[MIXFIT_CTL_NCOMP]; }
  float sigma(int32_t k) const { return dat[MIXFIT_DAT_PAR + k]; }
  float mean(int32_t k) const { return dat[MIXFIT_DAT_PAR + n() + k]; }
  float area(int32_t k) const { return dat[MIXFIT_DAT_PAR + 2 * n() + k]; }
  float ytot() const {
    float t = 0.0f;
    for (int32_t j = 0; j < ctl[MIXFIT_CTL_NBINS]; ++j) t += dat[MIXFIT_DAT_Y + j];
    return t;
  }
};

// Words the fit must neither read nor write get values of their own.
Blocks make_blocks(int32_t method, int32_t maxiter, float x0, float dx,
                   const std::vector<float> &means, const std::vector<float> &counts) {
  const int32_t n = static_cast<int32_t>(means.size());
  const int32_t nbins = static_cast<int32_t>(counts.size());
  Blocks b{{n, nbins, method, maxiter}, std::vector<float>(MIXFIT_DAT_Y + counts.size())};
  for (size_t i = 0; i < b.dat.size(); ++i) b.dat[i] = -1000.0f - static_cast<float>(i);
  b.dat[MIXFIT_DAT_X0] = x0;
  b.dat[MIXFIT_DAT_DX] = dx;
  for (int32_t k = 0; k < n; ++k) b.dat[MIXFIT_DAT_PAR + n + k] = means[k];
  for (int32_t j = 0; j < nbins; ++j) b.dat[MIXFIT_DAT_Y + j] = counts[j];
  return b;
}

// Counts of samples from a mixture in nbins bins of width dx from lo.
std::vector<float> sample_histogram(const std::vector<Component> &mix, int32_t nbins, double lo,
                                    double dx, uint32_t seed) {
  Sampler s(seed);
  std::vector<float> counts(nbins, 0.0f);
  for (const Component &c : mix) {
    for (int i = 0; i < static_cast<int>(c.count); ++i) {
      const double bin = std::floor((c.mean + c.sigma * s.normal() - lo) / dx);
      if (bin >= 0 && bin < nbins) counts[static_cast<size_t>(bin)] += 1.0f;
    }
  }
  return counts;
}

// Spreads n components evenly over nbins unit bins, with means a little off.
Blocks spread_case(int32_t n, int32_t nbins, int32_t method, int32_t maxiter, uint32_t seed) {
  std::vector<Component> mix;
  std::vector<float> means;
  const double width = static_cast<double>(nbins) / n;
  for (int32_t k = 0; k < n; ++k) {
    const double mean = width * (k + 0.5);
    mix.push_back({width / 6.0 + 0.3, mean, 300.0 + 100.0 * k});
    means.push_back(static_cast<float>(mean + 0.2 * width / 6.0));
  }
  return make_blocks(method, maxiter, 0.5f, 1.0f, means, sample_histogram(mix, nbins, 0.0, 1.0, seed));
}

void expect_same_words(const std::vector<float> &a, const std::vector<float> &b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(bits(a[i]), bits(b[i])) << "word " << i;
}

// The result of the same blocks fitted on a fresh or a given workspace.
std::vector<float> fit_on(Workspace<float> &ws, Blocks b) {
  Problem p;
  EXPECT_EQ(read_problem<float>(b.ctl.data(), b.dat.data(), p), Invalid::none);
  FitState<float> st;
  run_fit(ws, p, b.dat.data(), st);
  return b.dat;
}

struct Shape {
  int32_t ncomp, nbins;
};
const Shape shapes[] = {{1, 1}, {1, 20}, {2, 40}, {5, 60}, {10, 100}};

TEST(Calls, WriteOnlyTheParameterSection) {
  for (const Shape &s : shapes) {
    for (int32_t method = 1; method <= 4; ++method) {
      for (const int32_t maxiter : {-1, 0, 20}) {
        SCOPED_TRACE(std::to_string(s.ncomp) + " comp, " + std::to_string(s.nbins) + " bins, method " +
                     std::to_string(method) + ", maxiter " + std::to_string(maxiter));
        Blocks b = spread_case(s.ncomp, s.nbins, method, maxiter, 7);
        const Blocks before = b;
        mixfit(b.ctl.data(), b.dat.data());
        EXPECT_EQ(b.ctl, before.ctl);
        for (size_t i = 0; i < b.dat.size(); ++i) {
          const bool param = i >= MIXFIT_DAT_PAR && i < MIXFIT_DAT_PAR + 3u * s.ncomp;
          if (!param) {
            EXPECT_EQ(bits(b.dat[i]), bits(before.dat[i])) << "word " << i;
          }
        }
        // The likelihoods return counts that add up to the total.
        const int32_t code = s.ncomp == 1 ? std::min(method + 1, 4) : method;
        if (code >= MIXFIT_METHOD_ML) {
          float sum = 0.0f;
          for (int32_t k = 0; k < s.ncomp; ++k) sum += b.area(k);
          EXPECT_NEAR(sum, b.ytot(), 1e-5f * b.ytot());
        }
      }
    }
  }
}

TEST(Calls, IgnoreTheSigmaAndAreaWordsLeftByTheHost) {
  for (int32_t method = 1; method <= 4; ++method) {
    Blocks plain = spread_case(3, 50, method, 10, 11);
    Blocks dirty = plain;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int32_t k = 0; k < 3; ++k) {
      dirty.dat[MIXFIT_DAT_PAR + k] = nan;
      dirty.dat[MIXFIT_DAT_PAR + 6 + k] = -7.0f;
    }
    mixfit(plain.ctl.data(), plain.dat.data());
    mixfit(dirty.ctl.data(), dirty.dat.data());
    SCOPED_TRACE(method);
    expect_same_words(plain.dat, dirty.dat);
  }
}

// A call after a 10-component, 100-bin fit gives what it gives on a fresh
// workspace, and on one full of NaN: nothing is read that was not written.
TEST(Calls, DoNotDependOnEarlierCalls) {
  const std::vector<Blocks> cases = {
      spread_case(2, 30, MIXFIT_METHOD_CHI2, 20, 3),
      spread_case(3, 17, MIXFIT_METHOD_ML, 20, 4),
      // The second midpoint lies beyond the last bin: the third share is empty.
      make_blocks(MIXFIT_METHOD_LSQ, 5, 0.0f, 1.0f, {3.0f, 6.0f, 60.0f},
                  sample_histogram({{1.0, 3.0, 200}, {1.0, 6.0, 200}}, 10, 0.0, 1.0, 5)),
      // Midpoint below the first bin: the first share is empty.
      make_blocks(MIXFIT_METHOD_ML_SCALED, 5, 0.0f, 1.0f, {-40.0f, 5.0f},
                  sample_histogram({{2.0, 5.0, 300}}, 12, 0.0, 1.0, 6)),
  };
  for (const Blocks &c : cases) {
    Blocks big = spread_case(10, 100, MIXFIT_METHOD_ML_SCALED, 30, 9);
    mixfit(big.ctl.data(), big.dat.data());
    Blocks after = c;
    mixfit(after.ctl.data(), after.dat.data());

    auto fresh = std::make_unique<FixedWorkspace<float>>();
    expect_same_words(after.dat, fit_on(*fresh, c));

    auto poisoned = std::make_unique<FixedWorkspace<float>>();
    std::memset(poisoned->memory(), 0xFF, FixedWorkspace<float>::bytes);  // NaN floats, bound -1
    expect_same_words(after.dat, fit_on(*poisoned, c));
  }
}

// With no iteration the moment estimates come back, areas rescaled as counts
// under the likelihoods. Bins at 1, 3, ..., 11; the means split them 3 | 3.
TEST(Calls, NoIterationReturnsTheMomentEstimates) {
  struct Case {
    int32_t method;
    float area;  // both components have the same area
  };
  const Case cases[] = {{MIXFIT_METHOD_CHI2, 8.0f}, {MIXFIT_METHOD_LSQ, 8.0f},
                        {MIXFIT_METHOD_ML, 4.0f}, {MIXFIT_METHOD_ML_SCALED, 4.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    Blocks b = make_blocks(c.method, -1, 1.0f, 2.0f, {3.0f, 9.0f}, {1, 2, 1, 0, 4, 0});
    mixfit(b.ctl.data(), b.dat.data());
    EXPECT_EQ(b.sigma(0), std::sqrt(2.0f));
    EXPECT_EQ(bits(b.sigma(1)), bits(0.0f));
    EXPECT_EQ(b.mean(0), 3.0f);
    EXPECT_EQ(b.mean(1), 9.0f);
    EXPECT_EQ(b.area(0), c.area);
    EXPECT_EQ(b.area(1), c.area);
  }
}

TEST(Iteration, EveryTryFailingEndsTheFitWithTheStart) {
  // An empty first share makes the starting measure NaN: no try can win.
  Blocks b = make_blocks(MIXFIT_METHOD_LSQ, 50, 0.0f, 1.0f, {0.0f, 6.0f},
                         {0, 0, 0, 0, 3, 9, 14, 8, 2, 1});
  auto ws = std::make_unique<FixedWorkspace<float>>();
  Problem p;
  ASSERT_EQ(read_problem<float>(b.ctl.data(), b.dat.data(), p), Invalid::none);
  FitState<float> st;
  run_fit(*ws, p, b.dat.data(), st);
  EXPECT_TRUE(std::isnan(st.start_measure));
  EXPECT_EQ(st.tries, 11);
  EXPECT_EQ(st.accepted, 0);
  EXPECT_EQ(st.lambda, 10000.0f * 2048.0f);  // doubled after each of the 11 tries
  EXPECT_EQ(st.stop, Stop::tries_failed);

  Blocks start = make_blocks(MIXFIT_METHOD_LSQ, -1, 0.0f, 1.0f, {0.0f, 6.0f},
                             {0, 0, 0, 0, 3, 9, 14, 8, 2, 1});
  mixfit(start.ctl.data(), start.dat.data());
  expect_same_words(b.dat, start.dat);
}

TEST(Iteration, FirstTriesAcceptedHalveTheDampingUpToTheLimit) {
  Blocks b = spread_case(2, 40, MIXFIT_METHOD_CHI2, 3, 21);
  auto ws = std::make_unique<FixedWorkspace<float>>();
  Problem p;
  ASSERT_EQ(read_problem<float>(b.ctl.data(), b.dat.data(), p), Invalid::none);
  FitState<float> st;
  run_fit(*ws, p, b.dat.data(), st);
  EXPECT_EQ(st.accepted, 4);  // maxiter + 1
  EXPECT_EQ(st.tries, 4);
  EXPECT_EQ(st.lambda, 10000.0f / 16.0f);
  EXPECT_EQ(st.stop, Stop::limit);
  EXPECT_LT(st.measure, st.start_measure);
}

TEST(Iteration, LargestMaxiterRunsUntilNoTryLowersTheMeasure) {
  Blocks b = spread_case(2, 30, MIXFIT_METHOD_ML_SCALED, std::numeric_limits<int32_t>::max(), 8);
  auto ws = std::make_unique<FixedWorkspace<float>>();
  Problem p;
  ASSERT_EQ(read_problem<float>(b.ctl.data(), b.dat.data(), p), Invalid::none);
  FitState<float> st;
  run_fit(*ws, p, b.dat.data(), st);
  EXPECT_GT(st.accepted, 0);
  EXPECT_EQ(st.stop, Stop::tries_failed);
}

// Histograms whose tails hold empty bins that every starting curve misses:
// those bins carry no information and must not stop the fit.
TEST(Iteration, EmptyTailsDoNotFreezeTheFit) {
  const std::vector<float> counts =
      sample_histogram({{1.0, 20.0, 500}, {1.5, 27.0, 400}}, 100, 0.0, 1.0, 17);
  for (int32_t method = 1; method <= 4; ++method) {
    SCOPED_TRACE(method);
    Blocks b = make_blocks(method, 30, 0.5f, 1.0f, {19.0f, 28.0f}, counts);
    auto ws = std::make_unique<FixedWorkspace<float>>();
    Problem p;
    ASSERT_EQ(read_problem<float>(b.ctl.data(), b.dat.data(), p), Invalid::none);
    FitState<float> st;
    run_fit(*ws, p, b.dat.data(), st);
    EXPECT_TRUE(std::isfinite(st.start_measure));
    EXPECT_GT(st.accepted, 0);
    EXPECT_NEAR(b.mean(0), 20.0f, 0.2f);
    EXPECT_NEAR(b.mean(1), 27.0f, 0.3f);
  }
}

TEST(Calls, OneComponentScaledLikelihoodStaysScaledLikelihood) {
  const std::vector<float> counts = sample_histogram({{2.0, 10.0, 1000}}, 20, 0.0, 1.0, 2);
  // With one component, method 3 is raised to 4: both must give the same bits.
  Blocks m3 = make_blocks(MIXFIT_METHOD_ML, 30, 0.5f, 1.0f, {9.0f}, counts);
  Blocks m4 = make_blocks(MIXFIT_METHOD_ML_SCALED, 30, 0.5f, 1.0f, {9.0f}, counts);
  mixfit(m3.ctl.data(), m3.dat.data());
  mixfit(m4.ctl.data(), m4.dat.data());
  expect_same_words(m3.dat, m4.dat);
  EXPECT_NEAR(m4.mean(0), 10.0f, 0.1f);
  EXPECT_NEAR(m4.area(0), m4.ytot(), 1e-3f);
}

// Known mixtures sampled with fixed seeds. With at least 20,000 draws a
// component's mean is known to sigma/sqrt(n) < 0.01 sigma and its sigma to
// under 1%; the tolerances leave room for binning and the measures' biases.
TEST(Recovery, KnownMixturesUnderEveryMeasure) {
  struct Case {
    const char *name;
    std::vector<Component> mix;
    int32_t nbins;
    double lo, dx;
  };
  const std::vector<Case> cases = {
      {"two components", {{1.0, 5.0, 20000}, {1.5, 11.0, 30000}}, 40, 0.0, 0.4},
      {"three components", {{0.8, 4.0, 25000}, {1.0, 9.0, 20000}, {1.2, 15.0, 30000}}, 60, 0.0, 0.333},
      {"five components",
       {{1.0, 5.0, 30000}, {1.0, 12.0, 25000}, {1.2, 19.0, 30000}, {0.9, 26.0, 20000}, {1.1, 33.0, 35000}},
       100, 0.0, 0.4},
  };
  for (const Case &c : cases) {
    const std::vector<float> counts = sample_histogram(c.mix, c.nbins, c.lo, c.dx, 1234);
    std::vector<float> means;
    for (const Component &m : c.mix) means.push_back(static_cast<float>(m.mean + 0.4 * m.sigma));
    for (int32_t method = 1; method <= 4; ++method) {
      SCOPED_TRACE(std::string(c.name) + ", method " + std::to_string(method));
      // Bin centres as abscissae, so the fitted means carry no half-bin offset.
      Blocks b = make_blocks(method, 100, static_cast<float>(c.lo + c.dx / 2),
                             static_cast<float>(c.dx), means, counts);
      mixfit(b.ctl.data(), b.dat.data());
      for (size_t k = 0; k < c.mix.size(); ++k) {
        const Component &m = c.mix[k];
        const double count = method >= MIXFIT_METHOD_ML ? b.area(k) : b.area(k) / c.dx;
        EXPECT_NEAR(b.mean(k), m.mean, 0.03 * m.sigma) << "component " << k;
        EXPECT_NEAR(b.sigma(k), m.sigma, 0.05 * m.sigma) << "component " << k;
        EXPECT_NEAR(count, m.count, 0.03 * m.count) << "component " << k;
      }
    }
  }
}

TEST(InvalidCalls, MarkTheParameterSectionOrWriteNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    int32_t ncomp, nbins, method;
    float x0, dx;
    bool marks;  // whether the parameter section gets the quiet NaN
  };
  const Case cases[] = {
      {"no components", 0, 10, 1, 0.0f, 1.0f, false},
      {"eleven components", 11, 10, 1, 0.0f, 1.0f, false},
      {"negative components", -3, 10, 1, 0.0f, 1.0f, false},
      {"most negative components", std::numeric_limits<int32_t>::min(), 10, 1, 0.0f, 1.0f, false},
      {"no bins", 2, 0, 1, 0.0f, 1.0f, true},
      {"101 bins", 10, 101, 1, 0.0f, 1.0f, true},
      {"negative bins", 1, -1, 1, 0.0f, 1.0f, true},
      {"method 0", 2, 10, 0, 0.0f, 1.0f, true},
      {"method 5", 2, 10, 5, 0.0f, 1.0f, true},
      {"method 5 with one component", 1, 10, 5, 0.0f, 1.0f, true},
      {"x0 not a number", 2, 10, 1, nan, 1.0f, true},
      {"x0 infinite", 2, 10, 1, -inf, 1.0f, true},
      {"dx zero", 2, 10, 1, 0.0f, 0.0f, true},
      {"dx negative zero", 2, 10, 1, 0.0f, -0.0f, true},
      {"dx negative", 2, 10, 1, 0.0f, -1.0f, true},
      {"dx not a number", 2, 10, 1, 0.0f, nan, true},
      {"dx infinite", 2, 10, 1, 0.0f, inf, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // dat is exactly as long as a valid nbins would need, and no longer.
    const size_t len = MIXFIT_DAT_Y + (c.nbins >= 1 && c.nbins <= 100 ? c.nbins : 0);
    std::vector<float> dat(len);
    for (size_t i = 0; i < len; ++i) dat[i] = static_cast<float>(i) + 0.5f;
    dat[MIXFIT_DAT_X0] = c.x0;
    dat[MIXFIT_DAT_DX] = c.dx;
    std::vector<int32_t> ctl = {c.ncomp, c.nbins, c.method, 10};
    const std::vector<int32_t> ctl_before = ctl;
    const std::vector<float> before = dat;
    mixfit(ctl.data(), dat.data());
    EXPECT_EQ(ctl, ctl_before);
    for (size_t i = 0; i < len; ++i) {
      const bool marked = c.marks && i >= MIXFIT_DAT_PAR && i < MIXFIT_DAT_PAR + 3u * c.ncomp;
      EXPECT_EQ(bits(dat[i]), marked ? 0x7FC00000u : bits(before[i])) << "word " << i;
    }
  }
}

TEST(InvalidCalls, LimitsThemselvesAreValid) {
  for (const Shape &s : {Shape{1, 1}, Shape{10, 100}}) {
    Blocks b = spread_case(s.ncomp, s.nbins, MIXFIT_METHOD_ML_SCALED, 5, 1);
    mixfit(b.ctl.data(), b.dat.data());
    EXPECT_NE(bits(b.sigma(0)), 0x7FC00000u);
  }
}

TEST(InvalidCalls, NullBlocksAreIgnored) {
  int32_t ctl[4] = {1, 1, 1, 0};
  float dat[41] = {0.0f, 1.0f};
  mixfit(nullptr, dat);
  mixfit(ctl, nullptr);
  EXPECT_EQ(dat[MIXFIT_DAT_PAR], 0.0f);
}

#if defined(__x86_64__) || defined(__i386__)
// A host that traps invalid operations and flushes denormals to zero gets the
// same bits as a polite one, and finds its settings unchanged afterwards.
TEST(FloatEnvironment, HostSettingsNeitherTrapNorChangeTheResult) {
  Blocks nan_start = make_blocks(MIXFIT_METHOD_CHI2, 20, 0.0f, 1.0f, {0.0f, 6.0f},
                                 {0, 0, 0, 0, 3, 9, 14, 8, 2, 1});
  Blocks tails = make_blocks(MIXFIT_METHOD_ML, 20, 0.5f, 1.0f, {9.0f, 30.0f},
                             sample_histogram({{1.0, 10.0, 300}, {3.0, 30.0, 300}}, 100, 0.0, 1.0, 4));
  std::vector<Blocks> polite = {nan_start, tails};
  std::vector<Blocks> rude = polite;
  for (Blocks &b : polite) mixfit(b.ctl.data(), b.dat.data());

  const unsigned saved = _mm_getcsr();
  const unsigned unmasked = 0x0080u | 0x0200u | 0x0400u;  // invalid, divide by zero, overflow
  const unsigned ftz_daz = 0x8000u | 0x0040u;
  const unsigned flags = 0x003Fu;
  const unsigned host = (saved & ~unmasked & ~flags) | ftz_daz;
  _mm_setcsr(host);
  for (Blocks &b : rude) mixfit(b.ctl.data(), b.dat.data());
  const unsigned after = _mm_getcsr();
  _mm_setcsr(saved);

  EXPECT_EQ(after, host);
  for (size_t i = 0; i < rude.size(); ++i) expect_same_words(rude[i].dat, polite[i].dat);
}
#endif

}  // namespace
}  // namespace mixfit_core
