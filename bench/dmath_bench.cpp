// The double-precision exp, log and normal tail on 1,000 arguments, each
// build of ours beside SLEEF's vector functions of the same widths and a
// plain loop of the C library's functions.
//
// Before the timings it prints what decides between the peers besides speed:
// each one's largest error in ulps against quadruple precision on a sweep,
// and whether its SSE2, AVX2 and AVX-512 builds give the same bits.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <quadmath.h>
#include <sleef.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "engine/dmath.hpp"
#include "engine/simd.hpp"

// SLEEF's header declares its AVX2 and AVX-512 functions only where the
// whole file is compiled for them; this file is not (it must run anywhere to
// skip what the processor lacks), so it declares the few it calls. Only
// the functions compiled for those targets call them.
extern "C" {
__m256d Sleef_expd4_u10avx2(__m256d);
__m256d Sleef_logd4_u10avx2(__m256d);
__m256d Sleef_erfcd4_u15avx2(__m256d);
__m512d Sleef_expd8_u10avx512f(__m512d);
__m512d Sleef_logd8_u10avx512f(__m512d);
__m512d Sleef_erfcd8_u15avx512f(__m512d);
}

namespace {

using mixfit_core::VectorPath;
namespace paths = mixfit_core::dmath_paths;

constexpr int32_t arguments = 1000;
constexpr double inv_sqrt2 = 0.70710678118654752440;
constexpr double inv_sqrt_2pi = 0.39894228040143267794;

std::vector<double> uniform(double lo, double hi, size_t count, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(count);
  for (double &x : v) x = dist(gen);
  return v;
}

// Arguments where each function does its work: exp over its finite range,
// log over many octaves, the tail over the z of a histogram's bin edges.
std::vector<double> exp_args(size_t n) { return uniform(-700.0, 700.0, n, 1); }
std::vector<double> log_args(size_t n) {
  std::vector<double> v = uniform(-30.0, 30.0, n, 2);
  for (double &x : v) x = std::exp(x);
  return v;
}
std::vector<double> tail_args(size_t n) { return uniform(-10.0, 10.0, n, 3); }

// One argument array to one result array, or to two for the tail.
using Unary = void (*)(const double *, double *, int32_t);
using Binary = void (*)(const double *, double *, double *, int32_t);

// SLEEF's vector functions over an array, at each width. Arrays are a
// multiple of eight long here.
// (The type of SLEEF's own declarations, which carry GCC's const attribute.)
template <decltype(&Sleef_expd2_u10sse2) F>
void sleef_sse2(const double *in, double *out, int32_t n) {
  for (int32_t i = 0; i < n; i += 2) _mm_storeu_pd(out + i, F(_mm_loadu_pd(in + i)));
}

template <__m256d (*F)(__m256d)>
MIXFIT_AVX2 void sleef_avx2(const double *in, double *out, int32_t n) {
  for (int32_t i = 0; i < n; i += 4) _mm256_storeu_pd(out + i, F(_mm256_loadu_pd(in + i)));
}

template <__m512d (*F)(__m512d)>
MIXFIT_AVX512 void sleef_avx512(const double *in, double *out, int32_t n) {
  for (int32_t i = 0; i < n; i += 8) _mm512_storeu_pd(out + i, F(_mm512_loadu_pd(in + i)));
}

// The tail and the density as SLEEF gives them: erfc(|z|/sqrt2)/2 and
// exp(-z^2/2)/sqrt(2 pi), the same two outputs as ours.
void sleef_tail_sse2(const double *z, double *tail, double *density, int32_t n) {
  for (int32_t i = 0; i < n; i += 2) {
    const __m128d x = _mm_loadu_pd(z + i);
    const __m128d a = _mm_andnot_pd(_mm_set1_pd(-0.0), x);
    _mm_storeu_pd(tail + i, _mm_mul_pd(Sleef_erfcd2_u15sse2(_mm_mul_pd(a, _mm_set1_pd(inv_sqrt2))), _mm_set1_pd(0.5)));
    const __m128d e = Sleef_expd2_u10sse2(_mm_mul_pd(_mm_mul_pd(x, x), _mm_set1_pd(-0.5)));
    _mm_storeu_pd(density + i, _mm_mul_pd(e, _mm_set1_pd(inv_sqrt_2pi)));
  }
}

MIXFIT_AVX2 void sleef_tail_avx2(const double *z, double *tail, double *density, int32_t n) {
  for (int32_t i = 0; i < n; i += 4) {
    const __m256d x = _mm256_loadu_pd(z + i);
    const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
    _mm256_storeu_pd(tail + i,
                     _mm256_mul_pd(Sleef_erfcd4_u15avx2(_mm256_mul_pd(a, _mm256_set1_pd(inv_sqrt2))),
                                   _mm256_set1_pd(0.5)));
    const __m256d e = Sleef_expd4_u10avx2(_mm256_mul_pd(_mm256_mul_pd(x, x), _mm256_set1_pd(-0.5)));
    _mm256_storeu_pd(density + i, _mm256_mul_pd(e, _mm256_set1_pd(inv_sqrt_2pi)));
  }
}

MIXFIT_AVX512 void sleef_tail_avx512(const double *z, double *tail, double *density, int32_t n) {
  for (int32_t i = 0; i < n; i += 8) {
    const __m512d x = _mm512_loadu_pd(z + i);
    const __m512d a = _mm512_abs_pd(x);
    _mm512_storeu_pd(tail + i,
                     _mm512_mul_pd(Sleef_erfcd8_u15avx512f(_mm512_mul_pd(a, _mm512_set1_pd(inv_sqrt2))),
                                   _mm512_set1_pd(0.5)));
    const __m512d e = Sleef_expd8_u10avx512f(_mm512_mul_pd(_mm512_mul_pd(x, x), _mm512_set1_pd(-0.5)));
    _mm512_storeu_pd(density + i, _mm512_mul_pd(e, _mm512_set1_pd(inv_sqrt_2pi)));
  }
}

void libm_exp(const double *in, double *out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

void libm_log(const double *in, double *out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = std::log(in[i]);
}

void libm_tail(const double *z, double *tail, double *density, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    tail[i] = 0.5 * std::erfc(std::fabs(z[i]) * inv_sqrt2);
    density[i] = std::exp(-0.5 * z[i] * z[i]) * inv_sqrt_2pi;
  }
}

bool runs(VectorPath path) { return path <= mixfit_core::widest_vector_path(); }

void unary(benchmark::State &state, Unary f, VectorPath path, std::vector<double> (*args)(size_t)) {
  if (!runs(path)) {
    state.SkipWithError("the processor lacks this build");
    return;
  }
  const std::vector<double> in = args(arguments);
  std::vector<double> out(in.size());
  for (auto _ : state) {
    f(in.data(), out.data(), arguments);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * arguments);
}

void binary(benchmark::State &state, Binary f, VectorPath path) {
  if (!runs(path)) {
    state.SkipWithError("the processor lacks this build");
    return;
  }
  const std::vector<double> z = tail_args(arguments);
  std::vector<double> tail(z.size()), density(z.size());
  for (auto _ : state) {
    f(z.data(), tail.data(), density.data(), arguments);
    benchmark::DoNotOptimize(tail.data());
    benchmark::DoNotOptimize(density.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * arguments);
}

constexpr VectorPath sse2 = VectorPath::portable, avx2 = VectorPath::avx2, avx512 = VectorPath::avx512;

BENCHMARK_CAPTURE(unary, exp_ours_portable, paths::exp_portable, sse2, exp_args);
BENCHMARK_CAPTURE(unary, exp_ours_avx2, paths::exp_avx2, avx2, exp_args);
BENCHMARK_CAPTURE(unary, exp_ours_avx512, paths::exp_avx512, avx512, exp_args);
BENCHMARK_CAPTURE(unary, exp_sleef_sse2, sleef_sse2<Sleef_expd2_u10sse2>, sse2, exp_args);
BENCHMARK_CAPTURE(unary, exp_sleef_avx2, sleef_avx2<Sleef_expd4_u10avx2>, avx2, exp_args);
BENCHMARK_CAPTURE(unary, exp_sleef_avx512, sleef_avx512<Sleef_expd8_u10avx512f>, avx512, exp_args);
BENCHMARK_CAPTURE(unary, exp_libm_loop, libm_exp, sse2, exp_args);

BENCHMARK_CAPTURE(unary, log_ours_portable, paths::log_portable, sse2, log_args);
BENCHMARK_CAPTURE(unary, log_ours_avx2, paths::log_avx2, avx2, log_args);
BENCHMARK_CAPTURE(unary, log_ours_avx512, paths::log_avx512, avx512, log_args);
BENCHMARK_CAPTURE(unary, log_sleef_sse2, sleef_sse2<Sleef_logd2_u10sse2>, sse2, log_args);
BENCHMARK_CAPTURE(unary, log_sleef_avx2, sleef_avx2<Sleef_logd4_u10avx2>, avx2, log_args);
BENCHMARK_CAPTURE(unary, log_sleef_avx512, sleef_avx512<Sleef_logd8_u10avx512f>, avx512, log_args);
BENCHMARK_CAPTURE(unary, log_libm_loop, libm_log, sse2, log_args);

BENCHMARK_CAPTURE(binary, tail_ours_portable, paths::normal_tail_portable, sse2);
BENCHMARK_CAPTURE(binary, tail_ours_avx2, paths::normal_tail_avx2, avx2);
BENCHMARK_CAPTURE(binary, tail_ours_avx512, paths::normal_tail_avx512, avx512);
BENCHMARK_CAPTURE(binary, tail_sleef_sse2, sleef_tail_sse2, sse2);
BENCHMARK_CAPTURE(binary, tail_sleef_avx2, sleef_tail_avx2, avx2);
BENCHMARK_CAPTURE(binary, tail_sleef_avx512, sleef_tail_avx512, avx512);
BENCHMARK_CAPTURE(binary, tail_libm_loop, libm_tail, sse2);

// |y - exact| in ulps of exact as a double.
double ulp_error(double y, __float128 exact) {
  const int exponent = exact == 0 ? -1074 : std::max(ilogbq(exact), -1022);
  return static_cast<double>(fabsq(static_cast<__float128>(y) - exact) / ldexpq(1, exponent - 52));
}

struct Peer {
  const char *name;
  Unary f[3];  // SSE2, AVX2, AVX-512
};

void tail_of(Binary f, const double *z, double *tail, int32_t n) {
  std::vector<double> density(static_cast<size_t>(n));
  f(z, tail, density.data(), n);
}

// The tail alone from each build, as a unary form for the check below.
template <Binary F>
void tail_only(const double *z, double *tail, int32_t n) {
  tail_of(F, z, tail, n);
}

void check(const char *function, const std::vector<Peer> &peers, const std::vector<double> &args,
           __float128 (*exact)(double)) {
  const int32_t n = static_cast<int32_t>(args.size());
  for (const Peer &p : peers) {
    std::vector<double> out[3];
    double worst = 0.0;
    int64_t differ = 0;
    for (int b = 0; b < 3; ++b) {
      out[b].assign(args.size(), 0.0);
      if (!runs(static_cast<VectorPath>(b))) continue;
      p.f[b](args.data(), out[b].data(), n);
      for (size_t i = 0; i < args.size(); ++i) {
        worst = std::max(worst, ulp_error(out[b][i], exact(args[i])));
        if (std::memcmp(&out[b][i], &out[0][i], sizeof(double)) != 0) ++differ;
      }
    }
    std::printf("%-6s %-6s max error %.3f ulp; results differing from the SSE2 build's: %lld of %zu\n", function,
                p.name, worst, static_cast<long long>(differ), args.size());
  }
}

__float128 exact_exp(double x) { return expq(x); }
__float128 exact_log(double x) { return logq(x); }
__float128 exact_tail(double z) { return erfcq(fabsq(z) / sqrtq(2)) / 2; }
__float128 exact_erfc(double x) { return erfcq(x); }

void check_peers() {
  const std::vector<Peer> exps = {{"ours", {paths::exp_portable, paths::exp_avx2, paths::exp_avx512}},
                        {"SLEEF", {sleef_sse2<Sleef_expd2_u10sse2>, sleef_avx2<Sleef_expd4_u10avx2>,
                                   sleef_avx512<Sleef_expd8_u10avx512f>}}};
  const std::vector<Peer> logs = {{"ours", {paths::log_portable, paths::log_avx2, paths::log_avx512}},
                        {"SLEEF", {sleef_sse2<Sleef_logd2_u10sse2>, sleef_avx2<Sleef_logd4_u10avx2>,
                                   sleef_avx512<Sleef_logd8_u10avx512f>}}};
  const std::vector<Peer> tails = {
      {"ours",
       {tail_only<paths::normal_tail_portable>, tail_only<paths::normal_tail_avx2>,
        tail_only<paths::normal_tail_avx512>}},
      {"SLEEF", {tail_only<sleef_tail_sse2>, tail_only<sleef_tail_avx2>, tail_only<sleef_tail_avx512>}}};
  constexpr size_t sweep = 400000;
  check("exp", exps, uniform(-708.0, 709.0, sweep, 4), exact_exp);
  check("log", logs, log_args(sweep), exact_log);
  check("tail", tails, uniform(0.0, 37.5, sweep, 5), exact_tail);
  // SLEEF's erfc on its own argument: the tail's error above comes from
  // rounding z/sqrt2, which costs about z^2 ulp in any tail taken from erfc.
  const std::vector<Peer> erfcs = {{"SLEEF", {sleef_sse2<Sleef_erfcd2_u15sse2>, sleef_avx2<Sleef_erfcd4_u15avx2>,
                                              sleef_avx512<Sleef_erfcd8_u15avx512f>}}};
  check("erfc", erfcs, uniform(0.0, 26.5, sweep, 6), exact_erfc);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  check_peers();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
