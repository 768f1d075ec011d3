// The parameters of a fit, one record each, built once per fit, and where
// each lies in the parameter vector: the one place that knows the layout.
//
// The vector of n components holds the sigmas (index k), the means (n + k)
// and the areas (2n + k), then the background terms: b0 at 3n and b1 at
// 3n + 1 when the model has them. Everything else asks index_of, role_of
// and component_of, or walks the records.
#pragma once

#include <cstdint>
#include <limits>

#include "limits.hpp"

namespace mixfit_core {

enum class Block : int32_t { component, background };
enum class Role : int32_t { sigma, mean, area, b0, b1 };

// How a unit of a coordinate's step moves its parameters:
// - relative: p becomes p (1 + s), the classic rule;
// - sigma_units: a mean moves by s times its component's sigma, so that it
//   moves alike wherever it lies on the axis, 0 included;
// - absolute: p moves by s times a fixed unit, so that a background term
//   may start at 0 and end there.
enum class Step : int32_t { relative, sigma_units, absolute };

// The index of the parameter of role of component k (ignored for the
// background's terms), among n components.
constexpr int32_t index_of(Role role, int32_t k, int32_t n) {
  switch (role) {
    case Role::sigma:
      return k;
    case Role::mean:
      return n + k;
    case Role::area:
      return 2 * n + k;
    case Role::b0:
      return 3 * n;
    default:
      return 3 * n + 1;
  }
}

// The parameters of the components: the background's terms follow them.
constexpr int32_t component_parameters(int32_t n) { return 3 * n; }

// The index of background term t (0: b0, 1: b1).
constexpr int32_t background_index(int32_t t, int32_t n) { return component_parameters(n) + t; }

constexpr Role role_of(int32_t f, int32_t n) {
  return f < n       ? Role::sigma
         : f < 2 * n ? Role::mean
         : f < 3 * n ? Role::area
         : f == 3 * n ? Role::b0
                      : Role::b1;
}

// The component of parameter f, or -1 for a background term.
constexpr int32_t component_of(int32_t f, int32_t n) { return f < component_parameters(n) ? f % n : -1; }

// What a fit holds, ties and bounds beside the measure's own dependent area.
struct Constraints {
  bool held[max_par] = {};             // parameter f stays where it starts
  int32_t sigma_group[max_comp] = {};  // above 0: the components of a group share one sigma
  int32_t background = 0;              // background terms: 0, 1 (constant) or 2 (linear)
  // The range parameter f may take, in the caller's units: means in the
  // caller's coordinates, areas as the fit returns them, the background in
  // counts a bin; -infinity and +infinity: no bound.
  double lower[max_par];
  double upper[max_par];

  Constraints() {
    for (double &l : lower) l = -std::numeric_limits<double>::infinity();
    for (double &u : upper) u = std::numeric_limits<double>::infinity();
  }
};

// One parameter of a fit.
struct Parameter {
  Block block;
  Role role;
  int32_t component;  // from 0; -1 for a background term
  char name[8];       // "sigma1", "mean2", "area3" (numbered from 1), "b0", "b1"
  Step step;
  bool held;
  int32_t group;  // a sigma's group (above 0: shared with the group's other sigmas), else 0
  double lower;   // in the caller's units, as in Constraints
  double upper;
};

// The records of parameters 0 to npar - 1 (make_table writes those alone:
// the table is built on every call).
struct ParameterTable {
  int32_t ncomp = 0;
  int32_t npar = 0;
  bool bounded = false;  // some free parameter has a finite bound
  Parameter par[max_par];
};

inline bool has_bound(const Parameter &q) {
  return q.lower > -std::numeric_limits<double>::infinity() || q.upper < std::numeric_limits<double>::infinity();
}

// role's name with component k numbered from 1 (k below 100).
inline void name_parameter(Parameter &q, const char *role, int32_t k) {
  int32_t i = 0;
  while (role[i] != '\0') {
    q.name[i] = role[i];
    ++i;
  }
  const int32_t number = k + 1;
  if (number >= 10) q.name[i++] = static_cast<char>('0' + number / 10);
  if (number >= 1) q.name[i++] = static_cast<char>('0' + number % 10);
  q.name[i] = '\0';
}

// The table of n components under constraints c; the means move by
// sigma_units steps when asked, the background's terms by absolute steps,
// everything else relative.
inline ParameterTable make_table(int32_t n, bool sigma_steps, const Constraints &c) {
  static const char *const role_names[] = {"sigma", "mean", "area", "b0", "b1"};
  ParameterTable t;
  t.ncomp = n;
  t.npar = component_parameters(n) + c.background;
  for (int32_t f = 0; f < t.npar; ++f) {
    Parameter &q = t.par[f];
    q.role = role_of(f, n);
    q.component = component_of(f, n);
    q.block = q.component < 0 ? Block::background : Block::component;
    name_parameter(q, role_names[static_cast<int32_t>(q.role)], q.component);
    q.step = q.block == Block::background               ? Step::absolute
             : sigma_steps && q.role == Role::mean ? Step::sigma_units
                                                        : Step::relative;
    q.held = c.held[f];
    q.group = q.role == Role::sigma ? c.sigma_group[q.component] : 0;
    q.lower = c.lower[f];
    q.upper = c.upper[f];
    if (!q.held && has_bound(q)) t.bounded = true;
  }
  return t;
}

}  // namespace mixfit_core
