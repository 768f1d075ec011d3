// What the vectorised loops of the engine share: forced inlining, the
// branch-free choice, and the switch between the builds of a phase for
// different vector widths.
//
// Every vectorised loop gives each element the same IEEE operations in the
// same order as a scalar loop would, and no build fuses a multiply and an
// add, so all builds return the same bits; wider vectors only do more
// elements at a time.
#pragma once

#include <cstdint>
#include <cstring>

// Helpers must be inlined into the loops to vectorise there, and into each
// build of a phase to be compiled for its instruction set.
#define MIXFIT_INLINE inline __attribute__((always_inline))

#if defined(__x86_64__) || defined(__i386__)
#define MIXFIT_AVX2 __attribute__((target("avx2")))
// The AVX-512 subsets every AVX-512 processor has had since the first server
// parts, and 512-bit vectors wherever a loop vectorises.
#if defined(__clang__)
#define MIXFIT_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"), min_vector_width(512)))
#else
#define MIXFIT_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,prefer-vector-width=512")))
#endif
#else
#define MIXFIT_AVX2
#define MIXFIT_AVX512
#endif

namespace mixfit_core {

// The builds every vectorised phase has, narrowest first: portable (SSE2,
// which every x86-64 and every processor the 32-bit library supports has),
// AVX2, and AVX-512.
enum class VectorPath : int32_t { portable = 0, avx2 = 1, avx512 = 2 };

// The widest build this processor can run.
VectorPath widest_vector_path();

// The build the phases run: the widest the processor can, unless limited.
VectorPath vector_path();

// Limits the phases to builds no wider than this one (and than the
// processor allows), so that tests can compare the builds.
void limit_vector_path(VectorPath widest);

// Calls the build of a phase that vector_path() selects.
template <class Portable, class Avx2, class Avx512, class... Args>
MIXFIT_INLINE auto by_vector_path(Portable portable, Avx2 avx2, Avx512 avx512, Args &&...args) {
  switch (vector_path()) {
    case VectorPath::avx512:
      return avx512(static_cast<Args &&>(args)...);
    case VectorPath::avx2:
      return avx2(static_cast<Args &&>(args)...);
    default:
      return portable(static_cast<Args &&>(args)...);
  }
}

// The bits of a float or a double: the unsigned integer of their size, the
// mask of everything but the sign, and the pattern of infinity.
template <class T>
struct FloatBits;
template <>
struct FloatBits<float> {
  using type = uint32_t;
  static constexpr type magnitude = 0x7FFFFFFFu;
  static constexpr type infinity = 0x7F800000u;
};
template <>
struct FloatBits<double> {
  using type = uint64_t;
  static constexpr type magnitude = 0x7FFFFFFFFFFFFFFFu;
  static constexpr type infinity = 0x7FF0000000000000u;
};

// a where take_a holds, else b, chosen bit by bit: a conditional expression
// lets the compiler move the floating-point work of one side into a branch,
// which stops a loop from vectorising.
template <class T>
MIXFIT_INLINE T select(bool take_a, T a, T b) {
  using Bits = typename FloatBits<T>::type;
  Bits ba, bb;
  std::memcpy(&ba, &a, sizeof ba);
  std::memcpy(&bb, &b, sizeof bb);
  const Bits mask = Bits{0} - static_cast<Bits>(take_a);
  const Bits r = (ba & mask) | (bb & ~mask);
  T out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

// Eight floats handled as one value: one AVX register, or two SSE registers
// in the portable build. Moved in and out by reference only, since passing
// such a value would depend on the build's calling convention.
typedef float lanes8 __attribute__((vector_size(32)));
constexpr int32_t lanes8_width = 8;

// Sixteen floats: one AVX-512 register, two AVX or four SSE registers.
typedef float lanes16 __attribute__((vector_size(64)));

// N values of the scalar type T handled as one, for the phases compiled for
// both scalar types: Lanes<float, 8> is lanes8.
template <class T, int32_t N>
struct LanesOf {
  typedef T type __attribute__((vector_size(N * sizeof(T))));
};
template <class T, int32_t N>
using Lanes = typename LanesOf<T, N>::type;

// Lanes of a vector type.
template <class Lanes>
constexpr int32_t width_of = static_cast<int32_t>(sizeof(Lanes) / sizeof(Lanes{}[0]));

template <class Lanes, class T>
MIXFIT_INLINE void load(Lanes &v, const T *p) { std::memcpy(&v, p, sizeof v); }
template <class Lanes, class T>
MIXFIT_INLINE void store(T *p, const Lanes &v) { std::memcpy(p, &v, sizeof v); }

}  // namespace mixfit_core
