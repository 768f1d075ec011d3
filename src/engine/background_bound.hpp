// The background's bound: no bin's background below 0. A count's expected
// value cannot be negative, and the measures would reward a background
// below 0 in empty bins. Being linear, the background is at or above 0 in
// every bin when it is at the centres of the outermost bins, which lie
// half_span either side of the histogram's centre.
#pragma once

#include <cmath>

#include "workspace.hpp"

namespace mixfit_core {

template <class T>
MIXFIT_INLINE T half_span(const Problem &p) {
  return static_cast<T>(0.5 * p.dx * static_cast<double>(p.nbins - 1));
}

// Moves the free terms of a background below 0 at an outermost bin back to
// the bound; held terms stay, and a background at or above 0 keeps its bits.
template <class T>
MIXFIT_INLINE void keep_background_nonnegative(const Problem &p, T &b0, T &b1) {
  const bool *held = p.constraints.held + 3 * p.ncomp;
  const T h = half_span<T>(p);
  if (p.nbackground == 1 || !(h > T(0))) {
    if (!held[0] && b0 < T(0)) b0 = T(0);
    return;
  }
  const T left = b0 - b1 * h, right = b0 + b1 * h;
  if (!(left < T(0) || right < T(0)) || (held[0] && held[1])) return;
  if (held[1]) {
    b0 = std::fabs(b1) * h;
  } else if (held[0]) {
    if (b0 >= T(0)) b1 = left < T(0) ? b0 / h : -b0 / h;
  } else {
    const T lo = left < T(0) ? T(0) : left, hi = right < T(0) ? T(0) : right;
    b0 = (lo + hi) / T(2);
    b1 = (hi - lo) / (T(2) * h);
  }
}

}  // namespace mixfit_core
