// Runs a fit in the default floating-point environment, whatever the caller
// set: round to nearest, no flush to zero, every exception masked. Some hosts
// unmask exceptions, flush subnormals or change the rounding, which would trap
// inside the fit or change its bits. The caller's environment, flags
// included, is back on return.
#pragma once

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace mixfit_core {

class DefaultFloatEnv {
 public:
#if defined(__i386__) || defined(__x86_64__)
  // SSE does the arithmetic, but the x87 unit is set too: float results pass
  // through it on 32-bit x86, and a loaded signalling NaN would trap there.
  // fnstenv saves the caller's x87 state and masks every x87 exception.
  DefaultFloatEnv() : mxcsr_(_mm_getcsr()) {
    __asm__ __volatile__("fnstenv %0\n\tfldcw %1" : "=m"(x87_) : "m"(default_x87_control));
    _mm_setcsr(default_mxcsr);
  }
  ~DefaultFloatEnv() {
    _mm_setcsr(mxcsr_);
    __asm__ __volatile__("fldenv %0" : : "m"(x87_));
  }
#else
  DefaultFloatEnv() {
    std::fegetenv(&env_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~DefaultFloatEnv() { std::fesetenv(&env_); }
#endif
  DefaultFloatEnv(const DefaultFloatEnv &) = delete;
  DefaultFloatEnv &operator=(const DefaultFloatEnv &) = delete;

 private:
#if defined(__i386__) || defined(__x86_64__)
  static constexpr unsigned default_mxcsr = 0x1F80u;                 // all masked, nearest, no FTZ/DAZ
  static constexpr unsigned short default_x87_control = 0x037Fu;     // all masked, nearest, 64-bit
  unsigned mxcsr_;
  unsigned char x87_[28];  // protected-mode x87 environment
#else
  std::fenv_t env_;
#endif
};

}  // namespace mixfit_core
