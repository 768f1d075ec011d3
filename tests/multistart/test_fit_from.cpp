// mixfit_ex_from: the damped iteration from a whole starting vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "mixfit.h"

namespace {

struct Blocks {
  int32_t ctl[MIXFIT_CTL_WORDS];
  float dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS];
};

// Two peaks in 24 bins: about 300 counts near 5 and 200 near 15.
Blocks two_peaks(int32_t method, int32_t maxiter) {
  Blocks b{};
  b.ctl[MIXFIT_CTL_NCOMP] = 2;
  b.ctl[MIXFIT_CTL_NBINS] = 24;
  b.ctl[MIXFIT_CTL_METHOD] = method;
  b.ctl[MIXFIT_CTL_MAXITER] = maxiter;
  b.dat[MIXFIT_DAT_X0] = 0.5f;
  b.dat[MIXFIT_DAT_DX] = 1.0f;
  for (int32_t j = 0; j < 24; ++j) {
    const double x = 0.5 + j;
    const double a = 300.0 * std::exp(-0.5 * (x - 5.0) * (x - 5.0) / 4.0) / std::sqrt(8.0 * M_PI);
    const double c = 200.0 * std::exp(-0.5 * (x - 15.0) * (x - 15.0) / 6.25) / std::sqrt(12.5 * M_PI);
    b.dat[MIXFIT_DAT_Y + j] = static_cast<float>(std::round(a + c));
  }
  b.dat[MIXFIT_DAT_PAR + 2] = 4.0f;
  b.dat[MIXFIT_DAT_PAR + 3] = 16.0f;
  return b;
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Given the moment start itself (mixfit_ex with no iteration writes it, areas
// in the returned units), mixfit_ex_from runs the same iteration. Chi-square
// and least squares keep their areas as given, so every bit agrees; the
// likelihoods rescale the areas, which may move their last bits.
TEST(FitFrom, TheMomentStartGivenWholeGivesTheMomentFit) {
  for (int32_t method = MIXFIT_METHOD_CHI2; method <= MIXFIT_METHOD_ML_SCALED; ++method) {
    SCOPED_TRACE("method " + std::to_string(method));
    Blocks start = two_peaks(method, -1);
    ASSERT_EQ(mixfit_ex(start.ctl, start.dat, nullptr), MIXFIT_OK);
    Blocks from = two_peaks(method, 100);
    std::memcpy(from.dat + MIXFIT_DAT_PAR, start.dat + MIXFIT_DAT_PAR, 6 * sizeof(float));
    Blocks plain = two_peaks(method, 100);
    mixfit_report r_from, r_plain;
    ASSERT_EQ(mixfit_ex_from(from.ctl, from.dat, &r_from), MIXFIT_OK);
    ASSERT_EQ(mixfit_ex(plain.ctl, plain.dat, &r_plain), MIXFIT_OK);
    for (int32_t i = 0; i < 6; ++i) {
      const float a = from.dat[MIXFIT_DAT_PAR + i], b = plain.dat[MIXFIT_DAT_PAR + i];
      if (method <= MIXFIT_METHOD_LSQ)
        EXPECT_EQ(bits(a), bits(b)) << "word " << i;
      else
        EXPECT_NEAR(a, b, 1e-4f * std::abs(b)) << "word " << i;
    }
    EXPECT_NEAR(r_from.final_measure, r_plain.final_measure, 1e-6f * std::abs(r_plain.final_measure));
  }
}

// A component whose share is one bin has a moment sigma of 0 and the plain
// fit cannot start; given a sigma of half a bin, the same component fits.
TEST(FitFrom, AGivenSigmaStartsWhereTheMomentsCannot) {
  Blocks b = two_peaks(MIXFIT_METHOD_ML_SCALED, 100);
  // A lone bin far out, with one mean on it: its share (bins 19 to 23) holds
  // counts in bin 22 alone.
  for (int32_t j = 19; j < 24; ++j) b.dat[MIXFIT_DAT_Y + j] = 0.0f;
  b.dat[MIXFIT_DAT_Y + 22] = 5.0f;
  b.ctl[MIXFIT_CTL_NCOMP] = 3;
  float *par = b.dat + MIXFIT_DAT_PAR;
  const float start[9] = {2.0f, 2.5f, 0.5f, 5.0f, 15.0f, 22.5f, 300.0f, 200.0f, 5.0f};
  std::memcpy(par, start, sizeof start);
  Blocks plain = b;
  EXPECT_EQ(mixfit_ex(plain.ctl, plain.dat, nullptr), MIXFIT_NAN_START);
  mixfit_report r;
  const int32_t status = mixfit_ex_from(b.ctl, b.dat, &r);
  EXPECT_TRUE(status == MIXFIT_OK || status == MIXFIT_NO_ERRORS) << mixfit_status_text(status);
  EXPECT_TRUE(std::isfinite(r.start_measure));
  EXPECT_NEAR(par[5], 22.5f, 0.5f);
}

// A start that is not a mixture (a sigma or area not positive, or not a
// number) has no measure: the fit reports so and returns the start.
TEST(FitFrom, AStartThatIsNotAMixtureDoesNotStart) {
  const struct {
    const char *name;
    int32_t word;
    float value;
  } cases[] = {{"sigma zero", 0, 0.0f}, {"sigma NaN", 1, NAN}, {"area negative", 4, -3.0f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Blocks b = two_peaks(MIXFIT_METHOD_ML_SCALED, 100);
    const float start[6] = {2.0f, 2.5f, 5.0f, 15.0f, 300.0f, 200.0f};
    std::memcpy(b.dat + MIXFIT_DAT_PAR, start, sizeof start);
    b.dat[MIXFIT_DAT_PAR + c.word] = c.value;
    EXPECT_EQ(mixfit_ex_from(b.ctl, b.dat, nullptr), MIXFIT_NAN_START);
  }
}

TEST(FitFrom, RefusedCallsAreRefusedAsByMixfitEx) {
  Blocks b = two_peaks(MIXFIT_METHOD_ML_SCALED, 100);
  b.ctl[MIXFIT_CTL_METHOD] = 9;
  EXPECT_EQ(mixfit_ex_from(b.ctl, b.dat, nullptr), MIXFIT_BAD_METHOD);
  EXPECT_TRUE(std::isnan(b.dat[MIXFIT_DAT_PAR]));
  EXPECT_EQ(mixfit_ex_from(nullptr, b.dat, nullptr), MIXFIT_BAD_POINTER);
}

}  // namespace
