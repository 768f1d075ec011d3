// Single-precision exponential and logarithm, correctly rounded on every build.
#pragma once

namespace mixfit_core {

// exp(x) rounded to the nearest float: +0 below about -103.97, NaN for NaN.
float cr_expf(float x);

// ln(x) rounded to the nearest float: -inf at 0, NaN for negatives and NaN.
float cr_logf(float x);

}  // namespace mixfit_core
