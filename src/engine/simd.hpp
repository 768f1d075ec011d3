// What the vectorised loops of the engine share: forced inlining, the
// branch-free choice, and the switch between the portable build of a phase
// and its AVX2 build.
//
// Every vectorised loop gives each element the same IEEE operations in the
// same order as a scalar loop would, and neither build fuses a multiply and
// an add, so both builds return the same bits; AVX2 only does more elements
// at a time.
#pragma once

#include <cstdint>
#include <cstring>

// Helpers must be inlined into the loops to vectorise there, and into the
// AVX2 build of a phase to be compiled for it.
#define MIXFIT_INLINE inline __attribute__((always_inline))

#if defined(__x86_64__) || defined(__i386__)
#define MIXFIT_AVX2 __attribute__((target("avx2")))
#else
#define MIXFIT_AVX2
#endif

namespace mixfit_core {

// Whether the phases run their AVX2 builds: true when the processor has
// AVX2, unless turned off.
bool avx2_in_use();

// Turns the AVX2 builds off or back on (on only where the processor has
// AVX2), so that tests can compare both builds.
void use_avx2(bool on);

// a where take_a holds, else b, chosen bit by bit: a conditional expression
// lets the compiler move the floating-point work of one side into a branch,
// which stops a loop from vectorising.
MIXFIT_INLINE float select(bool take_a, float a, float b) {
  uint32_t ba, bb;
  std::memcpy(&ba, &a, sizeof ba);
  std::memcpy(&bb, &b, sizeof bb);
  const uint32_t mask = 0u - static_cast<uint32_t>(take_a);
  const uint32_t r = (ba & mask) | (bb & ~mask);
  float out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

// Eight floats handled as one value: one AVX register, or two SSE registers
// in the portable build. Moved in and out by reference only, since passing
// such a value would depend on the build's calling convention.
typedef float lanes8 __attribute__((vector_size(32)));
constexpr int32_t lanes8_width = 8;

typedef uint32_t mask8 __attribute__((vector_size(32)));  // all ones or all zeros per lane

MIXFIT_INLINE void load(lanes8 &v, const float *p) { std::memcpy(&v, p, sizeof v); }
MIXFIT_INLINE void store(float *p, const lanes8 &v) { std::memcpy(p, &v, sizeof v); }

// Eight floats from p with the lanes outside keep turned into +0.
MIXFIT_INLINE void load_masked(lanes8 &v, const float *p, const mask8 &keep) {
  mask8 bits;
  std::memcpy(&bits, p, sizeof bits);
  bits &= keep;
  std::memcpy(&v, &bits, sizeof v);
}

}  // namespace mixfit_core
