// The exponential and logarithm must be the correctly rounded float results
// on every build, with IEEE special values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/fmath.hpp"
#include "engine/simd.hpp"
#include "float_bits.hpp"

namespace {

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
  // The array form too: a quick route must find these doubtful and defer.
  float args[8], out[8];
  for (int32_t i = 0; i < 8; ++i) args[i] = from_bits(cases[i % 5].arg);
  mixfit_core::cr_logf_array(args, out, 8);
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(bits(out[i]), cases[i % 5].result) << std::hex << cases[i % 5].arg;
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

TEST(SpecialValues, NaNsKeepSignAndPayloadAndBecomeQuiet) {
  // Bits the previous implementation (through the C library) gave; a NaN
  // can reach the returned parameters, so its bits matter too.
  struct Case {
    uint32_t arg, exp, log;
  };
  const Case cases[] = {
      {0x7FC00000u, 0x7FC00000u, 0x7FC00000u},  // quiet NaN
      {0xFFC00000u, 0xFFC00000u, 0xFFC00000u},  // negative quiet NaN
      {0x7F800001u, 0x7FC00001u, 0x7FC00001u},  // signalling NaN, payload 1
      {0xFFA5A5A5u, 0xFFE5A5A5u, 0xFFE5A5A5u},  // negative signalling NaN
      {0xBF800000u, 0x3EBC5AB2u, 0xFFC00000u},  // -1: log is the default NaN
      {0xFF800000u, 0x00000000u, 0xFFC00000u},  // -inf
      {0x80000001u, 0x3F800000u, 0xFFC00000u},  // smallest negative subnormal
  };
  for (const Case &c : cases) {
    EXPECT_EQ(bits(mixfit_core::cr_expf(from_bits(c.arg))), c.exp) << std::hex << c.arg;
    EXPECT_EQ(bits(mixfit_core::cr_logf(from_bits(c.arg))), c.log) << std::hex << c.arg;
  }
}

// Every array form gives the scalar function's bits: a sweep over all signs
// and exponents, NaNs and infinities included, in runs of odd lengths so
// that the vector loops' remainders are covered too.
TEST(ArrayForms, MatchScalarFunctions) {
  namespace paths = mixfit_core::fmath_paths;
  using ArrayForm = void (*)(const float *, float *, int32_t);
  struct Form {
    const char *name;
    ArrayForm array;
    float (*scalar)(float);
    bool available;
  };
  using mixfit_core::VectorPath;
  const bool avx2 = mixfit_core::widest_vector_path() >= VectorPath::avx2;
  const bool avx512 = mixfit_core::widest_vector_path() >= VectorPath::avx512;
  const Form forms[] = {
      {"exp dispatched", mixfit_core::cr_expf_array, mixfit_core::cr_expf, true},
      {"log dispatched", mixfit_core::cr_logf_array, mixfit_core::cr_logf, true},
      {"exp portable", paths::expf_portable, mixfit_core::cr_expf, true},
      {"log portable", paths::logf_portable, mixfit_core::cr_logf, true},
      {"exp avx2", paths::expf_avx2, mixfit_core::cr_expf, avx2},
      {"log avx2", paths::logf_avx2, mixfit_core::cr_logf, avx2},
      {"exp avx512", paths::expf_avx512, mixfit_core::cr_expf, avx512},
      {"log avx512", paths::logf_avx512, mixfit_core::cr_logf, avx512},
  };
  constexpr int32_t run = 37;
  float in[run], out[run];
  for (const Form &f : forms) {
    SCOPED_TRACE(f.name);
    if (!f.available) continue;
    int64_t mismatches = 0;
    for (uint64_t b = 0; b <= 0xFFFFFFFFu; b += 4099u * run) {
      for (int32_t i = 0; i < run; ++i) in[i] = from_bits(static_cast<uint32_t>(b + 4099u * i));
      f.array(in, out, run);
      for (int32_t i = 0; i < run; ++i) {
        if (bits(out[i]) != bits(f.scalar(in[i])) && ++mismatches <= 5)
          ADD_FAILURE() << "mismatch at 0x" << std::hex << bits(in[i]);
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(ArrayForms, WorkInPlace) {
  float v[5] = {0.0f, 1.0f, -2.5f, 88.0f, -104.0f};
  float expected[5];
  for (int i = 0; i < 5; ++i) expected[i] = mixfit_core::cr_expf(v[i]);
  mixfit_core::cr_expf_array(v, v, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bits(v[i]), bits(expected[i])) << i;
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
