// How the coordinates that the solver moves map onto the model's parameters.
//
// The parameter vector of n components holds the sigmas (index k), the
// means (n + k) and the areas (2n + k), then the background terms: b0 at 3n
// and b1 at 3n + 1 when the model has them. The damped system is solved for
// a step s of each coordinate, and coordinate i moves its parameters:
// - relative: p becomes p (1 + s), the classic rule;
// - sigma_units: a mean moves by s times its component's sigma, so that it
//   moves alike wherever it lies on the axis, 0 included;
// - absolute: p moves by s times a fixed unit, so that a background term
//   may start at 0 and end there.
// A parameter may have no coordinate: held where it starts, or, for the
// last free area of a fit by fractions, dependent: one minus the other
// fractions. Components in one sigma group share one coordinate, and with
// it one sigma.
#pragma once

#include <cstdint>

#include "limits.hpp"

namespace mixfit_core {

enum class Step : int32_t { relative, sigma_units, absolute };

struct ParameterMap {
  int32_t npar = 0;         // parameters: three per component, then the background terms
  int32_t nfree = 0;        // coordinates of the system
  int32_t coord[max_par];   // the coordinate that moves parameter f, or -1
  int32_t full[max_par];    // the first parameter coordinate i moves
  Step step[max_par];       // how coordinate i moves its parameters
  double unit[max_par];     // the unit of coordinate i's absolute steps
  int32_t dependent = -1;   // the area that follows the others, or -1
  // The parameters coordinate i moves: members[member_start[i]] up to
  // members[member_start[i + 1]], in ascending order.
  int32_t members[max_par];
  int32_t member_start[max_par + 1];
  // Coordinate i moves parameter i alone, as under the classic rules (a
  // dependent last area has none): the fit's rows need no gathering.
  bool in_place = true;
};

// Fills the members of each coordinate from coord.
inline void list_members(ParameterMap &map) {
  int32_t next = 0;
  for (int32_t i = 0; i < map.nfree; ++i) {
    map.member_start[i] = next;
    for (int32_t f = map.full[i]; f < map.npar; ++f) {
      if (map.coord[f] == i) map.members[next++] = f;
    }
  }
  map.member_start[map.nfree] = next;
}

// What a fit holds or ties beside the measure's own dependent area.
struct Constraints {
  bool held[max_par] = {};           // parameter f stays where it starts
  int32_t sigma_group[max_comp] = {};  // above 0: the components of a group share one sigma
  int32_t background = 0;            // background terms: 0, 1 (constant) or 2 (linear)
};

// The map of n components: every parameter a coordinate of its own in the
// parameters' order, but the held ones, the dependent area (the last free
// one, when the areas are fractions) and the later members of a sigma group;
// the means by sigma_units steps when asked, the background terms by
// absolute steps of background_unit (b0) and b1_unit, everything else
// relative.
inline ParameterMap make_map(int32_t ncomp, bool fractions, bool sigma_steps, const Constraints &c = {},
                             double b0_unit = 1.0, double b1_unit = 1.0) {
  ParameterMap map;
  map.npar = 3 * ncomp + c.background;
  if (fractions) {
    for (int32_t f = 3 * ncomp - 1; f >= 2 * ncomp && map.dependent < 0; --f) {
      if (!c.held[f]) map.dependent = f;
    }
  }
  for (int32_t f = 0; f < map.npar; ++f) {
    map.coord[f] = -1;
    if (f == map.dependent) continue;
    if (c.held[f]) {
      map.in_place = false;
      continue;
    }
    // A later member of a sigma group moves with the group's first.
    if (f < ncomp && c.sigma_group[f] > 0) {
      int32_t first = 0;
      while (c.sigma_group[first] != c.sigma_group[f]) ++first;
      if (first < f) {
        map.coord[f] = map.coord[first];
        map.in_place = false;
        continue;
      }
    }
    const int32_t i = map.nfree++;
    map.coord[f] = i;
    map.full[i] = f;
    map.unit[i] = f == 3 * ncomp ? b0_unit : f == 3 * ncomp + 1 ? b1_unit : 1.0;
    const bool mean = f >= ncomp && f < 2 * ncomp;
    map.step[i] = f >= 3 * ncomp ? Step::absolute : sigma_steps && mean ? Step::sigma_units : Step::relative;
    if (i != f) map.in_place = false;
  }
  list_members(map);
  return map;
}

// The coordinate that moves parameter f, or -1.
inline int32_t coordinate_of(const ParameterMap &map, int32_t f) { return map.coord[f]; }

// The map with parameter f held where it is.
inline ParameterMap holding(const ParameterMap &map, int32_t f) {
  ParameterMap held = map;
  const int32_t gone = map.coord[f];
  if (gone < 0) return held;
  held.nfree = map.nfree - 1;
  for (int32_t i = gone; i < held.nfree; ++i) {
    held.full[i] = map.full[i + 1];
    held.step[i] = map.step[i + 1];
    held.unit[i] = map.unit[i + 1];
  }
  for (int32_t g = 0; g < map.npar; ++g) {
    if (map.coord[g] == gone) {
      held.coord[g] = -1;
    } else if (map.coord[g] > gone) {
      held.coord[g] = map.coord[g] - 1;
    }
  }
  held.in_place = false;
  list_members(held);
  return held;
}

// What one unit of coordinate i's step changes its parameters by, at par.
template <class T>
inline T step_unit(const ParameterMap &map, int32_t ncomp, const T *par, int32_t i) {
  const int32_t f = map.full[i];
  switch (map.step[i]) {
    case Step::sigma_units:
      return par[f - ncomp];
    case Step::absolute:
      return static_cast<T>(map.unit[i]);
    default:
      return par[f];
  }
}

}  // namespace mixfit_core
