// The double-precision exponential, logarithm and normal tail: their errors
// against quadruple precision, their special values, and the same bits from
// every build.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/dmath.hpp"
#include "engine/simd.hpp"
#include "float_bits.hpp"

namespace {

using mixfit_core::exp_array;
using mixfit_core::log_array;
using mixfit_core::normal_tail_array;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double smallest_subnormal = 0x1p-1074;

double from_bits64(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// |y - exact| in units of the last place of exact as a double (2^-1074 below
// the normal range).
double ulp_error(double y, __float128 exact) {
  const int exponent = exact == 0 ? -1074 : std::max(ilogbq(exact), -1022);
  return static_cast<double>(fabsq(static_cast<__float128>(y) - exact) / ldexpq(1, exponent - 52));
}

// The references, in quadruple precision (113 bits).
const __float128 sqrt_two = sqrtq(2);
const __float128 sqrt_two_pi = sqrtq(2 * acosq(-1));

__float128 exact_exp(double x) { return expq(x); }
__float128 exact_log(double x) { return logq(x); }
__float128 exact_density(double z) { return expq(-static_cast<__float128>(z) * z / 2) / sqrt_two_pi; }
__float128 exact_tail(double z) { return erfcq(fabsq(z) / sqrt_two) / 2; }

std::vector<double> uniform(double lo, double hi, int32_t count, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(static_cast<size_t>(count));
  for (double &x : v) x = dist(gen);
  return v;
}

// Positive doubles with every exponent equally likely, subnormals included.
std::vector<double> positive_bits(int32_t count, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<uint64_t> dist(1, 0x7FEFFFFFFFFFFFFFu);
  std::vector<double> v(static_cast<size_t>(count));
  for (double &x : v) x = from_bits64(dist(gen));
  return v;
}

using ArrayForm = void (*)(const double *, double *, int32_t);
using Exact = __float128 (*)(double);

double worst_error(ArrayForm f, Exact exact, const std::vector<double> &args) {
  std::vector<double> out(args.size());
  f(args.data(), out.data(), static_cast<int32_t>(args.size()));
  double worst = 0.0;
  for (size_t i = 0; i < args.size(); ++i) worst = std::max(worst, ulp_error(out[i], exact(args[i])));
  return worst;
}

// The tail's two outputs, each as an array form of its own.
void tail_only(const double *z, double *tail, int32_t count) {
  std::vector<double> density(static_cast<size_t>(count));
  normal_tail_array(z, tail, density.data(), count);
}

void density_only(const double *z, double *density, int32_t count) {
  std::vector<double> tail(static_cast<size_t>(count));
  normal_tail_array(z, tail.data(), density, count);
}

// Sweeps of each function's ranges with the largest error allowed there: a
// little above the largest error measured on sweeps of millions, so that a
// change that costs accuracy shows. Subnormal results are rounded twice (the
// mantissa, then to the subnormal), so their errors reach further.
TEST(DoubleMath, ErrorsAgainstQuadruplePrecision) {
  struct Sweep {
    const char *name;
    ArrayForm f;
    Exact exact;
    std::vector<double> args;
    double max_ulp;
  };
  std::vector<double> hard_exp = {0x1p-1074, -0x1p-1074, 0x1p-30, -0x1p-30, 1e-300, 0.34657359027997264,
                                  -0.34657359027997264, 0.6931471805599453, -0.6931471805599453, 709.782712893384,
                                  -708.3964185322641, -708.39641853226, 1.0, -1.0, 20.0, -20.0};
  // Near one, where the result is small, and across one reduction interval
  // [sqrt(1/2), sqrt(2)) and its edges, where the reduced argument is largest.
  std::vector<double> log_reduction = uniform(1.0 - 1e-6, 1.0 + 1e-6, 20000, 5);
  const std::vector<double> octave = uniform(0.5, 2.0, 100000, 6);
  log_reduction.insert(log_reduction.end(), octave.begin(), octave.end());
  for (double x : {0x1p-1074, 0x1p-1022, 0x1.fffffffffffffp1023, 0.7071067811865476, 1.4142135623730951,
                   0.9999999999999999, 1.0000000000000002})
    log_reduction.push_back(x);
  const Sweep sweeps[] = {
      {"exp, normal results", exp_array, exact_exp, uniform(-708.39, 709.78, 300000, 1), 0.62},
      {"exp, small arguments", exp_array, exact_exp, uniform(-1e-3, 1e-3, 100000, 2), 0.62},
      {"exp, hard arguments", exp_array, exact_exp, hard_exp, 0.62},
      {"exp, subnormal results", exp_array, exact_exp, uniform(-745.13, -708.4, 100000, 3), 0.8},
      {"log, every exponent", log_array, exact_log, positive_bits(300000, 4), 0.7},
      {"log, near one and the reduction's edges", log_array, exact_log, log_reduction, 0.7},
      {"normal density, normal results", density_only, exact_density, uniform(-37.5, 37.5, 200000, 7), 0.62},
      {"normal density, near zero", density_only, exact_density, uniform(-0.01, 0.01, 20000, 8), 0.62},
      {"normal density, subnormal results", density_only, exact_density, uniform(37.7, 38.6, 20000, 15), 0.8},
      {"normal tail, normal results", tail_only, exact_tail, uniform(-37.5, 37.5, 200000, 9), 2.0},
      {"normal tail, near zero", tail_only, exact_tail, uniform(-0.01, 0.01, 20000, 10), 2.0},
      {"normal tail, subnormal results", tail_only, exact_tail, uniform(37.5, 38.6, 20000, 11), 2.0},
  };
  for (const Sweep &s : sweeps) {
    SCOPED_TRACE(s.name);
    const double worst = worst_error(s.f, s.exact, s.args);
    RecordProperty(s.name, std::to_string(worst));
    EXPECT_LE(worst, s.max_ulp);
  }
}

TEST(DoubleMath, SpecialValues) {
  // NaNs bit for bit, since a NaN's bits can reach a fit's results.
  struct Case {
    const char *name;
    ArrayForm f;
    uint64_t arg, result;
  };
  const uint64_t pos_zero = 0, neg_zero = 0x8000000000000000u, one = 0x3FF0000000000000u,
                 pos_inf = 0x7FF0000000000000u, neg_inf = 0xFFF0000000000000u, default_nan = 0xFFF8000000000000u,
                 quiet_nan = 0x7FF8000000000000u, neg_quiet_nan = 0xFFF8000000000000u,
                 // Signalling NaNs come out quiet, payload kept.
                 signalling = 0x7FF0000000000001u, signalling_quieted = 0x7FF8000000000001u,
                 neg_signalling = 0xFFF5A5A5A5A5A5A5u, neg_signalling_quieted = 0xFFFDA5A5A5A5A5A5u;
  const Case cases[] = {
      {"exp", exp_array, quiet_nan, quiet_nan},
      {"exp", exp_array, neg_quiet_nan, neg_quiet_nan},
      {"exp", exp_array, signalling, signalling_quieted},
      {"exp", exp_array, neg_signalling, neg_signalling_quieted},
      {"exp", exp_array, pos_inf, pos_inf},
      {"exp", exp_array, neg_inf, pos_zero},
      {"exp", exp_array, pos_zero, one},
      {"exp", exp_array, neg_zero, one},
      {"exp", exp_array, bits(-0x1p-1074), one},
      {"exp", exp_array, bits(-1e300), pos_zero},
      {"exp", exp_array, bits(1e300), pos_inf},
      {"log", log_array, quiet_nan, quiet_nan},
      {"log", log_array, neg_quiet_nan, neg_quiet_nan},
      {"log", log_array, signalling, signalling_quieted},
      {"log", log_array, neg_signalling, neg_signalling_quieted},
      {"log", log_array, pos_inf, pos_inf},
      {"log", log_array, neg_inf, default_nan},
      {"log", log_array, pos_zero, neg_inf},
      {"log", log_array, neg_zero, neg_inf},
      {"log", log_array, one, pos_zero},
      {"log", log_array, bits(-1.0), default_nan},
      {"log", log_array, bits(-0x1p-1074), default_nan},
      {"log", log_array, bits(2.0), bits(0x1.62e42fefa39efp-1)},
      {"tail", tail_only, quiet_nan, quiet_nan},
      {"tail", tail_only, neg_signalling, neg_signalling_quieted},
      {"tail", tail_only, pos_inf, pos_zero},
      {"tail", tail_only, neg_inf, pos_zero},
      {"tail", tail_only, bits(-1e300), pos_zero},
      {"density", density_only, quiet_nan, quiet_nan},
      {"density", density_only, neg_signalling, neg_signalling_quieted},
      {"density", density_only, pos_inf, pos_zero},
      {"density", density_only, neg_inf, pos_zero},
      {"density", density_only, bits(-1e300), pos_zero},
  };
  for (const Case &c : cases) {
    const double x = from_bits64(c.arg);
    double y;
    c.f(&x, &y, 1);
    EXPECT_EQ(bits(y), c.result) << c.name << " of 0x" << std::hex << c.arg;
  }
}

TEST(DoubleMath, ExpUnderflowsAndOverflowsAtTheRightPlaces) {
  // e^x is just below half the smallest subnormal at the first argument,
  // just above at the second; just below the largest double plus half an
  // ulp at the third, above at the fourth.
  const double args[] = {-745.1332191019412, -745.1332191019411, 709.782712893384, 709.7827128933841};
  double out[4];
  exp_array(args, out, 4);
  EXPECT_EQ(bits(out[0]), bits(0.0));
  EXPECT_EQ(out[1], smallest_subnormal);
  EXPECT_EQ(out[2], 0x1.fffffffffff2ap+1023);
  EXPECT_EQ(out[3], inf);
}

TEST(DoubleMath, TailUnderflowsToZeroAndNeverGoesNegative) {
  // From where Q is subnormal on, every tail and density is a zero or a
  // positive double no larger than the one before, and both reach +0.
  std::vector<double> z;
  for (double x = 37.0; x <= 40.0; x += 1.0 / 4096) z.push_back(x);
  for (double x : {1e3, 1e100, 1e308}) z.push_back(x);
  std::vector<double> tail(z.size()), density(z.size());
  normal_tail_array(z.data(), tail.data(), density.data(), static_cast<int32_t>(z.size()));
  for (size_t i = 0; i < z.size(); ++i) {
    SCOPED_TRACE(z[i]);
    EXPECT_FALSE(std::signbit(tail[i]) || std::isnan(tail[i]));
    EXPECT_FALSE(std::signbit(density[i]) || std::isnan(density[i]));
    if (i > 0) {
      EXPECT_LE(tail[i], tail[i - 1]);
      EXPECT_LE(density[i], density[i - 1]);
    }
  }
  EXPECT_EQ(bits(tail.back()), bits(0.0));
  EXPECT_EQ(bits(density.back()), bits(0.0));
}

TEST(DoubleMath, TailIsSymmetric) {
  const std::vector<double> z = uniform(0.0, 40.0, 1001, 12);
  std::vector<double> minus_z(z.size()), tail(z.size()), density(z.size()), tail_m(z.size()), density_m(z.size());
  for (size_t i = 0; i < z.size(); ++i) minus_z[i] = -z[i];
  const int32_t n = static_cast<int32_t>(z.size());
  normal_tail_array(z.data(), tail.data(), density.data(), n);
  normal_tail_array(minus_z.data(), tail_m.data(), density_m.data(), n);
  for (size_t i = 0; i < z.size(); ++i) {
    EXPECT_EQ(bits(tail[i]), bits(tail_m[i])) << z[i];
    EXPECT_EQ(bits(density[i]), bits(density_m[i])) << z[i];
  }
}

// Arguments for the build comparison: every bit pattern (NaNs, infinities,
// subnormals) and the ranges where each function computes.
std::vector<double> mixed_arguments() {
  std::mt19937_64 gen(13);
  std::vector<double> v;
  for (int32_t i = 0; i < 20000; ++i) v.push_back(from_bits64(gen()));
  for (double lo : {-750.0, -40.0, -1.0}) {
    const std::vector<double> u = uniform(lo, -lo, 20000, gen());
    v.insert(v.end(), u.begin(), u.end());
  }
  const std::vector<double> p = positive_bits(20000, gen());
  v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Each build of each function on the same arguments, in runs of odd lengths
// so that the vector loops' remainders are covered too; each build must
// give the portable build's bits.
TEST(DoubleMath, BuildsGiveTheSameBits) {
  namespace paths = mixfit_core::dmath_paths;
  using mixfit_core::VectorPath;
  using TailForm = void (*)(const double *, double *, double *, int32_t);
  struct Build {
    const char *name;
    VectorPath path;
    ArrayForm exp, log;
    TailForm tail;
  };
  const Build builds[] = {
      {"portable", VectorPath::portable, paths::exp_portable, paths::log_portable, paths::normal_tail_portable},
      {"avx2", VectorPath::avx2, paths::exp_avx2, paths::log_avx2, paths::normal_tail_avx2},
      {"avx512", VectorPath::avx512, paths::exp_avx512, paths::log_avx512, paths::normal_tail_avx512},
      {"dispatched", VectorPath::portable, exp_array, log_array, normal_tail_array},
  };
  const std::vector<double> args = mixed_arguments();
  const int32_t n = static_cast<int32_t>(args.size());
  std::vector<double> exp_ref(args.size()), log_ref(args.size()), tail_ref(args.size()), density_ref(args.size());
  paths::exp_portable(args.data(), exp_ref.data(), n);
  paths::log_portable(args.data(), log_ref.data(), n);
  paths::normal_tail_portable(args.data(), tail_ref.data(), density_ref.data(), n);

  constexpr int32_t run = 37;
  for (const Build &b : builds) {
    SCOPED_TRACE(b.name);
    if (b.path > mixfit_core::widest_vector_path()) continue;
    std::vector<double> e(args.size()), l(args.size()), t(args.size()), d(args.size());
    for (int32_t i = 0; i < n; i += run) {
      const int32_t len = std::min(run, n - i);
      b.exp(args.data() + i, e.data() + i, len);
      b.log(args.data() + i, l.data() + i, len);
      b.tail(args.data() + i, t.data() + i, d.data() + i, len);
    }
    int64_t mismatches = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      const bool same = bits(e[i]) == bits(exp_ref[i]) && bits(l[i]) == bits(log_ref[i]) &&
                        bits(t[i]) == bits(tail_ref[i]) && bits(d[i]) == bits(density_ref[i]);
      if (!same && ++mismatches <= 5) ADD_FAILURE() << "mismatch at 0x" << std::hex << bits(args[i]);
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The one-argument logarithm, for the few outside the arrays (the measure's
// ln of the area total, the log-likelihood of the report), must give the
// array form's bits: the platform's log would not, on every build.
TEST(DoubleMath, OneArgumentLogGivesTheArrayBits) {
  const std::vector<double> args = mixed_arguments();
  std::vector<double> l(args.size());
  log_array(args.data(), l.data(), static_cast<int32_t>(args.size()));
  int64_t mismatches = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (bits(mixfit_core::log_one(args[i])) != bits(l[i]) && ++mismatches <= 5) {
      ADD_FAILURE() << "mismatch at 0x" << std::hex << bits(args[i]);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(DoubleMath, WorkInPlace) {
  const std::vector<double> args = uniform(-30.0, 30.0, 101, 14);
  const int32_t n = static_cast<int32_t>(args.size());
  std::vector<double> e(args.size()), l(args.size()), t(args.size()), d(args.size());
  exp_array(args.data(), e.data(), n);
  log_array(args.data(), l.data(), n);
  normal_tail_array(args.data(), t.data(), d.data(), n);

  std::vector<double> v = args;
  exp_array(v.data(), v.data(), n);
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(bits(v[i]), bits(e[i])) << i;
  v = args;
  log_array(v.data(), v.data(), n);
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(bits(v[i]), bits(l[i])) << i;
  v = args;
  std::vector<double> density(args.size());
  normal_tail_array(v.data(), v.data(), density.data(), n);
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(bits(v[i]), bits(t[i])) << i;
  v = args;
  std::vector<double> tail(args.size());
  normal_tail_array(v.data(), tail.data(), v.data(), n);
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(bits(v[i]), bits(d[i])) << i;
}

}  // namespace
