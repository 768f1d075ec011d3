// How the coordinates that the solver moves map onto the model's parameters.
//
// The damped system is solved for a step s of each coordinate, and
// coordinate i moves its parameters by their step kind (parameter_table.hpp).
// A parameter may have no coordinate: held where it starts, or, for the
// last free area of a fit by fractions, dependent: one minus the other
// fractions. Components in one sigma group share one coordinate, and with
// it one sigma.
#pragma once

#include <cstdint>

#include "limits.hpp"
#include "parameter_table.hpp"

namespace mixfit_core {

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

// The map of a table: every parameter a coordinate of its own in the
// parameters' order, but the held ones, the dependent area (the last free
// one, when the areas are fractions) and the later members of a sigma
// group; each coordinate moves by its first parameter's step kind, the
// background's terms by absolute steps of b0_unit and b1_unit.
inline ParameterMap make_map(const ParameterTable &t, bool fractions, double b0_unit = 1.0, double b1_unit = 1.0) {
  ParameterMap map;
  map.npar = t.npar;
  if (fractions) {
    for (int32_t f = index_of(Role::area, t.ncomp - 1, t.ncomp); f >= 0 && map.dependent < 0; --f) {
      if (t.par[f].role == Role::area && !t.par[f].held) map.dependent = f;
    }
  }
  for (int32_t f = 0; f < map.npar; ++f) {
    const Parameter &q = t.par[f];
    map.coord[f] = -1;
    if (f == map.dependent) continue;
    if (q.held) {
      map.in_place = false;
      continue;
    }
    // A later member of a sigma group moves with the group's first.
    if (q.group > 0) {
      int32_t first = 0;
      while (t.par[first].group != q.group) ++first;
      if (first < f) {
        map.coord[f] = map.coord[first];
        map.in_place = false;
        continue;
      }
    }
    const int32_t i = map.nfree++;
    map.coord[f] = i;
    map.full[i] = f;
    map.unit[i] = q.role == Role::b0 ? b0_unit : q.role == Role::b1 ? b1_unit : 1.0;
    map.step[i] = q.step;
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
      return par[index_of(Role::sigma, component_of(f, ncomp), ncomp)];
    case Step::absolute:
      return static_cast<T>(map.unit[i]);
    default:
      return par[f];
  }
}

// The sum of the areas of par but the dependent one, in the areas' order,
// into sum: the dependent fraction is one less it. V: a scalar, or a
// vector with one try in each lane (returned through sum, as a vector
// return would change the ABI between the vector builds).
template <class V>
inline void sum_areas_but_dependent(const ParameterMap &map, int32_t ncomp, const V *par, V &sum) {
  sum = V{};
  for (int32_t k = 0; k < ncomp; ++k) {
    const int32_t f = index_of(Role::area, k, ncomp);
    if (f != map.dependent) sum = sum + par[f];
  }
}

}  // namespace mixfit_core
