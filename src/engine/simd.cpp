// Which build of the vectorised phases this processor runs.
#include "simd.hpp"

#include <atomic>

namespace mixfit_core {
namespace {

VectorPath detect_widest() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // The AVX-512 builds are compiled for all four subsets, so a processor lacking one falls through
  // to the AVX2 test.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw")) {
    return VectorPath::avx512;
  }
  if (__builtin_cpu_supports("avx2")) return VectorPath::avx2;
#endif
  return VectorPath::portable;
}

// Must stay defined above selected, whose initialiser reads it.
const VectorPath widest = detect_widest();
std::atomic<VectorPath> selected{widest};

}  // namespace

VectorPath widest_vector_path() { return widest; }

VectorPath vector_path() { return selected.load(std::memory_order_relaxed); }

void limit_vector_path(VectorPath limit) {
  // The narrower of the two wins: avx512 on an AVX2 processor stores avx2. A later call with a
  // wider limit widens the choice again.
  selected.store(limit < widest ? limit : widest, std::memory_order_relaxed);
}

}  // namespace mixfit_core
