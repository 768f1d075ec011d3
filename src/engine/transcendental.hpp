// The exponentials and logarithms of the engine for either scalar type: the
// classic float functions, correctly rounded so that every build gives the
// same bits, or the double ones of the model path.
#pragma once

#include <cmath>
#include <cstdint>

#include "dmath.hpp"
#include "fmath.hpp"

namespace mixfit_core {

inline void exp_array(const float *in, float *out, int32_t count) { cr_expf_array(in, out, count); }
inline void log_array(const float *in, float *out, int32_t count) { cr_logf_array(in, out, count); }
inline float log_of(float x) { return cr_logf(x); }
inline double log_of(double x) { return std::log(x); }

// The normal tails of the integrated model in float, from the double ones.
inline void normal_tail_array(const float *z, float *tail, float *density, int32_t count) {
  constexpr int32_t chunk = 16;
  double zd[chunk], td[chunk], dd[chunk];
  for (int32_t first = 0; first < count; first += chunk) {
    const int32_t n = count - first < chunk ? count - first : chunk;
    for (int32_t i = 0; i < n; ++i) zd[i] = static_cast<double>(z[first + i]);
    normal_tail_array(zd, td, dd, n);
    for (int32_t i = 0; i < n; ++i) {
      tail[first + i] = static_cast<float>(td[i]);
      density[first + i] = static_cast<float>(dd[i]);
    }
  }
}

}  // namespace mixfit_core
