// What the library's libFuzzer targets share: the blocks as they are drawn
// from an input, exact-sized heap copies of them (so that AddressSanitizer
// sees any overrun) and the check of the words a call may not write.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "mixfit.h"

namespace fuzz {

// The iteration limit is cut to this: beyond it a fit only repeats the same
// steps, and a fit that never settles would run for minutes under the
// sanitizers.
constexpr int32_t max_iterations = 1000;

inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Copies up to bytes bytes of the input from offset into out, which stays
// zero where the input is shorter; returns the offset after them.
inline size_t read_bytes(const uint8_t *data, size_t size, size_t offset, void *out, size_t bytes) {
  if (offset < size) std::memcpy(out, data + offset, std::min(bytes, size - offset));
  return offset + bytes;
}

// ctl from the input's first bytes, its iteration limit cut.
inline size_t read_ctl(const uint8_t *data, size_t size, int32_t *ctl) {
  const size_t next = read_bytes(data, size, 0, ctl, MIXFIT_CTL_WORDS * sizeof(int32_t));
  ctl[MIXFIT_CTL_MAXITER] = std::min(ctl[MIXFIT_CTL_MAXITER], max_iterations);
  return next;
}

// dat is 40 + nbins words long when nbins is valid and 40 otherwise: a
// host's block needs no more.
inline int32_t dat_words(int32_t nbins) {
  return MIXFIT_DAT_Y + (nbins >= 1 && nbins <= MIXFIT_MAX_BINS ? nbins : 0);
}

// Words a call may write: the parameter section when ncomp is valid.
inline bool writable(int32_t ncomp, int32_t word) {
  return ncomp >= 1 && ncomp <= MIXFIT_MAX_COMP && word >= MIXFIT_DAT_PAR && word < MIXFIT_DAT_PAR + 3 * ncomp;
}

// Whether a count, word 40 + j of dat as read(word) reads it, is negative or
// not finite.
template <class Read>
bool counts_fault(Read read, int32_t nbins) {
  for (int32_t j = 0; j < nbins; ++j) {
    const double y = read(MIXFIT_DAT_Y + j);
    if (!(std::isfinite(y) && y >= 0.0)) return true;
  }
  return false;
}

template <class D>
struct Blocks {
  std::unique_ptr<int32_t[]> ctl;
  std::unique_ptr<D[]> dat;
};

template <class D>
Blocks<D> copy_blocks(const int32_t *ctl, const D *dat, int32_t words) {
  Blocks<D> b{std::make_unique<int32_t[]>(MIXFIT_CTL_WORDS), std::make_unique<D[]>(words)};
  std::memcpy(b.ctl.get(), ctl, MIXFIT_CTL_WORDS * sizeof(int32_t));
  std::memcpy(b.dat.get(), dat, static_cast<size_t>(words) * sizeof(D));
  return b;
}

// ctl and every dat word outside the parameter section as they were, bit for
// bit.
template <class D>
void require_only_parameters_written(const Blocks<D> &after, const int32_t *ctl, const D *dat, int32_t words) {
  require(std::memcmp(after.ctl.get(), ctl, MIXFIT_CTL_WORDS * sizeof(int32_t)) == 0);
  for (int32_t i = 0; i < words; ++i) {
    if (!writable(ctl[MIXFIT_CTL_NCOMP], i)) require(std::memcmp(&after.dat[i], &dat[i], sizeof(D)) == 0);
  }
}

}  // namespace fuzz
