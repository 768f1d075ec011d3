// Parameters on their bounds. Steps are cut back to a bound (see
// bounds.hpp); an iteration whose gradient points beyond it holds the bound
// instead, so that its Newton step is the step along the bound rather than
// one the cut would spoil: the outward direction's coordinate is taken out
// of the system. A parameter's own bound takes its coordinate out; a linear
// background that is 0 at one end moves b0 and b1 together so that it
// stays 0 there.
#include <cmath>
#include <initializer_list>
#include <limits>

#include "bounds.hpp"
#include "engine.hpp"

namespace mixfit_core {
namespace {

template <class T>
MIXFIT_INLINE T &entry(Workspace<T> &ws, int32_t r, int32_t c) {
  return r >= c ? ws.curv[r * ws.curv_stride + c] : ws.curv[c * ws.curv_stride + r];
}

// Coordinate c leaves the system: its row and column 0, its diagonal 1 and
// its right-hand side 0, so that its step is 0 whatever the damping.
template <class T>
void take_out(Workspace<T> &ws, int32_t nsys, int32_t c) {
  for (int32_t i = 0; i < nsys; ++i) entry(ws, c, i) = T(0);
  entry(ws, c, c) = T(1);
  ws.grad[c] = T(0);
}

// Coordinate c moves ratio times coordinate partner: in the coordinates
// u = s_c - ratio s_partner (held at 0) and s_partner, the partner's row and
// column gather c's, and u leaves the system.
template <class T>
void tie(Workspace<T> &ws, int32_t nsys, int32_t c, int32_t partner, T ratio) {
  const T cc = entry(ws, c, c), cp = entry(ws, c, partner);
  for (int32_t i = 0; i < nsys; ++i) {
    if (i != c && i != partner) entry(ws, partner, i) = entry(ws, partner, i) + ratio * entry(ws, c, i);
  }
  entry(ws, partner, partner) = entry(ws, partner, partner) + (T(2) * ratio) * cp + (ratio * ratio) * cc;
  ws.grad[partner] = ws.grad[partner] + ratio * ws.grad[c];
  take_out(ws, nsys, c);
}

template <class T>
void hold(Workspace<T> &ws, int32_t coord, int32_t partner, T ratio) {
  ws.on_bound[ws.nbound++] = {coord, partner, ratio};
}

template <class T>
void hold_background_at_bound(Workspace<T> &ws, const Problem &p) {
  if (p.nbackground == 0) return;
  const int32_t first = background_index(0, p.ncomp), nsys = p.nsys();
  const int32_t c0 = p.map.coord[first], c1 = p.nbackground > 1 ? p.map.coord[first + 1] : -1;
  const T b0 = ws.par[first], b1 = p.nbackground > 1 ? ws.par[first + 1] : T(0);
  const T h = half_span<T>(p);
  // The descent direction (grad is the negative gradient) in each term's
  // own units, 0 for a held term.
  const T d0 = c0 >= 0 ? ws.grad[c0] * static_cast<T>(p.map.unit[c0]) : T(0);
  const T d1 = c1 >= 0 ? ws.grad[c1] * static_cast<T>(p.map.unit[c1]) : T(0);
  if (p.nbackground == 1 || !(h > T(0))) {
    if (c0 >= 0 && b0 <= T(0) && d0 < T(0)) {
      take_out(ws, nsys, c0);
      hold(ws, c0, -1, T(0));
    }
    return;
  }
  // Each end counts as on the bound within the rounding of the cut.
  const T slack = T(8) * std::numeric_limits<T>::epsilon() * (std::fabs(b0) + std::fabs(b1) * h);
  const bool left = b0 - b1 * h <= slack && d0 - h * d1 < T(0);
  const bool right = b0 + b1 * h <= slack && d0 + h * d1 < T(0);
  if (!left && !right) return;
  if (c0 >= 0 && c1 >= 0 && left != right) {
    // s_b0 = -+h s_b1 in the terms' units keeps the end at 0.
    const T ratio = (left ? h : -h) * static_cast<T>(p.map.unit[c1] / p.map.unit[c0]);
    tie(ws, nsys, c0, c1, ratio);
    hold(ws, c0, c1, ratio);
    return;
  }
  // Both ends on the bound, or one term held: the free terms stay.
  for (const int32_t c : {c0, c1}) {
    if (c < 0) continue;
    take_out(ws, nsys, c);
    hold(ws, c, -1, T(0));
  }
}

// A coordinate whose parameter is on its own bound, with the descent
// direction (grad is the negative gradient) in the parameter's own units
// pointing beyond it. The members of a sigma group share one value and one
// range, so the first member speaks for all.
template <class T>
void hold_parameters_at_bounds(Workspace<T> &ws, const Problem &p) {
  const int32_t nsys = p.nsys();
  for (int32_t i = 0; i < nsys; ++i) {
    const int32_t side = bound_side(ws, p, p.map.full[i]);
    if (side == 0) continue;
    const T descent = ws.grad[i] * step_unit(p.map, p.ncomp, ws.par, i);
    if (side < 0 ? descent < T(0) : descent > T(0)) {
      take_out(ws, nsys, i);
      hold(ws, i, -1, T(0));
    }
  }
}

}  // namespace

template <class T>
void hold_at_bounds(Workspace<T> &ws, const Problem &p) {
  ws.nbound = 0;
  hold_background_at_bound(ws, p);
  if (p.bounded()) hold_parameters_at_bounds(ws, p);
}

template void hold_at_bounds(Workspace<float> &, const Problem &);
template void hold_at_bounds(Workspace<double> &, const Problem &);

}  // namespace mixfit_core
