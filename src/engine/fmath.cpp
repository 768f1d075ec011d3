// The fit's only transcendental functions. Both work through the C library's
// double-precision functions, whose result rounded to float is the correctly
// rounded value for every float argument, except for the logarithm at a few
// arguments whose exact result lies within about 1e-16 relative of a float
// rounding boundary: those are answered from a table.
#include "fmath.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace mixfit_core {
namespace {

struct HardCase {
  uint32_t arg;     // bit pattern of the argument
  uint32_t result;  // bit pattern of the correctly rounded logarithm
};

// ln of these arguments rounded through double lands on the wrong float.
constexpr HardCase hard_logs[] = {
    {0x3C413D3Au, 0xC08E158Fu},  // 0x1.827a74p-7
    {0x41178FEBu, 0x400FE5E7u},  // 0x1.2f1fd6p+3
    {0x4C5D65A5u, 0x418F034Bu},  // 0x1.bacb4ap+25
    {0x65D890D3u, 0x4254D1F9u},  // 0x1.b121a6p+76
    {0x6F31A8ECu, 0x42845A89u},  // 0x1.6351d8p+95
};

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float float_of(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

}  // namespace

float cr_expf(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }

float cr_logf(float x) {
  const uint32_t b = bits_of(x);
  for (const HardCase &h : hard_logs) {
    if (h.arg == b) return float_of(h.result);
  }
  return static_cast<float>(std::log(static_cast<double>(x)));
}

}  // namespace mixfit_core
