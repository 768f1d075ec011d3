// Interim scalar forms of the double array functions.
#include "dmath.hpp"

#include <cmath>

namespace mixfit_core {

void exp_array(const double *in, double *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = std::exp(in[i]);
}

void log_array(const double *in, double *out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out[i] = std::log(in[i]);
}

void normal_tail_array(const double *z, double *tail, double *density, int32_t count) {
  const double inv_sqrt_2pi = 0.39894228040143267794;
  for (int32_t i = 0; i < count; ++i) {
    tail[i] = 0.5 * std::erfc(std::fabs(z[i]) * 0.70710678118654752440);
    density[i] = inv_sqrt_2pi * std::exp(-0.5 * z[i] * z[i]);
  }
}

}  // namespace mixfit_core
