// Runs a fit in the default floating-point environment, whatever the caller
// set: round to nearest, no flush to zero, every exception masked. Some hosts
// unmask exceptions or flush denormals, which would trap inside the fit or
// change its bits. The caller's environment, flags included, is back on
// return.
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
  DefaultFloatEnv() : mxcsr_(_mm_getcsr()) {
#if defined(__i386__)
    // fnstenv also masks every x87 exception; float results pass through the
    // x87 stack on this target.
    __asm__ __volatile__("fnstenv %0" : "=m"(x87_));
#endif
    _mm_setcsr(default_mxcsr);
  }
  ~DefaultFloatEnv() {
    _mm_setcsr(mxcsr_);
#if defined(__i386__)
    __asm__ __volatile__("fldenv %0" : : "m"(x87_));
#endif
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
  static constexpr unsigned default_mxcsr = 0x1F80u;  // all masked, nearest, no FTZ/DAZ
  unsigned mxcsr_;
#if defined(__i386__)
  unsigned char x87_[28];  // 32-bit protected-mode x87 environment
#endif
#else
  std::fenv_t env_;
#endif
};

}  // namespace mixfit_core
