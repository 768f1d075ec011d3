// The bounds of a fit: each parameter's own range (parameter_table.hpp),
// and the background's bound, no bin's background below 0. A count's
// expected value cannot be negative, and the measures would reward a
// background below 0 in empty bins. Being linear, the background is at or
// above 0 in every bin when it is at the centres of the outermost bins,
// which lie half_span either side of the histogram's centre.
//
// Both are kept the same way: a step that would cross a bound is cut back
// to it where the trial is formed, and an iteration whose gradient points
// beyond a bound the parameters are on holds them there (bounds.cpp).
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
  const bool *held = p.constraints.held + background_index(0, p.ncomp);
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

// v moved into [lo, hi]; a NaN stays NaN, and its trial fails its measure.
template <class T>
MIXFIT_INLINE T within(T v, T lo, T hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// Where parameter f of par lies against its own bounds: -1 on (or below)
// the lower, +1 on the upper, 0 inside; 0 for a held parameter, which a
// bound never moves.
template <class T>
MIXFIT_INLINE int32_t bound_side(const Workspace<T> &ws, const Problem &p, int32_t f) {
  if (!p.bounded() || p.table.par[f].held) return 0;
  if (ws.par[f] <= ws.lower[f]) return -1;
  if (ws.par[f] >= ws.upper[f]) return 1;
  return 0;
}

}  // namespace mixfit_core
