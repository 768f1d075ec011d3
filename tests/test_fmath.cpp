// The exponential and logarithm must be the correctly rounded float results
// on every build, with IEEE special values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/fmath.hpp"

namespace {

uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float from_bits(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// x87 extended precision carries 11 more bits than double: enough to round
// these results to float correctly, and independent of the code under test.
float reference_log(float x) { return static_cast<float>(std::log(static_cast<long double>(x))); }
float reference_exp(float x) { return static_cast<float>(std::exp(static_cast<long double>(x))); }

TEST(Logarithm, HardArgumentsRoundCorrectly) {
  // The exact logarithm of each lies within about 1e-16 relative of a float
  // rounding boundary; results checked with 60-digit decimal arithmetic.
  struct Case {
    uint32_t arg, result;
  };
  const Case cases[] = {{0x3C413D3Au, 0xC08E158Fu},
                        {0x41178FEBu, 0x400FE5E7u},
                        {0x4C5D65A5u, 0x418F034Bu},
                        {0x65D890D3u, 0x4254D1F9u},
                        {0x6F31A8ECu, 0x42845A89u}};
  for (const Case &c : cases) {
    EXPECT_EQ(bits(mixfit_core::cr_logf(from_bits(c.arg))), c.result) << std::hex << c.arg;
    EXPECT_EQ(bits(reference_log(from_bits(c.arg))), c.result) << std::hex << c.arg;
  }
}

TEST(Logarithm, DenseSweepMatchesExtendedPrecision) {
  // Every 251st positive float, subnormals through infinity.
  int64_t mismatches = 0;
  for (uint64_t b = 1; b <= 0x7F800000u; b += 251) {
    const float x = from_bits(static_cast<uint32_t>(b));
    if (bits(mixfit_core::cr_logf(x)) != bits(reference_log(x)) && ++mismatches <= 5)
      ADD_FAILURE() << "log mismatch at 0x" << std::hex << b;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Exponential, DenseSweepMatchesExtendedPrecision) {
  // Every 401st float from -110 to 90, both signs of the range that matters.
  int64_t mismatches = 0;
  for (uint32_t b = 0; b <= bits(110.0f); b += 401) {
    for (float x : {from_bits(b), -from_bits(b)}) {
      if (x > 90.0f) continue;
      if (bits(mixfit_core::cr_expf(x)) != bits(reference_exp(x)) && ++mismatches <= 5)
        ADD_FAILURE() << "exp mismatch at " << x;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(SpecialValues, MatchIeee) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(bits(mixfit_core::cr_expf(-104.0f)), bits(0.0f));
  EXPECT_EQ(bits(mixfit_core::cr_expf(-174.0f)), bits(0.0f));
  EXPECT_EQ(bits(mixfit_core::cr_expf(-inf)), bits(0.0f));
  EXPECT_GT(mixfit_core::cr_expf(-103.0f), 0.0f);  // still a subnormal
  EXPECT_EQ(mixfit_core::cr_expf(0.0f), 1.0f);
  EXPECT_TRUE(std::isnan(mixfit_core::cr_expf(nan)));
  EXPECT_EQ(mixfit_core::cr_logf(0.0f), -inf);
  EXPECT_EQ(mixfit_core::cr_logf(-0.0f), -inf);
  EXPECT_EQ(mixfit_core::cr_logf(1.0f), 0.0f);
  EXPECT_EQ(mixfit_core::cr_logf(inf), inf);
  EXPECT_TRUE(std::isnan(mixfit_core::cr_logf(-1.0f)));
  EXPECT_TRUE(std::isnan(mixfit_core::cr_logf(-inf)));
  EXPECT_TRUE(std::isnan(mixfit_core::cr_logf(nan)));
}

}  // namespace
