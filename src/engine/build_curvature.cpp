// Negative gradient and curvature of the fit measure with respect to
// relative parameter steps: Gauss-Newton for chi-square and least squares,
// the full second derivative of the model for the likelihoods.
//
// Every entry is the sum over the bins in ascending order, each bin adding
// its terms with exactly the operations of the formulas. Within a bin the
// components are handled together, in a fixed number of lanes (8, or 16
// for more than 8 components) padded with harmless values, so that no loop
// depends on the number of components. The derivatives of all bins are
// formed first; the outer products then run entry block by entry block
// through all bins, several rows by one vector of columns held in
// registers. Padding lanes, padding columns and the entries above the
// diagonal that the blocks also compute are never copied out.
#include <type_traits>

#include "engine.hpp"
#include "simd.hpp"

namespace mixfit_core {
namespace {

constexpr int32_t padded = 32;           // max_par rounded up to whole blocks and row groups
constexpr int32_t max_lanes = 16;        // component lanes: max_comp rounded up to whole vectors
// A bin's derivative row: room for the area block of the widest lanes, and
// for the zeros that follow the area block of the narrow lanes up to the
// padded width.
constexpr int32_t narrow_tail = padded - lanes8_width;
constexpr int32_t row_room = 2 * lanes8_width + lanes8_width + narrow_tail;
constexpr int32_t second_kinds = 5;  // second-derivative entries per component

// Residual factor V (the negative first derivative of a bin's term with
// respect to its model value) and curvature weight B (the second), for
// every bin; under the fraction likelihood also the ratio of the last
// component's value to its fraction, which the last fraction's derivative
// follows. Formed for all bins before the derivatives, so that the
// divisions run as vectors instead of dependent scalar divisions per bin.
struct Weights {
  float v[max_bins];
  float b[max_bins];
  float last_ratio[max_bins];
};

MIXFIT_INLINE void bin_weights(const Workspace &ws, const Problem &p, Weights &wt) {
  // y/m is formed first, so an empty bin gives V = -1 or 0 and B = 0 for any
  // nonzero m, and an empty bin without model is given the same values.
  switch (p.method) {
    case MIXFIT_METHOD_LSQ:
      for (int32_t j = 0; j < p.nbins; ++j) {
        wt.v[j] = 2.0f * (ws.ybin[j] - ws.mval[j]);
        wt.b[j] = 2.0f;
      }
      return;
    case MIXFIT_METHOD_ML:
    case MIXFIT_METHOD_ML_SCALED:
      for (int32_t j = 0; j < p.nbins; ++j) {
        const float y = ws.ybin[j], m = ws.mval[j];
        const bool empty_and_unmodelled = y == 0.0f && m == 0.0f;
        const float r = y / m;
        wt.v[j] = select(empty_and_unmodelled, 0.0f, r);
        wt.b[j] = select(empty_and_unmodelled, 0.0f, r / m);
      }
      if (p.method == MIXFIT_METHOD_ML) {
        const int32_t last = p.ncomp - 1;
        const float fraction = ws.par[2 * p.ncomp + last];
        for (int32_t j = 0; j < p.nbins; ++j) wt.last_ratio[j] = ws.cval[last * cval_stride + j] / fraction;
      }
      return;
    default:
      for (int32_t j = 0; j < p.nbins; ++j) {
        const float y = ws.ybin[j], m = ws.mval[j];
        const bool empty_and_unmodelled = y == 0.0f && m == 0.0f;
        const float r = y / m;
        wt.v[j] = select(empty_and_unmodelled, -1.0f, r * r - 1.0f);
        wt.b[j] = select(empty_and_unmodelled, 0.0f, ((2.0f * r) * r) / m);
      }
  }
}

MIXFIT_INLINE bool has_second_terms(int32_t method) {
  return method == MIXFIT_METHOD_ML || method == MIXFIT_METHOD_ML_SCALED;
}

// The parameters of every component lane; lanes beyond ncomp hold sigma 1,
// mean 0 and area 1, which keep their arithmetic finite.
template <int32_t W>
struct ComponentLanes {
  float sigma[W], mu[W], area[W];
};

// The component values bin by bin, one lane per component (cval holds
// them component by component); the lanes from ncomp on that a build uses
// hold zeros.
struct BinValues {
  float c[max_bins][max_lanes];
};

// The sums of one build, kept apart from the workspace while they grow.
struct Sums {
  float curv[padded * padded];  // lower triangle, padded to whole blocks and row groups
  float grad[row_room];
  // The entries that also take second-derivative terms, per component lane:
  // (k,k), (n+k,k), (2n+k,k), (n+k,n+k), (2n+k,n+k). Their sums interleave
  // these terms with the outer products bin by bin.
  float second[second_kinds][max_lanes];
};

// The derivatives of every bin, dmod and B * dmod. Entries from npar on are
// padding: never copied out, only kept finite.
struct BinRows {
  float dmod[max_bins][row_room];
  float bdmod[max_bins][row_room];
};

template <int32_t W>
MIXFIT_INLINE void load_lanes(const Workspace &ws, int32_t n, ComponentLanes<W> &cl) {
  for (int32_t k = 0; k < W; ++k) {
    const bool used = k < n;
    cl.sigma[k] = used ? ws.par[k] : 1.0f;
    cl.mu[k] = used ? ws.par[n + k] : 0.0f;
    cl.area[k] = used ? ws.par[2 * n + k] : 1.0f;
  }
}

// A parameter row from its three blocks of lanes: sigmas from 0, means from
// n, areas from 2n, each block overwriting the previous one's padding
// lanes; zeros after the areas up to the padded width.
template <class Acc>
MIXFIT_INLINE void store_blocks(float *row, int32_t n, const Acc (&block)[3]) {
  store(row, block[0]);
  store(row + n, block[1]);
  store(row + 2 * n, block[2]);
  // The widest lanes reach past the padded width already.
  if constexpr (width_of<Acc> == lanes8_width) {
    const lanes8 zero = {};
    for (int32_t i = 0; i < narrow_tail; i += lanes8_width) store(row + 2 * n + lanes8_width + i, zero);
  }
}

// Two passes run over the bins: the derivatives, and under the likelihoods
// the second-derivative amounts, from the rows of derivatives. With
// AVX-512 and at most eight components each takes two bins side by side in
// one vector, which halves the instructions: the derivatives' divisions,
// and the amounts' work on the subnormal numbers of the components' tails,
// which costs the processor extra time per instruction. Each bin is still
// added to the sums on its own, in ascending order.

// The lanes of a vector's bins, W lanes from p for each, stride floats
// apart from one bin to the next.
template <int32_t W, class V>
MIXFIT_INLINE void load_bins(V &v, const float *p, int32_t stride) {
  if constexpr (width_of<V> == W) {
    load(v, p);
  } else {
    lanes8 lo, hi;
    load(lo, p);
    load(hi, p + stride);
    v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }
}

// One value per bin, over all its lanes.
template <int32_t W, class V>
MIXFIT_INLINE void splat_bins(V &v, const float *per_bin) {
  float lanes[width_of<V>];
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
template <int32_t W>
using BinLanes = std::conditional_t<W == lanes8_width, lanes8, lanes16>;

// The parameters the derivatives take, per lane of a vector's bins.
template <class V>
struct DerivativeLanes {
  V mu, s2, area;
};

template <int32_t W, class V>
MIXFIT_INLINE void load_derivative_lanes(const ComponentLanes<W> &cl, DerivativeLanes<V> &dl) {
  float s2[W];
  for (int32_t k = 0; k < W; ++k) s2[k] = cl.sigma[k] * cl.sigma[k];
  load_bins<W>(dl.mu, cl.mu, 0);
  load_bins<W>(dl.s2, s2, 0);
  load_bins<W>(dl.area, cl.area, 0);
}

// The derivatives of a vector's bins (bin j on) with respect to the
// relative steps of every parameter into their rows, and their residual
// terms into grad (sigma, mean and area blocks).
template <int32_t W, class V, class Acc>
MIXFIT_INLINE void derivative_step(const Workspace &ws, const Problem &p, int32_t j, const BinValues &bv,
                                   const Weights &wt, const DerivativeLanes<V> &dl, BinRows &rows,
                                   Acc (&grad)[3]) {
  V c, x, v, b;
  load_bins<W>(c, bv.c[j], max_lanes);
  splat_bins<W>(x, ws.xbin + j);
  splat_bins<W>(v, wt.v + j);
  splat_bins<W>(b, wt.b + j);

  // Order matters: every build must give the same bits.
  const V u = x - dl.mu;
  const V uu = u * u;
  V d[3], bd[3], vd[3];
  d[0] = (c * (uu - dl.s2)) / dl.s2;
  d[1] = ((c * u) * dl.mu) / dl.s2;
  if (p.method == MIXFIT_METHOD_ML) {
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
template <int32_t W, class Pair>
MIXFIT_INLINE void accumulate_derivatives(const Workspace &ws, const Problem &p, const BinValues &bv,
                                          const Weights &wt, const ComponentLanes<W> &cl, BinRows &rows,
                                          Sums &s) {
  using Acc = BinLanes<W>;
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
  V mu, s2, s4, three_s2, mu_mu;
  V used;
};

template <int32_t W, class V>
MIXFIT_INLINE void load_second_lanes(const ComponentLanes<W> &cl, int32_t n, SecondLanes<V> &sl) {
  float s2[W], s4[W], three_s2[W], mu_mu[W], used[W];
  for (int32_t k = 0; k < W; ++k) {
    s2[k] = cl.sigma[k] * cl.sigma[k];
    s4[k] = s2[k] * s2[k];
    three_s2[k] = 3.0f * s2[k];
    mu_mu[k] = cl.mu[k] * cl.mu[k];
    used[k] = k < n ? 1.0f : 0.0f;
  }
  load_bins<W>(sl.mu, cl.mu, 0);
  load_bins<W>(sl.s2, s2, 0);
  load_bins<W>(sl.s4, s4, 0);
  load_bins<W>(sl.three_s2, three_s2, 0);
  load_bins<W>(sl.mu_mu, mu_mu, 0);
  load_bins<W>(sl.used, used, 0);
}

// The second-derivative amounts of a vector's bins (bin j on), each bin's
// subtracted from the sums before its outer products are added, as for
// every other entry of a bin.
template <int32_t W, class V, class Acc>
MIXFIT_INLINE void second_step(const Workspace &ws, const Problem &p, int32_t j, const BinValues &bv,
                               const Weights &wt, const SecondLanes<V> &sl, const BinRows &rows,
                               Acc (&sum)[second_kinds]) {
  const int32_t n = p.ncomp;
  V c, x, v, ds, dm, da, bds, bdm;
  load_bins<W>(c, bv.c[j], max_lanes);
  splat_bins<W>(x, ws.xbin + j);
  splat_bins<W>(v, wt.v + j);
  load_bins<W>(ds, rows.dmod[j], row_room);
  load_bins<W>(dm, rows.dmod[j] + n, row_room);
  load_bins<W>(da, rows.dmod[j] + 2 * n, row_room);
  load_bins<W>(bds, rows.bdmod[j], row_room);
  load_bins<W>(bdm, rows.bdmod[j] + n, row_room);
  ds = ds * sl.used;
  dm = dm * sl.used;
  da = da * sl.used;
  bds = bds * sl.used;
  bdm = bdm * sl.used;

  // Order matters: every build must give the same bits.
  const V u = x - sl.mu;
  const V uu = u * u;
  const V w = c * v;
  const V q = uu / sl.s2;
  V t[second_kinds], added[second_kinds];
  t[0] = w * ((q * q - 5.0f * q) + 2.0f);
  t[1] = (((w * sl.mu) * u) * (uu - sl.three_s2)) / sl.s4;
  t[2] = (w * (uu - sl.s2)) / sl.s2;
  t[3] = ((w * sl.mu_mu) * (uu - sl.s2)) / sl.s4;
  t[4] = ((w * sl.mu) * u) / sl.s2;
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
      sum[kind] = (sum[kind] - tk) + ak;
    }
  }
}

// Pair: the vector of two bins' lanes, or of one bin's.
template <int32_t W, class Pair>
MIXFIT_INLINE void accumulate_second_terms(const Workspace &ws, const Problem &p, const BinValues &bv,
                                           const Weights &wt, const ComponentLanes<W> &cl,
                                           const BinRows &rows, Sums &s) {
  using Acc = BinLanes<W>;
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
template <int32_t Rows, class Block>
MIXFIT_INLINE void accumulate_outer_products(Sums &s, int32_t npar, int32_t nbins, const BinRows &rows) {
  static_assert(padded % width_of<Block> == 0, "blocks tile the padded rows");
  for (int32_t r = 0; r < npar; r += Rows) {
    const int32_t last_row = r + Rows - 1 < npar ? r + Rows - 1 : npar - 1;
    for (int32_t b = 0; b <= last_row; b += width_of<Block>) {
      Block sum[Rows] = {};
      for (int32_t j = 0; j < nbins; ++j) {
        Block bd;
        load(bd, rows.bdmod[j] + b);
        const float *d = rows.dmod[j] + r;
#pragma GCC unroll 8
        for (int32_t i = 0; i < Rows; ++i) sum[i] = sum[i] + bd * d[i];
      }
#pragma GCC unroll 8
      for (int32_t i = 0; i < Rows; ++i) store(s.curv + (r + i) * padded + b, sum[i]);
    }
  }
}

// Copies the lower triangle and grad into the workspace, with the sums of
// the entries that carry second-derivative terms.
MIXFIT_INLINE void store_sums(Workspace &ws, const Problem &p, const Sums &s) {
  const int32_t npar = p.npar(), n = p.ncomp;
  for (int32_t r = 0; r < npar; ++r) {
    ws.grad[r] = s.grad[r];
    for (int32_t c = 0; c <= r; ++c) ws.curv[r * curv_stride + c] = s.curv[r * padded + c];
  }
  if (!has_second_terms(p.method)) return;
  for (int32_t k = 0; k < n; ++k) {
    ws.curv[k * curv_stride + k] = s.second[0][k];
    ws.curv[(n + k) * curv_stride + k] = s.second[1][k];
    ws.curv[(2 * n + k) * curv_stride + k] = s.second[2][k];
    ws.curv[(n + k) * curv_stride + n + k] = s.second[3][k];
    ws.curv[(2 * n + k) * curv_stride + n + k] = s.second[4][k];
  }
}

// Derivatives of the scaled likelihood's term ytot * ln(atot).
MIXFIT_INLINE void apply_area_total(Workspace &ws, const Problem &p, float ytot, float atot) {
  const int32_t n = p.ncomp;
  const float *area = ws.par + 2 * n;
  const float g = ytot / atot;
  const float h = (ytot / atot) / atot;
  for (int32_t k = 0; k < n; ++k) ws.grad[2 * n + k] = ws.grad[2 * n + k] - g * area[k];
  for (int32_t i = 0; i < n; ++i) {
    float *row = ws.curv + (2 * n + i) * curv_stride + 2 * n;
    for (int32_t l = 0; l <= i; ++l) row[l] = row[l] - (h * area[l]) * area[i];
  }
}

MIXFIT_INLINE void clear(Sums &s) {
  for (auto &kind : s.second) {
    for (float &v : kind) v = 0.0f;
  }
}

// Transposes cval into bin-major lanes. Stored lane by lane long before a
// bin's lanes are loaded as vectors, which would stall right after the
// stores.
template <int32_t W>
MIXFIT_INLINE void gather_values(const Workspace &ws, const Problem &p, BinValues &bv) {
  for (int32_t j = 0; j < p.nbins; ++j) {
    for (int32_t k = 0; k < W; ++k) bv.c[j][k] = 0.0f;
  }
  for (int32_t k = 0; k < p.ncomp; ++k) {
    for (int32_t j = 0; j < p.nbins; ++j) bv.c[j][k] = ws.cval[k * cval_stride + j];
  }
}

template <int32_t W, class Pair>
MIXFIT_INLINE void accumulate_bins(const Workspace &ws, const Problem &p, BinRows &rows, Sums &s) {
  ComponentLanes<W> cl;
  load_lanes(ws, p.ncomp, cl);
  BinValues bv;
  gather_values<W>(ws, p, bv);
  Weights wt;
  bin_weights(ws, p, wt);
  accumulate_derivatives<W, Pair>(ws, p, bv, wt, cl, rows, s);
  if (has_second_terms(p.method)) accumulate_second_terms<W, Pair>(ws, p, bv, wt, cl, rows, s);
}

// Rows by Block: the most outer-product sums the build keeps in registers.
template <int32_t Rows, class Block>
MIXFIT_INLINE void build(Workspace &ws, const Problem &p, float ytot, float atot) {
  const int32_t npar = p.npar();
  Sums s;
  BinRows rows;
  clear(s);
  if (p.ncomp <= lanes8_width) {
    // Two bins of eight lanes side by side where vectors hold sixteen.
    accumulate_bins<lanes8_width, Block>(ws, p, rows, s);
  } else {
    accumulate_bins<max_lanes, lanes16>(ws, p, rows, s);
  }
  // With eight columns a block, small systems waste less on fewer rows at
  // a time (measured: eight rows pay from five components on); with
  // sixteen, eight rows pay at every size (more sums side by side).
  if (Rows > 4 && (npar > 12 || width_of<Block> == 16)) {
    accumulate_outer_products<Rows, Block>(s, npar, p.nbins, rows);
  } else {
    accumulate_outer_products<4, lanes8>(s, npar, p.nbins, rows);
  }
  store_sums(ws, p, s);
  for (int32_t i = 0; i < npar; ++i) ws.dmod[i] = rows.dmod[p.nbins - 1][i];
  if (p.method == MIXFIT_METHOD_ML_SCALED) apply_area_total(ws, p, ytot, atot);
}

void build_portable(Workspace &ws, const Problem &p, float ytot, float atot) {
  build<4, lanes8>(ws, p, ytot, atot);
}

MIXFIT_AVX2 void build_avx2(Workspace &ws, const Problem &p, float ytot, float atot) {
  build<8, lanes8>(ws, p, ytot, atot);
}

MIXFIT_AVX512 void build_avx512(Workspace &ws, const Problem &p, float ytot, float atot) {
  build<8, lanes16>(ws, p, ytot, atot);
}

}  // namespace

void build_curvature(Workspace &ws, const Problem &p, float ytot, float atot) {
  by_vector_path(build_portable, build_avx2, build_avx512, ws, p, ytot, atot);
}

}  // namespace mixfit_core
