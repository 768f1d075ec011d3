// How the coordinates that the solver moves map onto the model's parameters.
//
// The parameter vector of n components holds the sigmas (index k), the
// means (n + k) and the areas (2n + k). The damped system is solved for a
// step s of each coordinate, and coordinate i moves parameter full[i]:
// - relative: p becomes p (1 + s), the classic rule for every parameter;
// - sigma_units: a mean moves by s times its component's sigma, so that it
//   moves alike wherever it lies on the axis, 0 included.
// The last area of a fit by fractions is one minus the other areas: it has
// no coordinate of its own and follows the others.
#pragma once

#include <cstdint>

#include "limits.hpp"

namespace mixfit_core {

enum class Step : int32_t { relative, sigma_units };

struct ParameterMap {
  int32_t nfree = 0;       // coordinates of the system
  int32_t full[max_par];   // the parameter coordinate i moves
  Step step[max_par];      // how coordinate i moves it
  int32_t dependent = -1;  // the area that follows the others, or -1
};

// The map of n components: every parameter a coordinate of its own, in the
// parameters' order, but the last area when the areas are fractions; the
// means by sigma_units steps when asked, everything else by relative ones.
inline ParameterMap make_map(int32_t ncomp, bool fractions, bool sigma_steps) {
  ParameterMap map;
  const int32_t npar = 3 * ncomp;
  for (int32_t f = 0; f < npar; ++f) {
    if (fractions && f == npar - 1) {
      map.dependent = f;
      continue;
    }
    const bool mean = f >= ncomp && f < 2 * ncomp;
    map.full[map.nfree] = f;
    map.step[map.nfree] = sigma_steps && mean ? Step::sigma_units : Step::relative;
    ++map.nfree;
  }
  return map;
}

// The coordinate that moves parameter f, or -1.
inline int32_t coordinate_of(const ParameterMap &map, int32_t f) {
  for (int32_t i = 0; i < map.nfree; ++i) {
    if (map.full[i] == f) return i;
  }
  return -1;
}

// The map with parameter f held where it is.
inline ParameterMap holding(const ParameterMap &map, int32_t f) {
  ParameterMap held = map;
  held.nfree = 0;
  for (int32_t i = 0; i < map.nfree; ++i) {
    if (map.full[i] == f) continue;
    held.full[held.nfree] = map.full[i];
    held.step[held.nfree] = map.step[i];
    ++held.nfree;
  }
  return held;
}

// What one unit of coordinate i's step changes its parameter by, at par.
template <class T>
inline T step_unit(const ParameterMap &map, int32_t ncomp, const T *par, int32_t i) {
  const int32_t f = map.full[i];
  return map.step[i] == Step::sigma_units ? par[f - ncomp] : par[f];
}

}  // namespace mixfit_core
