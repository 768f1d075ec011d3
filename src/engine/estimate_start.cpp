// Starting values: each component's sigma and area from the moments of its
// share of the histogram, split at the midpoints of the starting means; or
// a whole start given by the caller.
#include <algorithm>
#include <cmath>
#include <utility>

#include "engine.hpp"

namespace mixfit_core {
namespace {

// Bin abscissae (and edges, which only the integrated model reads) and the
// total count, the regions outside included, each count weighted where the
// counts are. New abscissae make every remembered row stale.
template <class T>
void fill_abscissae(Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  std::fill_n(ws.row_known, ws.ncomp, false);
  const T x0 = static_cast<T>(p.x0);
  const T dx = static_cast<T>(p.dx);
  for (int32_t j = 0; j < p.nbins; ++j) ws.xbin[j] = x0 + static_cast<T>(j) * dx;
  for (int32_t e = 0; e <= p.nbins; ++e) ws.xedge[e] = x0 + (static_cast<T>(e) - T(0.5)) * dx;
  st.ytot = weighted_sum(ws.ybin, weights_of(ws, p), p.regions());
}

// The components in the order their shares take along the axis: as given
// under the classic rules, which sort nothing; by ascending mean on the
// model path, so that means given in any order share the histogram alike.
// An insertion sort, which a mean that is not a number leaves in place.
template <class T>
void share_order(const Workspace<T> &ws, const Problem &p, int32_t *order) {
  const int32_t n = p.ncomp;
  for (int32_t k = 0; k < n; ++k) order[k] = k;
  if (!p.refined_start) return;
  for (int32_t a = 1; a < n; ++a) {
    for (int32_t b = a; b > 0 && ws.par[n + order[b]] < ws.par[n + order[b - 1]]; --b) std::swap(order[b], order[b - 1]);
  }
}

// The component at position i of the order owns the bins that lie above
// the midpoint below its mean and not above the one over it. A boundary is
// the number of bins whose abscissa does not exceed the midpoint, so a
// midpoint below x0, past the last bin, not a number or in a rounding gap
// still gives a boundary in 0..nbins.
template <class T>
void split_shares(Workspace<T> &ws, const Problem &p, const int32_t *order) {
  const int32_t n = p.ncomp;
  for (int32_t k = 0; k + 1 < n; ++k) ws.mid[k] = (ws.par[n + order[k]] + ws.par[n + order[k + 1]]) * T(0.5);
  ws.bound[0] = 0;
  for (int32_t k = 1; k < n; ++k) {
    int32_t below = 0;
    for (int32_t j = 0; j < p.nbins; ++j) {
      if (ws.xbin[j] <= ws.mid[k - 1]) ++below;
    }
    ws.bound[k] = below;
  }
  ws.bound[n] = p.nbins;
}

// The background's count in bin j at par.
template <class T>
T background_at(const Workspace<T> &ws, const Problem &p, int32_t j) {
  const T b1 = p.nbackground > 1 ? ws.par[background_index(1, p.ncomp)] : T(0);
  return ws.par[background_index(0, p.ncomp)] + b1 * (ws.xbin[j] - static_cast<T>(p.x_centre));
}

// The counts of the components' moments: the counts less the background,
// not below 0.
template <class T>
T component_count(const Workspace<T> &ws, const Problem &p, int32_t j) {
  if (p.nbackground == 0) return ws.ybin[j];
  return std::fmax(ws.ybin[j] - background_at(ws, p, j), T(0));
}

template <class T>
void sum_moments(Workspace<T> &ws, const Problem &p, const int32_t *order) {
  for (int32_t i = 0; i < p.ncomp; ++i) {
    const int32_t k = order[i];
    ws.sy[k] = T(0);
    ws.sxy[k] = T(0);
    ws.sxxy[k] = T(0);
    for (int32_t j = ws.bound[i]; j < ws.bound[i + 1]; ++j) {
      const T x = ws.xbin[j];
      const T y = component_count(ws, p, j);
      ws.sy[k] += y;
      ws.sxy[k] += y * x;
      ws.sxxy[k] += y * (x * x);
    }
  }
}

// Each sigma group's members take one sigma: the first member's when it is
// held (the group is then held whole), else the mean of theirs.
template <class T>
void tie_sigma_groups(Workspace<T> &ws, const Problem &p) {
  const int32_t n = p.ncomp;
  const Constraints &c = p.constraints;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t g = c.sigma_group[k];
    bool first = g > 0;
    for (int32_t l = 0; l < k && first; ++l) first = c.sigma_group[l] != g;
    if (!first) continue;
    T sum = 0;
    int32_t members = 0;
    for (int32_t l = k; l < n; ++l) {
      if (c.sigma_group[l] != g) continue;
      sum = sum + ws.par[l];
      ++members;
    }
    const T shared = c.held[k] ? ws.par[k] : sum / static_cast<T>(members);
    for (int32_t l = k; l < n; ++l) {
      if (c.sigma_group[l] == g) ws.par[l] = shared;
    }
  }
}

// Under a measure that fits fractions the areas become fractions: the held
// ones are fractions already, and the free ones share what they leave of 1
// (all of it, classically, as each area over the area total).
template <class T>
void to_fractions(Workspace<T> &ws, const Problem &p, T atot) {
  const int32_t n = p.ncomp;
  T *area = ws.par + index_of(Role::area, 0, n);
  const bool *held = p.constraints.held + index_of(Role::area, 0, n);
  T held_sum = 0, free_sum = 0;
  bool any_held = false;
  for (int32_t k = 0; k < n; ++k) {
    any_held = any_held || held[k];
    if (held[k]) {
      held_sum = held_sum + area[k];
    } else {
      free_sum = free_sum + area[k];
    }
  }
  for (int32_t k = 0; k < n; ++k) {
    if (!any_held) {
      area[k] = area[k] / atot;
    } else if (!held[k]) {
      area[k] = (area[k] / free_sum) * (T(1) - held_sum);
    }
  }
}

// The area total of the start (before any normalisation), the areas as
// fractions where the measure fits fractions, the sigma groups tied, and
// trial a copy of par.
template <class T>
void complete_start(Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  const int32_t n = p.ncomp;
  T atot = 0;
  for (int32_t k = 0; k < n; ++k) atot = atot + ws.par[index_of(Role::area, k, n)];
  st.atot = atot;
  if (rules_of(p.measure).fractions) to_fractions(ws, p, atot);
  tie_sigma_groups(ws, p);
  for (int32_t i = 0; i < p.npar(); ++i) ws.trial[i] = ws.par[i];
}

// The background's start from the edges of the histogram, for the terms
// not held: b0 the mean of the outermost bins' counts, b1 the slope between
// the two ends, taken over the whole width so that the line stays at or
// above 0 in every bin.
template <class T>
void background_start(Workspace<T> &ws, const Problem &p) {
  const int32_t first = background_index(0, p.ncomp);
  const int32_t edge = p.nbins >= 30 ? 3 : p.nbins >= 10 ? 2 : 1;
  T left = 0, right = 0;
  for (int32_t j = 0; j < edge; ++j) {
    left = left + ws.ybin[j];
    right = right + ws.ybin[p.nbins - 1 - j];
  }
  left = left / static_cast<T>(edge);
  right = right / static_cast<T>(edge);
  // The distance between the centres of the outermost bins.
  const T span = static_cast<T>(p.dx) * static_cast<T>(p.nbins - 1);
  if (!p.constraints.held[first]) ws.par[first] = p.nbackground > 1 ? (left + right) / T(2) : std::fmin(left, right);
  if (p.nbackground > 1 && !p.constraints.held[first + 1]) ws.par[first + 1] = span > T(0) ? (right - left) / span : T(0);
}

// Known counts outside go to the areas of the components at either end of
// the order: a component cut by an edge starts with the counts beyond it.
template <class T>
void add_outside_counts(Workspace<T> &ws, const Problem &p, const int32_t *order) {
  const int32_t n = p.ncomp, low = index_of(Role::area, order[0], n), high = index_of(Role::area, order[n - 1], n);
  if (!p.constraints.held[low]) ws.par[low] = ws.par[low] + ws.ybin[p.nbins + 1];
  if (!p.constraints.held[high]) ws.par[high] = ws.par[high] + ws.ybin[p.nbins];
}

}  // namespace

// The area of one count as the fit holds it: at the bin centres a density
// on the counts' scale, dx per count; integrated over the bins a count.
template <class T>
T area_per_count(const Problem &p) {
  return p.bins == Bins::centre ? static_cast<T>(p.dx) : T(1);
}

// Rounds of EM with which the model path refines its moment start: a split
// at the midpoints gives each component the others' tails, and components
// of unlike widths close together start far from where they end.
constexpr int32_t start_em_rounds = 2;

// Whether every starting sigma and area is finite and positive, and every
// mean finite: a start EM can refine.
template <class T>
bool start_is_sound(const Workspace<T> &ws, const Problem &p) {
  const int32_t n = p.ncomp;
  for (int32_t k = 0; k < n; ++k) {
    const T sigma = ws.par[index_of(Role::sigma, k, n)], mean = ws.par[index_of(Role::mean, k, n)];
    const T area = ws.par[index_of(Role::area, k, n)];
    if (!(sigma > T(0) && area > T(0)) || !std::isfinite(sigma) || !std::isfinite(mean) || !std::isfinite(area)) {
      return false;
    }
  }
  return true;
}

// Component k's share of the counts, mean and variance from the last
// evaluation: each bin's count shared among the components in proportion
// to their values there. The regions outside, when known, add their shares
// to the count; the moments are the bins' alone.
template <class T>
void share_of_counts(Workspace<T> &ws, const Problem &p, int32_t k, T &count, T &mean, T &variance) {
  const T *c = ws.cval + k * ws.cval_stride;
  T *r = ws.bin_scratch;
  for (int32_t j = 0; j < p.regions(); ++j) r[j] = ws.mval[j] > T(0) ? ws.ybin[j] * (c[j] / ws.mval[j]) : T(0);
  T inside = 0, sx = 0;
  for (int32_t j = 0; j < p.nbins; ++j) {
    inside = inside + r[j];
    sx = sx + r[j] * ws.xbin[j];
  }
  mean = sx / inside;
  T sd = 0;
  for (int32_t j = 0; j < p.nbins; ++j) sd = sd + r[j] * ((ws.xbin[j] - mean) * (ws.xbin[j] - mean));
  variance = sd / inside;
  count = inside;
  for (int32_t j = p.nbins; j < p.regions(); ++j) count = count + r[j];
}

// One round of EM on the binned counts (the background keeps its start, and
// a held parameter its value). Integrated over the bins, a count's spread
// over its bin's width (dx^2/12) is taken off the variance; no sigma falls
// below a quarter bin, nor does a component left without counts move.
template <class T>
void em_round(Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  const int32_t n = p.ncomp;
  const bool *held = p.constraints.held;
  const T dx = static_cast<T>(p.dx);
  const T spread = p.bins == Bins::integrated ? dx * dx / T(12) : T(0);
  evaluate_model(ws, p, st.ytot, st.atot);
  for (int32_t k = 0; k < n; ++k) {
    T count, mean, variance;
    share_of_counts(ws, p, k, count, mean, variance);
    if (!(count > T(0))) continue;
    const int32_t s = index_of(Role::sigma, k, n), m = index_of(Role::mean, k, n), a = index_of(Role::area, k, n);
    if (!held[s]) ws.par[s] = std::sqrt(std::fmax(variance - spread, (dx / T(4)) * (dx / T(4))));
    if (!held[m]) ws.par[m] = mean;
    if (!held[a]) ws.par[a] = area_per_count<T>(p) * count;
  }
  complete_start(ws, p, st);
}

template <class T>
void estimate_start(Workspace<T> &ws, const Problem &p, FitState<T> &st) {
  const int32_t n = p.ncomp;
  const bool *held = p.constraints.held;
  fill_abscissae(ws, p, st);
  if (p.nbackground > 0) background_start(ws, p);
  int32_t order[max_comp];
  share_order(ws, p, order);
  split_shares(ws, p, order);
  sum_moments(ws, p, order);

  // Count-weighted population variance, unclamped: an empty share gives 0/0.
  const T per_count = area_per_count<T>(p);
  for (int32_t k = 0; k < n; ++k) {
    const T sy = ws.sy[k];
    const T sxy = ws.sxy[k];
    const int32_t sigma = index_of(Role::sigma, k, n), area = index_of(Role::area, k, n);
    if (!held[area]) ws.par[area] = per_count * sy;
    if (!held[sigma]) ws.par[sigma] = std::sqrt((ws.sxxy[k] - (sxy * sxy) / sy) / sy);
  }
  if (p.outside) add_outside_counts(ws, p, order);
  complete_start(ws, p, st);
  if (!p.refined_start || !start_is_sound(ws, p)) return;
  for (int32_t round = 0; round < start_em_rounds; ++round) em_round(ws, p, st);
}

template <class T>
void given_start(Workspace<T> &ws, const Problem &p, FitState<T> &st, bool background_from_edges) {
  fill_abscissae(ws, p, st);
  if (background_from_edges && p.nbackground > 0) background_start(ws, p);
  complete_start(ws, p, st);
}

template void estimate_start(Workspace<float> &, const Problem &, FitState<float> &);
template void estimate_start(Workspace<double> &, const Problem &, FitState<double> &);
template void given_start(Workspace<float> &, const Problem &, FitState<float> &, bool);
template void given_start(Workspace<double> &, const Problem &, FitState<double> &, bool);

}  // namespace mixfit_core
