// The portable build of the phases and their wider builds (AVX2, AVX-512)
// must give the same bits: whole fits and single phases, on ordinary and on
// degenerate input. (The comparison with the independent implementation runs
// whichever build the processor selects; this test ties the others to it.)
//
// One freedom is allowed inside the engine: where two different NaNs meet
// in a product or sum, the hardware returns one of them, and which one
// depends on the operand order the compiler picks. Such a NaN only ever
// makes a measure NaN, so its trial is rejected and it never reaches dat;
// dat is compared bit for bit, intermediate arrays and measures NaN for NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "boundary/fit.hpp"
#include "engine/engine.hpp"
#include "engine/fmath.hpp"
#include "engine/simd.hpp"
#include "float_bits.hpp"

namespace mixfit_core {
namespace {

bool same_value(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

bool same_values(const float *a, const float *b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!same_value(a[i], b[i])) return false;
  }
  return true;
}

struct Blocks {
  int32_t ctl[MIXFIT_CTL_WORDS];
  float dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS];
};

// Random calls: mostly histograms sampled from mixtures with nearby starting
// means, sometimes degenerate ones (negative, infinite or NaN counts, tiny
// bins, far-off means) that drive the model into its special values.
class CallMaker {
 public:
  explicit CallMaker(uint32_t seed) : gen_(seed) {}

  Blocks next() {
    Blocks b{};
    const int32_t ncomp = integer(1, MIXFIT_MAX_COMP);
    const int32_t nbins = integer(1, MIXFIT_MAX_BINS);
    b.ctl[MIXFIT_CTL_NCOMP] = ncomp;
    b.ctl[MIXFIT_CTL_NBINS] = nbins;
    b.ctl[MIXFIT_CTL_METHOD] = integer(MIXFIT_METHOD_CHI2, MIXFIT_METHOD_ML_SCALED);
    b.ctl[MIXFIT_CTL_MAXITER] = integer(-1, 30);
    const bool wild = unit() < 0.25;
    b.dat[MIXFIT_DAT_X0] = static_cast<float>(unit() * 20.0 - 10.0);
    b.dat[MIXFIT_DAT_DX] = wild && unit() < 0.3 ? 1e-6f : static_cast<float>(0.2 + unit() * 2.0);
    const double width = b.dat[MIXFIT_DAT_DX] * nbins;
    for (int32_t j = 0; j < nbins; ++j) b.dat[MIXFIT_DAT_Y + j] = 0.0f;
    for (int32_t k = 0; k < ncomp; ++k) {
      const double mean = b.dat[MIXFIT_DAT_X0] + width * (k + 0.5) / ncomp;
      const double sigma = width * (0.01 + 0.15 * unit()) / ncomp;
      const int points = integer(0, 3000);
      for (int i = 0; i < points; ++i) {
        const double x = mean + sigma * normal();
        const double bin = std::floor((x - b.dat[MIXFIT_DAT_X0]) / b.dat[MIXFIT_DAT_DX]);
        if (bin >= 0.0 && bin < nbins) b.dat[MIXFIT_DAT_Y + static_cast<int32_t>(bin)] += 1.0f;
      }
      const double offset = wild ? width * (unit() - 0.5) * 3.0 : sigma * (unit() - 0.5);
      b.dat[MIXFIT_DAT_PAR + ncomp + k] = static_cast<float>(mean + offset);
    }
    if (wild) spoil_counts(b.dat + MIXFIT_DAT_Y, nbins);
    return b;
  }

 private:
  void spoil_counts(float *y, int32_t nbins) {
    const float specials[] = {-3.0f, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 1e30f, 0.5f};
    const int32_t spoiled = integer(1, 3);
    for (int32_t i = 0; i < spoiled; ++i) y[integer(0, nbins - 1)] = specials[integer(0, 4)];
  }

  double unit() { return static_cast<double>(gen_()) * (1.0 / 4294967296.0); }
  int32_t integer(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(gen_() % static_cast<uint32_t>(hi - lo + 1));
  }
  double normal() {
    double s = 0.0;
    for (int i = 0; i < 12; ++i) s += unit();
    return s - 6.0;
  }

  std::mt19937 gen_;
};

// The builds this processor can run, narrowest first.
std::vector<VectorPath> available_paths() {
  std::vector<VectorPath> paths;
  for (VectorPath v : {VectorPath::portable, VectorPath::avx2, VectorPath::avx512}) {
    if (v <= widest_vector_path()) paths.push_back(v);
  }
  return paths;
}

const char *path_name(VectorPath v) {
  switch (v) {
    case VectorPath::avx512: return "AVX-512";
    case VectorPath::avx2: return "AVX2";
    default: return "portable";
  }
}

// One whole fit on a fresh workspace with the chosen build.
struct Outcome {
  Blocks blocks;
  FitState<float> st;
};

Outcome fit_with(const Blocks &input, VectorPath path) {
  limit_vector_path(path);
  Outcome out{input, FitState<float>{}};
  Problem p{};
  auto ws = std::make_unique<FixedWorkspace<float>>();
  if (read_problem<float>(out.blocks.ctl, out.blocks.dat, p) == Invalid::none) {
    run_fit(*ws, p, out.blocks.dat, out.st);
  }
  limit_vector_path(VectorPath::avx512);
  return out;
}

class VectorPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (widest_vector_path() == VectorPath::portable) GTEST_SKIP() << "no wider vectors on this processor";
  }
};

TEST_F(VectorPaths, WholeFitsAgreeInEveryBit) {
  CallMaker maker(20240611u);
  for (int call = 0; call < 800; ++call) {
    const Blocks input = maker.next();
    const Outcome a = fit_with(input, VectorPath::portable);
    for (VectorPath path : available_paths()) {
      if (path == VectorPath::portable) continue;
      const Outcome b = fit_with(input, path);
      SCOPED_TRACE(::testing::Message() << path_name(path) << " call " << call << " ncomp " << input.ctl[0]
                                        << " nbins " << input.ctl[1] << " method " << input.ctl[2]);
      for (size_t w = 0; w < sizeof input.dat / sizeof(float); ++w) {
        ASSERT_EQ(bits(a.blocks.dat[w]), bits(b.blocks.dat[w])) << "dat word " << w;
      }
      ASSERT_TRUE(same_value(a.st.measure, b.st.measure));
      ASSERT_EQ(a.st.accepted, b.st.accepted);
      ASSERT_EQ(a.st.tries, b.st.tries);
    }
  }
}

// The whole report of mixfit_ex, whose standard errors are solved in double
// precision by each build: every word the same, NaN errors included, on
// calls whose errors come out as numbers and on calls that leave some
// undetermined (too few bins, empty or spoilt histograms).
TEST_F(VectorPaths, StandardErrorsAgreeInEveryBit) {
  CallMaker maker(9001u);
  int64_t finite = 0, undetermined = 0;
  for (int call = 0; call < 400; ++call) {
    Blocks input = maker.next();
    input.ctl[MIXFIT_CTL_MAXITER] = 40;
    mixfit_report first{};
    for (VectorPath path : available_paths()) {
      limit_vector_path(path);
      Blocks b = input;
      mixfit_report r;
      std::memset(&r, 0x5a, sizeof r);
      const int32_t status = mixfit_ex(b.ctl, b.dat, &r);
      limit_vector_path(VectorPath::avx512);
      SCOPED_TRACE(::testing::Message() << path_name(path) << " call " << call << " ncomp " << input.ctl[0]
                                        << " nbins " << input.ctl[1] << " method " << input.ctl[2]
                                        << " status " << status);
      if (path == VectorPath::portable) {
        first = r;
        for (int32_t k = 0; k < input.ctl[MIXFIT_CTL_NCOMP]; ++k) {
          for (double e : {r.se_sigma[k], r.se_mean[k], r.se_area[k]}) ++(std::isnan(e) ? undetermined : finite);
        }
        continue;
      }
      for (int32_t k = 0; k < MIXFIT_MAX_COMP; ++k) {
        ASSERT_EQ(bits(first.se_sigma[k]), bits(r.se_sigma[k])) << "se_sigma " << k;
        ASSERT_EQ(bits(first.se_mean[k]), bits(r.se_mean[k])) << "se_mean " << k;
        ASSERT_EQ(bits(first.se_area[k]), bits(r.se_area[k])) << "se_area " << k;
      }
      // The goodness of fit sums the model as each build evaluated it, NaN
      // for NaN (see the top of this file).
      ASSERT_TRUE(bits(first.chi2) == bits(r.chi2) || (std::isnan(first.chi2) && std::isnan(r.chi2)));
      ASSERT_TRUE(bits(first.loglik) == bits(r.loglik) || (std::isnan(first.loglik) && std::isnan(r.loglik)));
    }
  }
  // Both kinds of outcome were compared.
  EXPECT_GT(finite, 1000);
  EXPECT_GT(undetermined, 100);
}

// The model path in double, with bins at their centres and integrated over
// them: the whole result and report of mixfit_fit the same on every build,
// NaN for NaN where a spoilt histogram gives one.
TEST_F(VectorPaths, ModelFitsAgreeInEveryBit) {
  CallMaker maker(4242u);
  for (int call = 0; call < 300; ++call) {
    const Blocks input = maker.next();
    for (const int32_t bins : {MIXFIT_BINS_CENTRE, MIXFIT_BINS_INTEGRATED}) {
      mixfit_model m;
      mixfit_model_init(&m);
      m.precision = MIXFIT_DOUBLE;
      m.bins = bins;
      m.mean_steps = MIXFIT_STEPS_SIGMA;
      double first[MIXFIT_DAT_Y + MIXFIT_MAX_BINS];
      mixfit_report first_report;
      int32_t first_status = 0;
      for (VectorPath path : available_paths()) {
        double dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS];
        for (size_t w = 0; w < std::size(dat); ++w) dat[w] = input.dat[w];
        mixfit_report r;
        std::memset(&r, 0x5a, sizeof r);
        limit_vector_path(path);
        const int32_t status = mixfit_fit(input.ctl, dat, &m, &r);
        limit_vector_path(VectorPath::avx512);
        if (path == VectorPath::portable) {
          std::memcpy(first, dat, sizeof dat);
          first_report = r;
          first_status = status;
          continue;
        }
        SCOPED_TRACE(::testing::Message() << path_name(path) << " call " << call << " bins " << bins);
        ASSERT_EQ(status, first_status);
        for (size_t w = 0; w < std::size(dat); ++w) {
          ASSERT_TRUE(bits(first[w]) == bits(dat[w]) || (std::isnan(first[w]) && std::isnan(dat[w])))
              << "dat word " << w;
        }
        ASSERT_EQ(std::memcmp(&first_report, &r, offsetof(mixfit_report, start_measure)), 0);
        ASSERT_TRUE(same_value(first_report.start_measure, r.start_measure));
        ASSERT_TRUE(same_value(first_report.final_measure, r.final_measure));
        ASSERT_TRUE(same_value(first_report.lambda, r.lambda));
        ASSERT_EQ(first_report.dof, r.dof);
        for (const auto field : {&mixfit_report::chi2, &mixfit_report::loglik, &mixfit_report::measure}) {
          const double a = first_report.*field, b = r.*field;
          ASSERT_TRUE(bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)));
        }
        for (int32_t k = 0; k < MIXFIT_MAX_COMP; ++k) {
          for (const auto field : {&mixfit_report::se_sigma, &mixfit_report::se_mean, &mixfit_report::se_area}) {
            const double a = (first_report.*field)[k], b = (r.*field)[k];
            ASSERT_TRUE(bits(a) == bits(b) || (std::isnan(a) && std::isnan(b))) << "error " << k;
          }
        }
        for (int32_t i = 0; i < MIXFIT_MAX_MODEL_PAR * MIXFIT_MAX_MODEL_PAR; ++i) {
          const double a = first_report.covariance[i], b = r.covariance[i];
          ASSERT_TRUE(bits(a) == bits(b) || (std::isnan(a) && std::isnan(b))) << "covariance " << i;
        }
      }
    }
  }
}

// The arrays each phase writes, compared after one evaluation, one build and
// one solve from the same starting workspace.
TEST_F(VectorPaths, PhasesWriteTheSameArrays) {
  CallMaker maker(77u);
  const std::vector<VectorPath> paths = available_paths();
  for (int call = 0; call < 300; ++call) {
    const Blocks input = maker.next();
    Problem p{};
    if (read_problem<float>(input.ctl, input.dat, p) != Invalid::none) continue;
    std::vector<std::unique_ptr<FixedWorkspace<float>>> ws;
    for (VectorPath path : paths) {
      limit_vector_path(path);
      ws.push_back(std::make_unique<FixedWorkspace<float>>());
      // Cleared, so that the entries a phase leaves unwritten compare equal.
      std::memset(ws.back()->memory(), 0, FixedWorkspace<float>::bytes);
      Workspace<float> &w = *ws.back();
      FitState<float> st;
      for (int32_t k = 0; k < p.ncomp; ++k) w.par[p.ncomp + k] = input.dat[MIXFIT_DAT_PAR + p.ncomp + k];
      for (int32_t j = 0; j < p.nbins; ++j) w.ybin[j] = input.dat[MIXFIT_DAT_Y + j];
      estimate_start(w, p, st);
      evaluate_model(w, p, st.ytot, st.atot);
      build_curvature(w, p, st.ytot, st.atot);
      save_system(w, p.npar());
      solve_damped(w, p, 10000.0f, 0.0f);
    }
    limit_vector_path(VectorPath::avx512);
    for (size_t i = 1; i < ws.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << path_name(paths[i]) << " call " << call);
      const Workspace<float> &a = *ws[0], &b = *ws[i];
      ASSERT_TRUE(same_values(a.cval, b.cval, static_cast<size_t>(max_comp * a.cval_stride)));
      ASSERT_TRUE(same_values(a.mval, b.mval, static_cast<size_t>(max_regions)));
      ASSERT_TRUE(same_values(a.curv, b.curv, static_cast<size_t>(a.curv_stride * a.curv_stride)));
      ASSERT_TRUE(same_values(a.grad, b.grad, static_cast<size_t>(max_par)));
      ASSERT_TRUE(same_values(a.step, b.step, static_cast<size_t>(max_par)));
      ASSERT_TRUE(same_values(a.trial, b.trial, static_cast<size_t>(max_par)));
    }
  }
}

// The retries solved side by side give what each retry gives when the
// system is restored and solved again, for real systems and for dampings
// whose doubling loses bits, underflows the diagonal's steps or overflows.
TEST(Retries, SolvedTogetherMatchRestoreAndSolve) {
  const float first_lambdas[] = {10000.0f, 0.3721f, 1e-30f, 3e37f};
  CallMaker maker(4242u);
  for (int call = 0; call < 120; ++call) {
    const Blocks input = maker.next();
    Problem p{};
    if (read_problem<float>(input.ctl, input.dat, p) != Invalid::none) continue;
    for (VectorPath path : available_paths()) {
      limit_vector_path(path);
      auto ws = std::make_unique<FixedWorkspace<float>>();
      FitState<float> st;
      for (int32_t k = 0; k < p.ncomp; ++k) ws->par[p.ncomp + k] = input.dat[MIXFIT_DAT_PAR + p.ncomp + k];
      for (int32_t j = 0; j < p.nbins; ++j) ws->ybin[j] = input.dat[MIXFIT_DAT_Y + j];
      estimate_start(*ws, p, st);
      evaluate_model(*ws, p, st.ytot, st.atot);
      build_curvature(*ws, p, st.ytot, st.atot);
      save_system(*ws, p.npar());
      for (const float lambda0 : first_lambdas) {
        SCOPED_TRACE(::testing::Message() << path_name(path) << " call " << call << " lambda " << lambda0);
        auto one_by_one = std::make_unique<FixedWorkspace<float>>(*ws);
        auto together = std::make_unique<FixedWorkspace<float>>(*ws);
        solve_damped(*one_by_one, p, lambda0, 0.0f);
        solve_damped(*together, p, lambda0, 0.0f);
        Retries<float> retries;
        solve_retries(*together, p, lambda0, retries);
        float lambda = lambda0;
        for (int32_t t = 0; t < max_tries - 1; ++t) {
          const float lambda_prev = lambda;
          lambda = 2.0f * lambda;
          restore_system(*one_by_one, p.nsys(), lambda_prev);
          const float atot = solve_damped(*one_by_one, p, lambda, lambda_prev);
          // NaNs may differ in sign (which operand a NaN comes from): a NaN
          // trial fails its measure whatever its bits.
          ASSERT_TRUE(same_values(one_by_one->trial, retries.trial[t], p.npar())) << "retry " << t + 1;
          ASSERT_TRUE(same_value(atot, retries.atot[t])) << "retry " << t + 1;
        }
      }
    }
    limit_vector_path(VectorPath::avx512);
  }
}

// The component value as the formula gives it, one bin at a time.
float formula_value(float x, float sigma, float mu, float area) {
  const float d = x - mu;
  float z = ((-0.5f * d) * d) / sigma / sigma;
  if (std::fabs(z) > 174.0f) z = (z / std::fabs(z)) * 174.0f;
  return ((area * 0.398942f) / sigma) * cr_expf(z);
}

// Bins where the exponential is +0 are not computed, yet their component
// values must come out as the formula's: +0 or -0 by the sign of the area
// and sigma, NaN where the factor in front is infinite or the exponent is.
TEST(ModelRows, SkippedExponentialsGiveTheFormulasZerosAndNaNs) {
  struct Case {
    const char *name;
    float sigma, mu, area;
  };
  const float tiny = 1e-39f, inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"ordinary", 2.0f, 50.0f, 100.0f},        {"negative area", 2.0f, 50.0f, -100.0f},
      {"negative sigma", -2.0f, 50.0f, 100.0f}, {"infinite factor", tiny, 50.0f, 100.0f},
      {"infinite exponent", 1e-20f, 50.0f, 1.0f}, {"zero sigma", 0.0f, 50.0f, 1.0f},
      {"zero area", 2.0f, 50.0f, 0.0f},          {"infinite area", 2.0f, 50.0f, inf},
      {"mean far outside", 2.0f, 500.0f, 1.0f},  {"NaN mean", 2.0f, std::nanf(""), 1.0f},
  };
  for (VectorPath path : available_paths()) {
    limit_vector_path(path);
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " " << path_name(path));
      const Problem p = make_problem(1, 100, MIXFIT_METHOD_LSQ, 0, 0.0f, 1.0f);
      auto ws = std::make_unique<FixedWorkspace<float>>();
      for (int32_t j = 0; j < p.nbins; ++j) {
        ws->xbin[j] = static_cast<float>(j);
        ws->ybin[j] = 1.0f;
      }
      ws->trial[0] = c.sigma;
      ws->trial[1] = c.mu;
      ws->trial[2] = c.area;
      evaluate_model(*ws, p, 100.0f, c.area);
      for (int32_t j = 0; j < p.nbins; ++j) {
        const float expected = formula_value(ws->xbin[j], c.sigma, c.mu, c.area);
        ASSERT_TRUE(same_value(ws->cval[j], expected))
            << "bin " << j << ": " << ws->cval[j] << " vs " << expected;
        if (!std::isnan(expected)) {
          ASSERT_EQ(bits(ws->cval[j]), bits(expected)) << "bin " << j;
        }
      }
    }
  }
  limit_vector_path(VectorPath::avx512);
}

}  // namespace
}  // namespace mixfit_core
