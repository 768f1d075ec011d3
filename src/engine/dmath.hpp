// Double-precision exponential, logarithm and normal tail over arrays,
// computed by this library alone so that every build returns the same bits.
#pragma once

#include <cstdint>

namespace mixfit_core {

// The errors quoted are the largest measured against quadruple precision on
// sweeps of millions of arguments (tests/test_dmath.cpp checks them); an ulp
// of a subnormal result is the smallest subnormal.

// out[i] = e^in[i] for i < count, within 0.61 ulp where the result is a
// normal double and 0.76 ulp where it is subnormal: +0 below about -745.13
// (and at -inf), +inf above about 709.78, and for a NaN the same NaN made
// quiet. in and out may be the same array.
void exp_array(const double *in, double *out, int32_t count);

// out[i] = ln in[i] for i < count, within 0.68 ulp: -inf at either zero, the
// NaN with bits 0xFFF8000000000000 below zero (-inf included), +inf at +inf,
// and for a NaN the same NaN made quiet. in and out may be the same array.
void log_array(const double *in, double *out, int32_t count);

// ln x for one argument, the bits log_array gives it: for the few logarithms
// outside the arrays, which the platform's log would give other bits on
// another build.
double log_one(double x);

// For each z[i]: tail[i] = Q(|z[i]|) = P(Z > |z[i]|), the smaller tail of the
// standard normal, within 1.8 ulp where it is a normal double (|z| up to
// about 37.5), then subnormal, within 1.6 ulp, and +0 from about 38.5 on
// (and at either infinity); density[i] = phi(z[i]) = exp(-z^2/2)/sqrt(2 pi),
// within 0.61 ulp where it is a normal double and 0.76 ulp where it is
// subnormal. A NaN gives the same NaN made quiet in both. tail and density
// may be z itself.
void normal_tail_array(const double *z, double *tail, double *density, int32_t count);

// The builds of the array forms, for checking that they agree: the array
// forms run the one vector_path() selects (see simd.hpp); a build wider
// than widest_vector_path() must not be called.
namespace dmath_paths {
void exp_portable(const double *in, double *out, int32_t count);
void log_portable(const double *in, double *out, int32_t count);
void normal_tail_portable(const double *z, double *tail, double *density, int32_t count);
void exp_avx2(const double *in, double *out, int32_t count);
void log_avx2(const double *in, double *out, int32_t count);
void normal_tail_avx2(const double *z, double *tail, double *density, int32_t count);
void exp_avx512(const double *in, double *out, int32_t count);
void log_avx512(const double *in, double *out, int32_t count);
void normal_tail_avx512(const double *z, double *tail, double *density, int32_t count);
}  // namespace dmath_paths

}  // namespace mixfit_core
