// Double-precision exponential, logarithm and normal tail over arrays.
#pragma once

#include <cstdint>

namespace mixfit_core {

// out[i] = e^in[i] for i < count; in and out may be the same array.
void exp_array(const double *in, double *out, int32_t count);
// out[i] = ln in[i]; -inf at +-0, NaN below 0, +inf at +inf.
void log_array(const double *in, double *out, int32_t count);
// For each z[i]: tail[i] = Q(|z[i]|) = P(Z > |z[i]|), the smaller tail of
// the standard normal, and density[i] = exp(-z^2/2)/sqrt(2 pi).
void normal_tail_array(const double *z, double *tail, double *density, int32_t count);

}  // namespace mixfit_core
