// Single-precision exponential and logarithm, correctly rounded, computed
// by this library alone so that every build returns the same bits.
#pragma once

#include <cstdint>

namespace mixfit_core {

// exp(x) rounded to the nearest float: +0 below about -103.97, +inf above
// about 88.72, and for a NaN the same NaN made quiet.
float cr_expf(float x);

// ln(x) rounded to the nearest float: -inf at either zero, the NaN with bits
// 0xFFC00000 for a negative x (-inf included), and for a NaN the same NaN
// made quiet.
float cr_logf(float x);

// out[i] = cr_expf(in[i]) for i < count, several arguments at a time; in
// and out may be the same array.
void cr_expf_array(const float *in, float *out, int32_t count);

// out[i] = cr_logf(in[i]) for i < count; in and out may be the same array.
void cr_logf_array(const float *in, float *out, int32_t count);

// The builds of the array forms, for checking that they agree: the array
// forms run the one vector_path() selects (see simd.hpp); a build wider
// than widest_vector_path() must not be called.
namespace fmath_paths {
void expf_portable(const float *in, float *out, int32_t count);
void logf_portable(const float *in, float *out, int32_t count);
void expf_avx2(const float *in, float *out, int32_t count);
void logf_avx2(const float *in, float *out, int32_t count);
void expf_avx512(const float *in, float *out, int32_t count);
void logf_avx512(const float *in, float *out, int32_t count);
}  // namespace fmath_paths

}  // namespace mixfit_core
