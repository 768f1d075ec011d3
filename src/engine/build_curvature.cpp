// Negative gradient and curvature of the fit measure with respect to the
// coordinates of the parameter map: Gauss-Newton for chi-square and least
// squares, the full second derivative of the model for the likelihoods.
//
// The float build (the classic rules) sums every entry over the bins in
// ascending order, each bin adding its terms with exactly the operations of
// the formulas. Within a bin the components are handled together, in a
// fixed number of lanes (8, or 16 for more than 8 components) padded with
// harmless values, so that no loop depends on the number of components.
// The derivatives of all bins are formed first; the outer products then run
// entry block by entry block through all bins, several rows by one vector
// of columns held in registers. Padding lanes, padding columns and the
// entries above the diagonal that the blocks also compute are never copied
// out.
//
// The double build (the model path) keeps each parameter's derivatives of
// a chunk of bins as one row, formed along the bins from the rows the
// evaluation left (no transposition), and sums over a chunk's bins in eight
// lanes, bins j with j mod 8 = l in lane l, whose totals are added in a
// fixed order; the chunks' totals are added in ascending order of the
// chunks. The same bits on every build, scratch that does not grow with the
// bins, and vectors of bins where the float build needs vectors of
// components.
//
// The map moves each parameter by a coordinate of its own index (only a
// dependent last area has none), sigmas and areas by relative steps, and
// each mean by steps of a unit U: the mean itself (relative steps) or its
// component's sigma. With c the component value in a bin, u = x - mu and
// s2 = sigma^2, the derivatives at the bin centres are
//   d sigma = c (u^2 - s2) / s2        d mu = c u U / s2        d area = c
// and the second derivatives, which the likelihoods subtract weighted by V,
//   (sigma, sigma)  c (q^2 - 5 q + 2),  q = u^2 / s2
//   (mu, sigma)     c U u (u^2 - 3 s2) / s2^2
//   (area, sigma)   d sigma
//   (mu, mu)        c U^2 (u^2 - s2) / s2^2
//   (area, mu)      d mu
// (a relative step of an area is linear in it, so (area, area) is 0). With
// bins integrated between standardised edges z, write D[g] for g(z) at the
// upper edge less g(z) at the lower, phi for the normal density and
// r = U / sigma; then
//   d sigma = -A D[z phi]        d mu = -r A D[phi]
//   (sigma, sigma) -A D[(z^3 - 2 z) phi]     (mu, sigma) -r A D[(z^2 - 1) phi]
//   (mu, mu) -r^2 A D[z phi]                 and the area entries as above.
// A fraction that the last one follows moves that one too: its derivative
// is c - A c_last / A_last. The second derivatives leave that dependence
// out: the terms it would add to (area k, sigma or mean of the last
// component) are A_k / A_last times the last component's gradient entry,
// which vanishes at the optimum, where the curvature gives the errors. A
// last sigma shared with other components is the exception: there only the
// group's gradient vanishes, and its terms are added (gather_sums).
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "engine.hpp"
#include "model_rows.hpp"
#include "simd.hpp"
#include "workspace_layout.hpp"

namespace mixfit_core {
namespace {

constexpr int32_t padded = 32;           // max_par rounded up to whole blocks and row groups
constexpr int32_t max_lanes = 16;        // component lanes: max_comp rounded up to whole vectors
static_assert(padded >= max_par, "the padded rows hold every parameter");
// A bin's derivative row: room for the area block of the widest lanes, and
// for the zeros that follow the area block of the narrower lanes up to the
// padded width (2n + padded, n at most the lanes).
constexpr int32_t row_room = 2 * lanes8_width + padded;
constexpr int32_t second_kinds = 5;  // second-derivative entries per component
// Those entries, as (row, column) of a component's sigma (0), mean (1) and
// area (2): (sigma, sigma), (mean, sigma), (area, sigma), (mean, mean),
// (area, mean).
constexpr int32_t second_entries[second_kinds][2] = {{0, 0}, {1, 0}, {2, 0}, {1, 1}, {2, 1}};
// The double build's sums run in eight lanes, over the bins padded to whole
// groups of eight.
constexpr int32_t sum_lanes = 8;
constexpr int32_t row_bins = (max_bins + sum_lanes - 1) / sum_lanes * sum_lanes;
using SumLanes = Lanes<double, sum_lanes>;
static_assert(row_bins + 1 <= row_stride_of(max_bins), "the edge rows hold every edge of the padded bins");
static_assert(max_regions <= row_bins, "the rows hold the regions outside the bins");

// The measure's residual factor V and curvature weight B of N bins from
// bin `from` on; under a dependent last area also the ratio of the last
// component's value to its area, which that area's derivative follows.
// Formed for all of them before the derivatives, so that the divisions run
// as vectors instead of dependent scalar divisions per bin; 0 in the bins
// beyond the regions.
template <class T, int32_t N = row_bins>
struct Weights {
  T v[N];
  T b[N];
  T last_ratio[N];
};

template <class T, int32_t N>
MIXFIT_INLINE void bin_weights(const Workspace<T> &ws, const Problem &p, T ytot, T mass, int32_t from,
                               Weights<T, N> &wt) {
  const int32_t count = p.regions() - from < N ? p.regions() - from : N;
  const T *w = weights_of(ws, p);
  bin_weights(p.measure, ws.ybin + from, ws.mval + from, w == nullptr ? nullptr : w + from, count, ytot, mass,
              wt.v, wt.b);
  for (int32_t j = count; j < N; ++j) wt.v[j] = wt.b[j] = wt.last_ratio[j] = T(0);
  if (p.map.dependent < 0) return;
  const int32_t last = component_of(p.map.dependent, p.ncomp);
  const T fraction = ws.par[p.map.dependent];
  const T *c = ws.cval + last * ws.cval_stride + from;
  for (int32_t j = 0; j < count; ++j) wt.last_ratio[j] = c[j] / fraction;
}

// The unit of component k's mean steps. A held mean's is never used (its
// rows are left out): 1.
template <class T>
MIXFIT_INLINE T mean_unit(const Workspace<T> &ws, const Problem &p, int32_t k) {
  const int32_t mean = p.map.coord[index_of(Role::mean, k, p.ncomp)];
  return mean >= 0 ? step_unit(p.map, p.ncomp, ws.par, mean) : T(1);
}

// A background term's derivative in bin j: a step of b0 adds its unit to
// every bin, one of b1 its unit times the bin's distance from the
// histogram's centre.
template <class T>
MIXFIT_INLINE T background_derivative(const Workspace<T> &ws, const Problem &p, int32_t t, int32_t j) {
  const int32_t c = p.map.coord[background_index(t, p.ncomp)];
  const T unit = c >= 0 ? static_cast<T>(p.map.unit[c]) : T(1);
  return t == 0 ? unit : unit * (ws.xbin[j] - static_cast<T>(p.x_centre));
}

// The parameters of every component lane, and the unit of its mean's
// steps; lanes beyond ncomp hold sigma 1, mean 0, area 1 and unit 1, which
// keep their arithmetic finite.
template <class T, int32_t W>
struct ComponentLanes {
  T sigma[W], mu[W], area[W], unit[W];
};

template <class T, int32_t W>
MIXFIT_INLINE void load_lanes(const Workspace<T> &ws, const Problem &p, ComponentLanes<T, W> &cl) {
  const int32_t n = p.ncomp;
  for (int32_t k = 0; k < W; ++k) {
    const bool used = k < n;
    cl.sigma[k] = used ? ws.par[k] : T(1);
    cl.mu[k] = used ? ws.par[index_of(Role::mean, k, n)] : T(0);
    cl.area[k] = used ? ws.par[index_of(Role::area, k, n)] : T(1);
    cl.unit[k] = used ? mean_unit(ws, p, k) : T(1);
  }
}

// The component values, bin by bin, one lane per component (the workspace
// holds them component by component); the lanes from ncomp on that a build
// uses hold zeros.
template <class T>
struct BinValues {
  T c[max_bins][max_lanes];
};

// The sums of one build, kept apart from the workspace while they grow.
template <class T>
struct Sums {
  T curv[padded * padded];  // lower triangle, padded to whole blocks and row groups
  T grad[row_room];
  // The float build's entries that also take second-derivative terms, per
  // component lane: (k,k), (n+k,k), (2n+k,k), (n+k,n+k), (2n+k,n+k). Their
  // sums interleave these terms with the outer products bin by bin.
  T second[second_kinds][max_lanes];
};

// The derivatives of every bin, dmod and B * dmod. Entries from npar on are
// padding: never copied out, only kept finite.
template <class T>
struct BinRows {
  T dmod[max_bins][row_room];
  T bdmod[max_bins][row_room];
};

// A parameter row from its three blocks of lanes: sigmas from 0, means from
// n, areas from 2n, each block overwriting the previous one's padding
// lanes; zeros after the areas up to the padded width.
template <class T, class Acc>
MIXFIT_INLINE void store_blocks(T *row, int32_t n, const Acc (&block)[3]) {
  constexpr int32_t w = width_of<Acc>;
  T *areas = row + index_of(Role::area, 0, n);
  store(row + index_of(Role::sigma, 0, n), block[0]);
  store(row + index_of(Role::mean, 0, n), block[1]);
  store(areas, block[2]);
  // The widest lanes reach past the padded width already.
  if constexpr (w < max_lanes) {
    const Acc zero = {};
    for (int32_t i = w; i < padded; i += w) store(areas + i, zero);
  }
}

// Two passes run over the bins: the derivatives, and under the likelihoods
// the second-derivative amounts, from the rows of derivatives. With
// AVX-512 and at most eight components each takes two bins side by side in
// one vector, which halves the instructions: the derivatives'
// divisions, and the amounts' work on the subnormal numbers of the
// components' tails, which costs the processor extra time per instruction.
// Each bin is still added to the sums on its own, in ascending order.

// The lanes of a vector's bins, W lanes from p for each, stride values
// apart from one bin to the next.
template <int32_t W, class V, class T>
MIXFIT_INLINE void load_bins(V &v, const T *p, int32_t stride) {
  if constexpr (width_of<V> == W) {
    load(v, p);
  } else {
    Lanes<T, W> lo, hi;
    load(lo, p);
    load(hi, p + stride);
    v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }
}

// One value per bin, over all its lanes.
template <int32_t W, class V, class T>
MIXFIT_INLINE void splat_bins(V &v, const T *per_bin) {
  T lanes[width_of<V>];
  for (int32_t l = 0; l < width_of<V>; ++l) lanes[l] = per_bin[l / W];
  load(v, lanes);
}

// The lanes of the h-th bin of a vector.
template <int32_t W, class V, class Acc>
MIXFIT_INLINE void bin_part(Acc &out, const V &v, int32_t h) {
  if constexpr (width_of<V> == W) {
    out = v;
  } else if (h == 0) {
    out = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
  } else {
    out = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  }
}

// The lane vector of the one-bin vectors.
template <class T, int32_t W>
using BinLanes = Lanes<T, W>;

template <class V>
using ScalarOf = std::remove_reference_t<decltype(V{}[0])>;

// The parameters the derivatives take, per lane of a vector's bins:
// the mean, sigma^2, the area and the unit of the mean's steps.
template <class V>
struct DerivativeLanes {
  V mu, s2, area, unit;
};

template <int32_t W, class V, class T>
MIXFIT_INLINE void load_derivative_lanes(const ComponentLanes<T, W> &cl, DerivativeLanes<V> &dl) {
  T s2[W];
  for (int32_t k = 0; k < W; ++k) s2[k] = cl.sigma[k] * cl.sigma[k];
  load_bins<W>(dl.mu, cl.mu, 0);
  load_bins<W>(dl.s2, s2, 0);
  load_bins<W>(dl.area, cl.area, 0);
  load_bins<W>(dl.unit, cl.unit, 0);
}

// The derivatives of a vector's bins (bin j on) with respect to the
// coordinates of every parameter into their rows, and their residual
// terms into grad (sigma, mean and area blocks).
template <int32_t W, class V, class Acc, class T>
MIXFIT_INLINE void derivative_step(const Workspace<T> &ws, const Problem &p, int32_t j, const BinValues<T> &bv,
                                   const Weights<T> &wt, const DerivativeLanes<V> &dl, BinRows<T> &rows,
                                   Acc (&grad)[3]) {
  V c, v, b;
  load_bins<W>(c, bv.c[j], max_lanes);
  splat_bins<W>(v, wt.v + j);
  splat_bins<W>(b, wt.b + j);

  V x;
  splat_bins<W>(x, ws.xbin + j);

  // Order matters: every build must give the same bits.
  V d[3], bd[3], vd[3];
  const V u = x - dl.mu;
  const V uu = u * u;
  d[0] = (c * (uu - dl.s2)) / dl.s2;
  d[1] = ((c * u) * dl.unit) / dl.s2;
  if (p.map.dependent >= 0) {
    V last_ratio;
    splat_bins<W>(last_ratio, wt.last_ratio + j);
    d[2] = c - dl.area * last_ratio;
  } else {
    d[2] = c;
  }
  for (int32_t q = 0; q < 3; ++q) {
    bd[q] = b * d[q];
    vd[q] = v * d[q];
  }
  // Each bin's rows are stored once and not read back here (reading a row
  // its overlapping block stores have just written stalls the processor).
  for (int32_t h = 0; h < width_of<V> / W; ++h) {
    Acc dh[3], bdh[3];
    for (int32_t q = 0; q < 3; ++q) {
      Acc vdh;
      bin_part<W>(dh[q], d[q], h);
      bin_part<W>(bdh[q], bd[q], h);
      bin_part<W>(vdh, vd[q], h);
      grad[q] = grad[q] + vdh;
    }
    store_blocks(rows.dmod[j + h], p.ncomp, dh);
    store_blocks(rows.bdmod[j + h], p.ncomp, bdh);
  }
}

// Pair: the vector of two bins' lanes, or of one bin's.
template <int32_t W, class Pair, class T>
MIXFIT_INLINE void accumulate_derivatives(const Workspace<T> &ws, const Problem &p, const BinValues<T> &bv,
                                          const Weights<T> &wt, const ComponentLanes<T, W> &cl, BinRows<T> &rows,
                                          Sums<T> &s) {
  using Acc = BinLanes<T, W>;
  Acc grad[3] = {};
  DerivativeLanes<Pair> pair_lanes;
  load_derivative_lanes(cl, pair_lanes);
  constexpr int32_t per_vector = width_of<Pair> / W;
  int32_t j = 0;
  for (; j + per_vector <= p.nbins; j += per_vector) derivative_step<W>(ws, p, j, bv, wt, pair_lanes, rows, grad);
  if (j < p.nbins) {
    DerivativeLanes<Acc> lanes;
    load_derivative_lanes(cl, lanes);
    derivative_step<W>(ws, p, j, bv, wt, lanes, rows, grad);
  }
  store_blocks(s.grad, p.ncomp, grad);
}

// The products of the parameters alone, per lane of a vector's bins, and
// 1 in the lanes of real components, 0 in the rest (where the rows hold
// other entries, which the padding lanes need not work on).
template <class V>
struct SecondLanes {
  V mu, unit, s2, s4, three_s2, unit_unit;
  V used;
};

template <int32_t W, class V, class T>
MIXFIT_INLINE void load_second_lanes(const ComponentLanes<T, W> &cl, int32_t n, SecondLanes<V> &sl) {
  T s2[W], s4[W], three_s2[W], unit_unit[W], used[W];
  for (int32_t k = 0; k < W; ++k) {
    s2[k] = cl.sigma[k] * cl.sigma[k];
    s4[k] = s2[k] * s2[k];
    three_s2[k] = T(3) * s2[k];
    unit_unit[k] = cl.unit[k] * cl.unit[k];
    used[k] = k < n ? T(1) : T(0);
  }
  load_bins<W>(sl.mu, cl.mu, 0);
  load_bins<W>(sl.unit, cl.unit, 0);
  load_bins<W>(sl.s2, s2, 0);
  load_bins<W>(sl.s4, s4, 0);
  load_bins<W>(sl.three_s2, three_s2, 0);
  load_bins<W>(sl.unit_unit, unit_unit, 0);
  load_bins<W>(sl.used, used, 0);
}

// The second-derivative amounts of a vector's bins (bin j on), V times the
// second derivatives of the header, each bin's subtracted from the sums
// before its outer products are added, as for every other entry of a bin.
template <int32_t W, class V, class Acc, class T>
MIXFIT_INLINE void second_step(const Workspace<T> &ws, const Problem &p, int32_t j, const BinValues<T> &bv,
                               const Weights<T> &wt, const SecondLanes<V> &sl, const BinRows<T> &rows,
                               Acc (&sum)[second_kinds]) {
  const int32_t n = p.ncomp;
  V v, ds, dm, da, bds, bdm;
  splat_bins<W>(v, wt.v + j);
  load_bins<W>(ds, rows.dmod[j], row_room);
  load_bins<W>(dm, rows.dmod[j] + n, row_room);
  load_bins<W>(da, rows.dmod[j] + index_of(Role::area, 0, n), row_room);
  load_bins<W>(bds, rows.bdmod[j], row_room);
  load_bins<W>(bdm, rows.bdmod[j] + n, row_room);
  ds = ds * sl.used;
  dm = dm * sl.used;
  da = da * sl.used;
  bds = bds * sl.used;
  bdm = bdm * sl.used;

  V c, x;
  load_bins<W>(c, bv.c[j], max_lanes);
  splat_bins<W>(x, ws.xbin + j);

  // Order matters: every build must give the same bits.
  V t[second_kinds], added[second_kinds];
  const V u = x - sl.mu;
  const V uu = u * u;
  const V w = c * v;
  const V q = uu / sl.s2;
  t[0] = w * ((q * q - ScalarOf<V>(5) * q) + ScalarOf<V>(2));
  t[1] = (((w * sl.unit) * u) * (uu - sl.three_s2)) / sl.s4;
  t[2] = (w * (uu - sl.s2)) / sl.s2;
  t[3] = ((w * sl.unit_unit) * (uu - sl.s2)) / sl.s4;
  t[4] = ((w * sl.unit) * u) / sl.s2;
  added[0] = bds * ds;
  added[1] = bds * dm;
  added[2] = bds * da;
  added[3] = bdm * dm;
  added[4] = bdm * da;
  for (int32_t h = 0; h < width_of<V> / W; ++h) {
    for (int32_t kind = 0; kind < second_kinds; ++kind) {
      Acc tk, ak;
      bin_part<W>(tk, t[kind], h);
      bin_part<W>(ak, added[kind], h);
      // Entries the map gathers take their outer products from the
      // gathered rows instead.
      sum[kind] = p.map.in_place ? (sum[kind] - tk) + ak : sum[kind] - tk;
    }
  }
}

// Pair: the vector of two bins' lanes, or of one bin's.
template <int32_t W, class Pair, class T>
MIXFIT_INLINE void accumulate_second_terms(const Workspace<T> &ws, const Problem &p, const BinValues<T> &bv,
                                           const Weights<T> &wt, const ComponentLanes<T, W> &cl,
                                           const BinRows<T> &rows, Sums<T> &s) {
  using Acc = BinLanes<T, W>;
  Acc sum[second_kinds];
  for (int32_t kind = 0; kind < second_kinds; ++kind) load(sum[kind], s.second[kind]);
  SecondLanes<Pair> pair_lanes;
  load_second_lanes(cl, p.ncomp, pair_lanes);
  constexpr int32_t per_vector = width_of<Pair> / W;
  int32_t j = 0;
  for (; j + per_vector <= p.nbins; j += per_vector) second_step<W>(ws, p, j, bv, wt, pair_lanes, rows, sum);
  if (j < p.nbins) {
    SecondLanes<Acc> lanes;
    load_second_lanes(cl, p.ncomp, lanes);
    second_step<W>(ws, p, j, bv, wt, lanes, rows, sum);
  }
  for (int32_t kind = 0; kind < second_kinds; ++kind) store(s.second[kind], sum[kind]);
}

// The outer products of all bins, summed in ascending bin order for Rows
// rows and one vector of columns (Block) at a time: enough independent sums
// to keep the adder busy, few enough to stay in registers (4 for SSE, 8 for
// AVX).
template <int32_t Rows, class Block, class T>
MIXFIT_INLINE void accumulate_outer_products(Sums<T> &s, int32_t npar, int32_t nbins, const BinRows<T> &rows) {
  static_assert(padded % width_of<Block> == 0, "blocks tile the padded rows");
  for (int32_t r = 0; r < npar; r += Rows) {
    const int32_t last_row = r + Rows - 1 < npar ? r + Rows - 1 : npar - 1;
    for (int32_t b = 0; b <= last_row; b += width_of<Block>) {
      Block sum[Rows] = {};
      for (int32_t j = 0; j < nbins; ++j) {
        Block bd;
        load(bd, rows.bdmod[j] + b);
        const T *d = rows.dmod[j] + r;
#pragma GCC unroll 8
        for (int32_t i = 0; i < Rows; ++i) sum[i] = sum[i] + bd * d[i];
      }
#pragma GCC unroll 8
      for (int32_t i = 0; i < Rows; ++i) store(s.curv + (r + i) * padded + b, sum[i]);
    }
  }
}

// A row of the parameters turned, in place, into a row of the coordinates:
// each coordinate's entry the sum of its parameters' (which lie at or after
// its own index), then zeros up to the padded width.
template <class T>
MIXFIT_INLINE void gather_row(const ParameterMap &m, T *row) {
  for (int32_t i = 0; i < m.nfree; ++i) {
    T sum = 0;
    for (int32_t e = m.member_start[i]; e < m.member_start[i + 1]; ++e) sum = sum + row[m.members[e]];
    row[i] = sum;
  }
  for (int32_t i = m.nfree; i < padded; ++i) row[i] = T(0);
}

// Under a dependent last area whose component's sigma is shared, the terms
// of (area k, that sigma) that the dependence adds: A_k / A_last times the
// last sigma's own entry of the negative gradient (s.grad, still by
// parameter).
template <class T>
MIXFIT_INLINE void add_shared_dependent_terms(const Problem &p, const T *area, Sums<T> &s) {
  const ParameterMap &m = p.map;
  if (m.dependent < 0) return;
  const int32_t n = p.ncomp, last = component_of(m.dependent, n), c = m.coord[last];
  if (c < 0 || m.member_start[c + 1] - m.member_start[c] < 2) return;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t a = m.coord[index_of(Role::area, k, n)];
    if (a < 0) continue;
    T &entry = s.curv[(a > c ? a : c) * padded + (a > c ? c : a)];
    entry = entry + (area[k] / area[last]) * s.grad[last];
  }
}

// The parameters' sums turned into the coordinates': each coordinate's
// entry the sum over its parameters' entries (once per build, rather than
// gathering every bin's rows before their outer products).
template <class T>
MIXFIT_INLINE void gather_sums(const Problem &p, const T *area, Sums<T> &s) {
  const ParameterMap &m = p.map;
  T full[max_par * max_par];
  for (int32_t f = 0; f < m.npar; ++f) {
    for (int32_t g = 0; g <= f; ++g) full[f * max_par + g] = full[g * max_par + f] = s.curv[f * padded + g];
  }
  for (int32_t a = 0; a < m.nfree; ++a) {
    for (int32_t b = 0; b <= a; ++b) {
      T sum = 0;
      for (int32_t e = m.member_start[a]; e < m.member_start[a + 1]; ++e) {
        for (int32_t d = m.member_start[b]; d < m.member_start[b + 1]; ++d)
          sum = sum + full[m.members[e] * max_par + m.members[d]];
      }
      s.curv[a * padded + b] = sum;
    }
  }
  add_shared_dependent_terms(p, area, s);
  gather_row(m, s.grad);
}

// Copies the lower triangle and grad into the workspace, with the sums of
// the entries that carry second-derivative terms.
template <class T>
MIXFIT_INLINE void store_sums(Workspace<T> &ws, const Problem &p, const Sums<T> &s, bool second_terms) {
  const int32_t rows = p.map.in_place ? p.npar() : p.nsys(), n = p.ncomp;
  for (int32_t r = 0; r < rows; ++r) {
    ws.grad[r] = s.grad[r];
    for (int32_t c = 0; c <= r; ++c) ws.curv[r * ws.curv_stride + c] = s.curv[r * padded + c];
  }
  if (!second_terms) return;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t param[3] = {index_of(Role::sigma, k, n), index_of(Role::mean, k, n), index_of(Role::area, k, n)};
    for (int32_t kind = 0; kind < second_kinds; ++kind) {
      const int32_t f = param[second_entries[kind][0]], g = param[second_entries[kind][1]];
      if (p.map.in_place) {
        // Sums of their outer products and terms together.
        ws.curv[f * ws.curv_stride + g] = s.second[kind][k];
        continue;
      }
      const int32_t a = p.map.coord[f], b = p.map.coord[g];
      if (a < 0 || b < 0) continue;
      T &entry = ws.curv[(a > b ? a : b) * ws.curv_stride + (a > b ? b : a)];
      entry = entry + s.second[kind][k];
    }
  }
}

// Derivatives of the scaled likelihood's term ytot * ln(atot); its second
// derivatives only with the measure's own curvature.
template <class T>
MIXFIT_INLINE void apply_area_total(Workspace<T> &ws, const Problem &p, T ytot, T atot, bool second_terms) {
  const int32_t n = p.ncomp;
  const T *area = ws.par + index_of(Role::area, 0, n);
  const T g = ytot / atot;
  const T h = (ytot / atot) / atot;
  const int32_t *coord = p.map.coord + index_of(Role::area, 0, n);
  for (int32_t k = 0; k < n; ++k) {
    if (coord[k] >= 0) ws.grad[coord[k]] = ws.grad[coord[k]] - g * area[k];
  }
  if (!second_terms) return;
  for (int32_t i = 0; i < n; ++i) {
    if (coord[i] < 0) continue;
    T *row = ws.curv + coord[i] * ws.curv_stride;
    for (int32_t l = 0; l <= i; ++l) {
      if (coord[l] >= 0) row[coord[l]] = row[coord[l]] - (h * area[l]) * area[i];
    }
  }
}

// The multinomial's term ytot * ln(M), M the sum of the bins' models: its
// gradient and second derivatives of M go with the bins' V; what remains
// is -(ytot / M^2) g g' with g the gradient of M, which the errors need too.
template <class T>
MIXFIT_INLINE void apply_mass_term(Workspace<T> &ws, const Problem &p, T ytot, T mass, bool second_terms) {
  const int32_t nsys = p.nsys();
  if (!p.map.in_place) gather_row(p.map, ws.mass_grad);
  if (!second_terms) return;
  const T h = (ytot / mass) / mass;
  for (int32_t r = 0; r < nsys; ++r) {
    for (int32_t c = 0; c <= r; ++c) {
      ws.curv[r * ws.curv_stride + c] = ws.curv[r * ws.curv_stride + c] - (h * ws.mass_grad[r]) * ws.mass_grad[c];
    }
  }
}

// The background terms' entries of every bin's rows, and their gradient;
// scaled like the components' values when the build scales each bin's
// derivatives.
template <class T>
MIXFIT_INLINE void background_rows(const Workspace<T> &ws, const Problem &p, const T *bin_scale, const Weights<T> &wt,
                                   BinRows<T> &rows, Sums<T> &s) {
  const int32_t first = background_index(0, p.ncomp);
  for (int32_t t = 0; t < p.nbackground; ++t) {
    T g = 0;
    for (int32_t j = 0; j < p.nbins; ++j) {
      T d = background_derivative(ws, p, t, j);
      if (bin_scale != nullptr) d = d * bin_scale[j];
      rows.dmod[j][first + t] = d;
      rows.bdmod[j][first + t] = wt.b[j] * d;
      g = g + wt.v[j] * d;
    }
    s.grad[first + t] = g;
  }
}

// Transposes cval into bin-major lanes, the lanes from ncomp on zeros.
// Stored lane by lane long before a bin's lanes are loaded as vectors,
// which would stall right after the stores.
template <int32_t W, class T>
MIXFIT_INLINE void gather_values(const Workspace<T> &ws, const Problem &p, BinValues<T> &bv) {
  for (int32_t j = 0; j < p.nbins; ++j) {
    for (int32_t k = p.ncomp; k < W; ++k) bv.c[j][k] = T(0);
  }
  for (int32_t k = 0; k < p.ncomp; ++k) {
    for (int32_t j = 0; j < p.nbins; ++j) bv.c[j][k] = ws.cval[k * ws.cval_stride + j];
  }
}

// Every derivative of a bin is proportional to its component values:
// scaling those scales the bin's row.
template <class T>
MIXFIT_INLINE void scale_values(const Problem &p, const T *bin_scale, BinValues<T> &bv) {
  for (int32_t j = 0; j < p.nbins; ++j) {
    for (int32_t k = 0; k < p.ncomp; ++k) bv.c[j][k] = bv.c[j][k] * bin_scale[j];
  }
}

// The scalars a build reads beside the workspace: ytot, and atot (scaled
// likelihood) or mass (multinomial); the form of the curvature; and, for the
// errors' weighted curvature, a factor for each bin's derivatives (null:
// none).
template <class T>
struct BuildInputs {
  T ytot, atot, mass;
  CurvatureForm form;
  const T *bin_scale;

  // Whether the curvature carries the second derivatives: the likelihoods'
  // own form does, Gauss-Newton never.
  bool second_terms(const Problem &p) const { return form == CurvatureForm::measure && rules_of(p.measure).newton; }
};

// The system from the parameters' sums: gathered into the coordinates',
// copied into the workspace (with the float build's second-derivative
// sums), and the free scale's terms added. The multinomial's term reads
// the gradient of the histogram's mass, which the double build leaves in
// mass_grad (only the integrated model has that measure).
template <class T>
MIXFIT_INLINE void finish_system(Workspace<T> &ws, const Problem &p, const BuildInputs<T> &in, Sums<T> &s,
                                 bool second_sums) {
  if (!p.map.in_place) gather_sums(p, ws.par + index_of(Role::area, 0, p.ncomp), s);
  store_sums(ws, p, s, second_sums);
  switch (rules_of(p.measure).free_scale) {
    case FreeScale::area_total:
      apply_area_total(ws, p, in.ytot, in.atot, in.second_terms(p));
      break;
    case FreeScale::histogram_mass:
      apply_mass_term(ws, p, in.ytot, in.mass, in.second_terms(p));
      break;
    default:
      break;
  }
}

template <int32_t W, class Pair, class T>
MIXFIT_INLINE void accumulate_bins(const Workspace<T> &ws, const Problem &p, const BuildInputs<T> &in,
                                   BinRows<T> &rows, Sums<T> &s) {
  ComponentLanes<T, W> cl;
  load_lanes(ws, p, cl);
  BinValues<T> bv;
  gather_values<W>(ws, p, bv);
  if (in.bin_scale != nullptr) scale_values(p, in.bin_scale, bv);
  Weights<T> wt;
  bin_weights(ws, p, in.ytot, in.mass, 0, wt);
  accumulate_derivatives<W, Pair>(ws, p, bv, wt, cl, rows, s);
  if (p.nbackground > 0) background_rows(ws, p, in.bin_scale, wt, rows, s);
  if (in.second_terms(p)) accumulate_second_terms<W, Pair>(ws, p, bv, wt, cl, rows, s);
}

// Pair: the vector of two bins' lanes where the build's blocks hold twice
// the lanes, else of one bin's.
template <class Block, class T>
MIXFIT_INLINE void accumulate_all_bins(const Workspace<T> &ws, const Problem &p, const BuildInputs<T> &in,
                                       BinRows<T> &rows, Sums<T> &s) {
  using Pair = Lanes<T, (width_of<Block> > lanes8_width ? 2 * lanes8_width : lanes8_width)>;
  if (p.ncomp <= lanes8_width) {
    // Two bins of eight lanes side by side where vectors hold sixteen.
    accumulate_bins<lanes8_width, Pair>(ws, p, in, rows, s);
  } else {
    accumulate_bins<max_lanes, Lanes<T, max_lanes>>(ws, p, in, rows, s);
  }
}

// The double build: one row per parameter, its derivatives of a chunk of
// bins side by side, formed along the bins as vectors with no
// transposition. Every sum over a chunk's bins runs in eight lanes (lane l
// adds the bins j with j mod 8 = l, in ascending order), whose totals are
// added in a fixed order, and the chunks' totals in ascending order, so
// that every build gives the same bits.

// Within its scope, numbers below the smallest normal double count as 0,
// operands and results alike (the processor's flush to zero and denormals
// are zero). Far from its mean a component's derivatives are tiny, and the
// products of two such rows fall below the normal range in many bins,
// where the processor takes a slow path for every vector that holds one
// (three times slower builds at 10 components and 100 bins). What it
// changes is below 2^-1022 a term, far below any entry's last bit but
// where the whole system is that small. Processors without these modes
// keep gradual underflow.
#if defined(__x86_64__) || defined(__i386__)
class NormalRangeOnly {
 public:
  NormalRangeOnly() : mxcsr_(_mm_getcsr()) { _mm_setcsr(mxcsr_ | flush_modes); }
  ~NormalRangeOnly() { _mm_setcsr(mxcsr_); }
  NormalRangeOnly(const NormalRangeOnly &) = delete;
  NormalRangeOnly &operator=(const NormalRangeOnly &) = delete;

 private:
  static constexpr unsigned flush_modes = 0x8040u;  // MXCSR's FTZ and DAZ bits
  unsigned mxcsr_;
};
#else
struct NormalRangeOnly {
  NormalRangeOnly() {}
};
#endif

MIXFIT_INLINE double lane_total(const SumLanes &s) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// The lane totals of eight sums at once, each added as lane_total adds it:
// neighbouring lanes, then pairs of those, then the two halves.
MIXFIT_INLINE void lane_totals(const SumLanes (&s)[sum_lanes], SumLanes &totals) {
  SumLanes pairs[4], quads[2];
  for (int32_t i = 0; i < 4; ++i) {
    const SumLanes &a = s[2 * i], &b = s[2 * i + 1];
    pairs[i] = __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14) +
               __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
  }
  for (int32_t i = 0; i < 2; ++i) {
    const SumLanes &a = pairs[2 * i], &b = pairs[2 * i + 1];
    quads[i] = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13) +
               __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
  }
  totals = __builtin_shufflevector(quads[0], quads[1], 0, 1, 2, 3, 8, 9, 10, 11) +
           __builtin_shufflevector(quads[0], quads[1], 4, 5, 6, 7, 12, 13, 14, 15);
}

// The sums over a chunk's bins of a[j] b[c][j] for the eight rows of b
// (chunk_bins apart), into out[0..7].
MIXFIT_INLINE void block_dots(const double *a, const double *b, int32_t groups, double *out) {
  SumLanes sum[sum_lanes] = {};
  for (int32_t j = 0; j < groups * sum_lanes; j += sum_lanes) {
    SumLanes va;
    load(va, a + j);
    for (int32_t c = 0; c < sum_lanes; ++c) {
      SumLanes vb;
      load(vb, b + c * chunk_bins + j);
      sum[c] = sum[c] + va * vb;
    }
  }
  SumLanes totals;
  lane_totals(sum, totals);
  store(out, totals);
}

// The parameters of component k that its rows are formed from.
struct ComponentScalars {
  double sigma, mu, area, unit, s2, s4, three_s2, unit_unit, r, r_r;
};

MIXFIT_INLINE ComponentScalars component_scalars(const Workspace<double> &ws, const Problem &p, int32_t k) {
  const int32_t n = p.ncomp;
  ComponentScalars cs;
  cs.sigma = ws.par[k];
  cs.mu = ws.par[index_of(Role::mean, k, n)];
  cs.area = ws.par[index_of(Role::area, k, n)];
  cs.unit = mean_unit(ws, p, k);
  cs.s2 = cs.sigma * cs.sigma;
  cs.s4 = cs.s2 * cs.s2;
  cs.three_s2 = 3.0 * cs.s2;
  cs.unit_unit = cs.unit * cs.unit;
  cs.r = cs.unit / cs.sigma;
  cs.r_r = cs.r * cs.r;
  return cs;
}

// The derivatives of a group of eight bins along the component's sigma,
// mean and area (d), and V times its five second derivatives (t), as the
// header writes them.
struct GroupTerms {
  SumLanes d[3];
  SumLanes t[second_kinds];
};

MIXFIT_INLINE void integrated_group(const Workspace<double> &ws, int32_t k, int32_t j, const ComponentScalars &cs,
                                    const SumLanes &v, GroupTerms &g) {
  const double *z = ws.edge_z + k * ws.row_stride + j;
  const double *phi = ws.edge_phi + k * ws.row_stride + j;
  SumLanes zl, zh, pl, ph;
  load(zl, z);
  load(zh, z + 1);
  load(pl, phi);
  load(ph, phi + 1);
  // Order matters: every build must give the same bits.
  const SumLanes zzl = zl * zl, zzh = zh * zh;
  const SumLanes a1 = cs.area * (pl - ph);
  const SumLanes a2 = cs.area * (zl * pl - zh * ph);
  const SumLanes a3 = cs.area * ((zzl - 1.0) * pl - (zzh - 1.0) * ph);
  const SumLanes a4 = cs.area * ((zl * (zzl - 2.0)) * pl - (zh * (zzh - 2.0)) * ph);
  g.d[0] = a2;
  g.d[1] = cs.r * a1;
  const SumLanes vr = v * cs.r;
  g.t[0] = v * a4;
  g.t[1] = vr * a3;
  g.t[2] = v * a2;
  g.t[3] = (v * cs.r_r) * a2;
  g.t[4] = vr * a1;
}

MIXFIT_INLINE void centre_group(const double *x, const double *c_row, int32_t j, const ComponentScalars &cs,
                                const SumLanes &v, GroupTerms &g) {
  SumLanes xs, c;
  load(xs, x + j);
  load(c, c_row + j);
  // Order matters: every build must give the same bits.
  const SumLanes u = xs - cs.mu;
  const SumLanes uu = u * u;
  g.d[0] = (c * (uu - cs.s2)) / cs.s2;
  g.d[1] = ((c * u) * cs.unit) / cs.s2;
  const SumLanes w = c * v;
  const SumLanes q = uu / cs.s2;
  g.t[0] = w * ((q * q - 5.0 * q) + 2.0);
  g.t[1] = (((w * cs.unit) * u) * (uu - cs.three_s2)) / cs.s4;
  g.t[2] = (w * (uu - cs.s2)) / cs.s2;
  g.t[3] = ((w * cs.unit_unit) * (uu - cs.s2)) / cs.s4;
  g.t[4] = ((w * cs.unit) * u) / cs.s2;
}

// Component k's rows of its sigma, mean and area over the chunk of bins
// from `from` on (its edge rows already formed), and, when Second, the
// chunk's sums of V times its second derivatives (left unformed otherwise).
template <bool Second>
MIXFIT_INLINE void component_rows(const Workspace<double> &ws, const Problem &p,
                                  const Weights<double, chunk_bins> &wt, int32_t k, int32_t from, int32_t groups,
                                  double (&terms)[second_kinds]) {
  const int32_t n = p.ncomp, padded_count = groups * sum_lanes;
  const int32_t count = p.regions() - from < chunk_bins ? p.regions() - from : chunk_bins;
  const int32_t inside = p.nbins - from < count ? p.nbins - from : count;
  const ComponentScalars cs = component_scalars(ws, p, k);
  double c[chunk_bins], x[chunk_bins];
  const double *cval = ws.cval + k * ws.cval_stride + from;
  for (int32_t j = 0; j < count; ++j) c[j] = cval[j];
  for (int32_t j = 0; j < inside; ++j) x[j] = ws.xbin[from + j];
  for (int32_t j = count; j < padded_count; ++j) c[j] = 0.0;
  for (int32_t j = inside < 0 ? 0 : inside; j < padded_count; ++j) x[j] = 0.0;
  double *row[3] = {ws.rows_d + index_of(Role::sigma, k, n) * chunk_bins,
                    ws.rows_d + index_of(Role::mean, k, n) * chunk_bins,
                    ws.rows_d + index_of(Role::area, k, n) * chunk_bins};
  SumLanes sum[second_kinds] = {};
  for (int32_t j = 0; j < padded_count; j += sum_lanes) {
    SumLanes v, cj;
    load(v, wt.v + j);
    load(cj, c + j);
    GroupTerms g;
    if (p.bins == Bins::integrated) {
      integrated_group(ws, k, from + j, cs, v, g);
    } else {
      centre_group(x, c, j, cs, v, g);
    }
    if (p.map.dependent >= 0) {
      SumLanes ratio;
      load(ratio, wt.last_ratio + j);
      g.d[2] = cj - cs.area * ratio;
    } else {
      g.d[2] = cj;
    }
    for (int32_t q = 0; q < 3; ++q) store(row[q] + j, g.d[q]);
    if constexpr (Second) {
      for (int32_t kind = 0; kind < second_kinds; ++kind) sum[kind] = sum[kind] + g.t[kind];
    }
  }
  if constexpr (Second) {
    for (int32_t kind = 0; kind < second_kinds; ++kind) terms[kind] = lane_total(sum[kind]);
  }
}

// The gradient over the chunk of `count` bins from `from` on of the
// histogram's mass (the sum of the models, weighted as the counts: 1
// without weights, which changes no bit), from the chunk's rows.
MIXFIT_INLINE void chunk_mass_gradient(const Workspace<double> &ws, const Problem &p, int32_t from, int32_t count,
                                       int32_t groups, double *mass) {
  double w[chunk_bins];
  for (int32_t j = 0; j < groups * sum_lanes; ++j) w[j] = j < count && p.weighted() ? ws.wbin[from + j] : 1.0;
  for (int32_t f = 0; f < p.npar(); ++f) {
    SumLanes sum = {};
    for (int32_t j = 0; j < groups * sum_lanes; j += sum_lanes) {
      SumLanes d, wj;
      load(d, ws.rows_d + f * chunk_bins + j);
      load(wj, w + j);
      sum = sum + d * wj;
    }
    mass[f] = lane_total(sum);
  }
}

// The sums of a build over one chunk of bins: the lower triangle of the
// outer products and the gradient in s, the second-derivative terms of each
// component, and the gradient of the histogram's mass when the measure
// reads it.
struct ChunkSums {
  Sums<double> s;
  double terms[max_comp][second_kinds];
  double mass[padded];
};

// Every row of the chunk from `from` on, in the workspace's rows_d and
// rows_bd, and their sums into cs.
MIXFIT_INLINE void chunk_sums(const Workspace<double> &ws, const Problem &p, const BuildInputs<double> &in,
                              int32_t from, ChunkSums &cs) {
  const int32_t n = p.ncomp, npar = p.npar();
  const int32_t count = p.regions() - from < chunk_bins ? p.regions() - from : chunk_bins;
  const int32_t groups = (count + sum_lanes - 1) / sum_lanes;
  Weights<double, chunk_bins> wt;
  bin_weights(ws, p, in.ytot, in.mass, from, wt);
  const bool second = in.second_terms(p);
  for (int32_t k = 0; k < n; ++k) {
    if (second) {
      component_rows<true>(ws, p, wt, k, from, groups, cs.terms[k]);
    } else {
      component_rows<false>(ws, p, wt, k, from, groups, cs.terms[k]);
    }
  }
  // The background has nothing in the regions outside.
  for (int32_t t = 0; t < p.nbackground; ++t) {
    double *d = ws.rows_d + background_index(t, n) * chunk_bins;
    for (int32_t j = 0; j < count; ++j) d[j] = from + j < p.nbins ? background_derivative(ws, p, t, from + j) : 0.0;
  }
  // Whole blocks of eight rows, the padding rows 0.
  const int32_t blocks = (npar + sum_lanes - 1) / sum_lanes * sum_lanes;
  for (int32_t f = 0; f < blocks; ++f) {
    double *d = ws.rows_d + f * chunk_bins, *bd = ws.rows_bd + f * chunk_bins;
    for (int32_t j = f < npar ? count : 0; j < groups * sum_lanes; ++j) d[j] = 0.0;
    if (in.bin_scale != nullptr) {
      for (int32_t j = 0; j < count; ++j) d[j] = d[j] * in.bin_scale[from + j];
    }
    for (int32_t j = 0; j < groups * sum_lanes; ++j) bd[j] = wt.b[j] * d[j];
  }
  for (int32_t f = 0; f < blocks; f += sum_lanes) block_dots(wt.v, ws.rows_d + f * chunk_bins, groups, cs.s.grad + f);
  for (int32_t f = 0; f < npar; ++f) {
    for (int32_t g = 0; g <= f; g += sum_lanes) {
      block_dots(ws.rows_d + f * chunk_bins, ws.rows_bd + g * chunk_bins, groups, cs.s.curv + f * padded + g);
    }
  }
  if (rules_of(p.measure).free_scale == FreeScale::histogram_mass) chunk_mass_gradient(ws, p, from, count, groups, cs.mass);
}

// A later chunk's sums added to the build's: every entry the sum of its
// chunks' totals, in ascending order of the chunks.
MIXFIT_INLINE void add_chunk(const Problem &p, const ChunkSums &from, ChunkSums &to) {
  const int32_t npar = p.npar(), blocks = (npar + sum_lanes - 1) / sum_lanes * sum_lanes;
  for (int32_t f = 0; f < blocks; ++f) to.s.grad[f] = to.s.grad[f] + from.s.grad[f];
  for (int32_t f = 0; f < npar; ++f) {
    for (int32_t g = 0; g < (f / sum_lanes + 1) * sum_lanes; ++g) {
      to.s.curv[f * padded + g] = to.s.curv[f * padded + g] + from.s.curv[f * padded + g];
    }
    to.mass[f] = to.mass[f] + from.mass[f];
  }
  for (int32_t k = 0; k < p.ncomp; ++k) {
    for (int32_t kind = 0; kind < second_kinds; ++kind) to.terms[k][kind] = to.terms[k][kind] + from.terms[k][kind];
  }
}

MIXFIT_INLINE void build_rows(Workspace<double> &ws, const Problem &p, const BuildInputs<double> &in) {
  const NormalRangeOnly normal_range;
  const int32_t n = p.ncomp, npar = p.npar();
  if (p.bins == Bins::integrated) {
    for (int32_t k = 0; k < n; ++k) {
      edge_row(ws, p.nbins, p.outside, k, ws.par[index_of(Role::mean, k, n)], ws.par[index_of(Role::sigma, k, n)]);
    }
  }
  ChunkSums total, chunk;
  chunk_sums(ws, p, in, 0, total);
  for (int32_t from = chunk_bins; from < p.regions(); from += chunk_bins) {
    chunk_sums(ws, p, in, from, chunk);
    add_chunk(p, chunk, total);
  }
  Sums<double> &s = total.s;
  if (in.second_terms(p)) {
    for (int32_t k = 0; k < n; ++k) {
      const int32_t param[3] = {index_of(Role::sigma, k, n), index_of(Role::mean, k, n), index_of(Role::area, k, n)};
      for (int32_t kind = 0; kind < second_kinds; ++kind) {
        double &e = s.curv[param[second_entries[kind][0]] * padded + param[second_entries[kind][1]]];
        e = e - total.terms[k][kind];
      }
    }
  }
  if (rules_of(p.measure).free_scale == FreeScale::histogram_mass) {
    for (int32_t f = 0; f < npar; ++f) ws.mass_grad[f] = total.mass[f];
  }
  finish_system(ws, p, in, s, false);
}

// Rows by Block: the most outer-product sums the build keeps in registers.
template <int32_t Rows, class Block>
MIXFIT_INLINE void build_bins(Workspace<float> &ws, const Problem &p, const BuildInputs<float> &in) {
  using Narrow = Lanes<float, 8>;  // one AVX register, two SSE ones
  Sums<float> s;
  BinRows<float> rows;
  for (auto &kind : s.second) {
    for (float &v : kind) v = 0.0f;
  }
  accumulate_all_bins<Block>(ws, p, in, rows, s);
  // The outer products of the parameters' rows, gathered into the
  // coordinates' where the map moves parameters together or holds some.
  const int32_t width = p.npar();
  // With 32 bytes a block, small systems waste less on fewer rows at a time
  // (measured: eight rows pay from five components on); with 64, eight rows
  // pay at every size (more sums side by side).
  if (Rows > 4 && (width > 12 || sizeof(Block) == 64)) {
    accumulate_outer_products<Rows, Block>(s, width, p.nbins, rows);
  } else {
    accumulate_outer_products<4, Narrow>(s, width, p.nbins, rows);
  }
  finish_system(ws, p, in, s, in.second_terms(p));
}

template <int32_t Rows, class Block, class T>
MIXFIT_INLINE void build(Workspace<T> &ws, const Problem &p, const BuildInputs<T> &in) {
  if constexpr (std::is_same_v<T, double>) {
    build_rows(ws, p, in);
  } else {
    build_bins<Rows, Block>(ws, p, in);
  }
}

template <class T>
void build_portable(Workspace<T> &ws, const Problem &p, const BuildInputs<T> &in) {
  build<4, Lanes<T, 32 / sizeof(T)>>(ws, p, in);
}

template <class T>
MIXFIT_AVX2 void build_avx2(Workspace<T> &ws, const Problem &p, const BuildInputs<T> &in) {
  build<8, Lanes<T, 32 / sizeof(T)>>(ws, p, in);
}

template <class T>
MIXFIT_AVX512 void build_avx512(Workspace<T> &ws, const Problem &p, const BuildInputs<T> &in) {
  build<8, Lanes<T, 64 / sizeof(T)>>(ws, p, in);
}

}  // namespace

template <class T>
void build_curvature(Workspace<T> &ws, const Problem &p, T ytot, T atot, T mass, CurvatureForm form) {
  const BuildInputs<T> in{ytot, atot, mass, form, nullptr};
  by_vector_path(build_portable<T>, build_avx2<T>, build_avx512<T>, ws, p, in);
}

template <class T>
void build_scaled_curvature(Workspace<T> &ws, const Problem &p, const T *bin_scale) {
  const BuildInputs<T> in{T(0), T(0), T(0), CurvatureForm::measure, bin_scale};
  by_vector_path(build_portable<T>, build_avx2<T>, build_avx512<T>, ws, p, in);
}

template void build_curvature(Workspace<float> &, const Problem &, float, float, float, CurvatureForm);
template void build_curvature(Workspace<double> &, const Problem &, double, double, double, CurvatureForm);
template void build_scaled_curvature(Workspace<float> &, const Problem &, const float *);
template void build_scaled_curvature(Workspace<double> &, const Problem &, const double *);

}  // namespace mixfit_core
