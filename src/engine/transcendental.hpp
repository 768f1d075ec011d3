// The exponentials and logarithms of the engine for either scalar type: the
// classic float functions, correctly rounded, or the double ones of the model
// path; both this library's own, so that every build gives the same bits.
#pragma once

#include <cstdint>

#include "dmath.hpp"
#include "fmath.hpp"

namespace mixfit_core {

inline void exp_array(const float *in, float *out, int32_t count) { cr_expf_array(in, out, count); }
inline void log_array(const float *in, float *out, int32_t count) { cr_logf_array(in, out, count); }
inline float log_of(float x) { return cr_logf(x); }
inline double log_of(double x) { return log_one(x); }

}  // namespace mixfit_core
