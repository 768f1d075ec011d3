// Standard errors from the undamped curvature at the fitted parameters.
//
// The system is in the steps s of the parameter map's coordinates (a
// parameter moves by s times its unit: itself under a relative step, its
// component's sigma for a mean moved in sigmas), so what it yields is the
// covariance of the s, and a parameter's error is |unit| times the error of
// its s. The covariance takes the form that suits each measure for a
// histogram of independent Poisson counts:
// - chi-square: the inverse of half its Gauss-Newton curvature, which is the
//   Poisson information of the counts (of counts of the given variances,
//   for weighted counts).
// - least squares: its Gauss-Newton curvature treats every bin alike, but a
//   count's variance grows with its expectation, so the plain inverse scaled
//   by the mean squared residual misjudges the errors (the means' by 20 to 45
//   per cent on ordinary histograms). The covariance is the sandwich
//   H^-1 W H^-1 with H the curvature and W the curvature that every bin
//   would give if weighted by its count's variance (its model value, or
//   the given variance of a weighted count), scaled by twice the
//   dispersion chi2 / dof, which is 1 for Poisson counts and adapts to
//   counts on any other scale.
// - the likelihoods: the inverse of the curvature, the observed information.
//   A system that fits fractions leaves out their dependent last one. The
//   scaled likelihood depends on the areas only through their ratios, so
//   its curvature is singular along a common scaling of the areas: the
//   errors' map holds the largest area where it is instead, which changes
//   nothing the fit returns.
//
// Areas that a measure returns as ytot times a share (a fraction, an area
// over the area total, a fraction over the histogram's mass) carry the error
// of the shares and, added to it, the Poisson variance of ytot itself
// (share^2 * ytot; weighted counts' ytot = sum w y has the variance
// sum w^2 v = ytot too): in a histogram of independent Poisson counts the total
// fluctuates as well, and the errors then mean what they mean for the
// measures whose areas absorb that fluctuation by themselves.
//
// The covariance of every pair of returned parameters comes from the same
// solves; its diagonal holds the squares of the errors.
//
// A parameter whose row of the curvature is all zero (a relative step cannot
// move a parameter that is 0, nor a component that contributes nothing to
// any bin) is out of the system and has no error. The rest is scaled to a
// unit diagonal. A direction of negligible or negative curvature (singular,
// or not a minimum) leaves every quantity that has a component along it
// without error, and the others with the errors of the pseudo-inverse. A
// Cholesky factorisation proves most systems free of such directions; the
// others are decomposed into eigenvectors to find them.
#include "standard_errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine.hpp"
#include "simd.hpp"

namespace mixfit_core {
namespace {

// A curvature accumulated in single precision has a relative rounding of
// about 1e-6 in each entry after scaling, one in double about 1e-14 (sums
// of 100 bins whose terms partly cancel): a curvature below this fraction
// of the largest cannot be told from zero.
template <class T>
constexpr double flat_curvature = 1e-10;
template <>
inline constexpr double flat_curvature<float> = 1e-5;

// Share of a quantity's scaled gradient along flat directions beyond which its
// error is undetermined. Rounding alone tilts an eigenvector by about 1e-6 of
// the eigenvalue gap, a share of about 1e-12.
constexpr double flat_share = 1e-8;

constexpr int32_t max_sweeps = 60;  // Jacobi sweeps; 30 x 30 converges in about 10

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The system reduced to the coordinates the fit can move, scaled to a unit
// diagonal, and factorised.
struct Curvature {
  int32_t nsys = 0;            // coordinates of the fit's system
  int32_t size = 0;            // coordinates kept
  int32_t kept[max_par];       // position of each system coordinate among the kept, or -1
  int32_t index[max_par];      // system coordinate of each kept one
  double scale[max_par];       // 1 / sqrt|diagonal| of each kept coordinate
  double a[max_par][max_par];  // scaled curvature; eigenvalues on the diagonal after decompose
  double f[max_par][max_par];  // Cholesky factor (lower triangle), or eigenvectors by columns
  bool eigen = false;          // f holds eigenvectors
  double flat_fraction = 0.0;  // flat_curvature of the curvature's scalar type
  double flat = 0.0;           // eigenvalues at or below this are flat directions
};

// Right-hand sides side by side: x[a][q] is entry a of the q-th. A solve is a
// chain of dependent additions; the chains of independent right-hand sides
// overlap where one alone would wait on every addition. Each column goes
// through the same operations in the same order as it would alone, so its
// bits do not depend on the others. The columns beyond count are set to zero
// before a solve, which computes them too and never reads them back.
struct Columns {
  int32_t count = 0;
  double x[max_par][max_par];
};
static_assert(3 * max_comp <= max_par, "a column for each error a fit reports");

// The gradients of the quantities whose errors are wanted, in the scaled
// coordinates of the system (see add_gradient); the solves turn them into
// S^-1 h in place.
struct Gradients {
  Columns h;
  bool outside[max_par];  // the quantity moves a coordinate that is out of the system
  // With eigenvectors, each gradient's coordinates along them; with a
  // Cholesky factor, a copy of the gradients before the solve. Here rather
  // than in the solve, so that the compiler can lay the whole batch over the
  // stack of the least-squares middle's workspace, dead by then: two separate
  // arrays would deepen a fit's stack by one of them.
  Columns c;
};

// The middle of a sandwich covariance, when there is one: factor times a
// curvature, reduced and scaled like the system (see scaled_middle).
struct Middle {
  double w[max_par][max_par];
  double factor;
};

template <class T>
MIXFIT_INLINE double system_entry(const Workspace<T> &ws, int32_t r, int32_t c) {
  // Only the lower triangle holds the curvature.
  return static_cast<double>(r >= c ? ws.curv[r * ws.curv_stride + c] : ws.curv[c * ws.curv_stride + r]);
}

template <class T>
MIXFIT_INLINE bool row_is_zero(const Workspace<T> &ws, int32_t i, int32_t nsys) {
  for (int32_t c = 0; c < nsys; ++c) {
    if (system_entry(ws, i, c) != 0.0) return false;
  }
  return true;
}

// The map of the errors: the fit's, holding the largest area that the
// system can move where the measure has a free common scale of the areas.
template <class T>
MIXFIT_INLINE ParameterMap errors_map(const Workspace<T> &ws, const Problem &p) {
  if (rules_of(p.measure).free_scale != FreeScale::area_total) return p.map;
  const int32_t n = p.ncomp;
  int32_t best = -1;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t f = index_of(Role::area, k, n), c = coordinate_of(p.map, f);
    if (c < 0 || row_is_zero(ws, c, p.nsys())) continue;
    if (best < 0 || std::fabs(ws.par[f]) > std::fabs(ws.par[best])) best = f;
  }
  return best < 0 ? p.map : holding(p.map, best);
}

// Fills the scaled, reduced system; false when an entry is not finite.
template <class T>
MIXFIT_INLINE bool reduce(const Workspace<T> &ws, const Problem &p, double factor, Curvature &cv) {
  cv.nsys = p.nsys();
  cv.flat_fraction = flat_curvature<T>;
  const ParameterMap kept = errors_map(ws, p);
  cv.size = 0;
  for (int32_t i = 0; i < cv.nsys; ++i) {
    const bool held = coordinate_of(kept, p.map.full[i]) < 0;
    cv.kept[i] = (held || row_is_zero(ws, i, cv.nsys)) ? -1 : cv.size;
    if (cv.kept[i] >= 0) cv.index[cv.size++] = i;
  }
  for (int32_t a = 0; a < cv.size; ++a) {
    const double d = std::fabs(factor * system_entry(ws, cv.index[a], cv.index[a]));
    cv.scale[a] = d > 0.0 ? 1.0 / std::sqrt(d) : 1.0;
  }
  for (int32_t a = 0; a < cv.size; ++a) {
    for (int32_t b = 0; b < cv.size; ++b) {
      cv.a[a][b] = factor * system_entry(ws, cv.index[a], cv.index[b]) * cv.scale[a] * cv.scale[b];
      if (!std::isfinite(cv.a[a][b])) return false;
    }
  }
  return true;
}

// Zeros in the columns beyond count of the first rows rows.
MIXFIT_INLINE void clear_padding(Columns &h, int32_t rows) {
  for (int32_t a = 0; a < rows; ++a) {
    for (int32_t q = h.count; q < max_par; ++q) h.x[a][q] = 0.0;
  }
}

// Doubles side by side: a block of columns in one vector (two, four or eight
// lanes), moved in and out by reference only (load, store) like the float lanes.
typedef double doubles2 __attribute__((vector_size(16)));
typedef double doubles4 __attribute__((vector_size(32)));
typedef double doubles8 __attribute__((vector_size(64)));

// Blocks a pass over the rows holds in registers: a chunk of columns.
constexpr int32_t chunk_blocks = 4;

// The first column of block b of the chunk from column first: a block that
// would reach past the row ends with it instead, and then does some columns
// of the block before it over again. Both compute those columns from the same
// values by the same operations, so both store the same bits; the kernels
// load all blocks of a row before they store any.
template <class Block>
MIXFIT_INLINE int32_t block_start(int32_t first, int32_t b) {
  const int32_t start = first + b * width_of<Block>;
  return start < max_par - width_of<Block> ? start : max_par - width_of<Block>;
}

// A block moved back never reaches into an earlier chunk, whose columns are
// already final.
template <class Block>
constexpr bool blocks_stay_in_their_chunk =
    (max_par - 1) / (chunk_blocks * width_of<Block>) * (chunk_blocks * width_of<Block>) <= max_par - width_of<Block>;
static_assert(blocks_stay_in_their_chunk<doubles2> && blocks_stay_in_their_chunk<doubles4> &&
                  blocks_stay_in_their_chunk<doubles8>,
              "the last chunk of a row holds its last block");

// Kernel<Block, n>::run(first, args...) for every chunk of the first count
// columns, from column first on, with n the blocks that reach column count.
// The chunks go through the rows one after the other, each column keeping
// its own operations in their order.
template <template <class, int32_t> class Kernel, class Block, class... Args>
MIXFIT_INLINE void by_chunks(int32_t count, Args &...args) {
  constexpr int32_t w = width_of<Block>;
  for (int32_t first = 0; first < count; first += chunk_blocks * w) {
    const int32_t blocks = (count - first + w - 1) / w;
    if (blocks >= 4) {
      Kernel<Block, 4>::run(first, args...);
    } else if (blocks == 3) {
      Kernel<Block, 3>::run(first, args...);
    } else if (blocks == 2) {
      Kernel<Block, 2>::run(first, args...);
    } else {
      Kernel<Block, 1>::run(first, args...);
    }
  }
}
static_assert(chunk_blocks == 4, "by_chunks has a case for every count of blocks");

// Substitution with the Cholesky factor L in f, for a chunk of columns:
// h = L^-1 h row by row from the first, each entry of row i taking its
// updates from rows 0 to i - 1 in that order; or, Transposed, y = L^-T y
// from the last row, row i from rows i + 1 on, in order.
template <bool Transposed>
struct Substitution {
  template <class Block, int32_t Blocks>
  struct Chunk {
    MIXFIT_INLINE static void run(int32_t first, const Curvature &cv, Columns &h) {
      int32_t at[Blocks];
      for (int32_t b = 0; b < Blocks; ++b) at[b] = block_start<Block>(first, b);
      for (int32_t row = 0; row < cv.size; ++row) {
        const int32_t i = Transposed ? cv.size - 1 - row : row;
        Block r[Blocks];
        for (int32_t b = 0; b < Blocks; ++b) load(r[b], &h.x[i][at[b]]);
        for (int32_t k = Transposed ? i + 1 : 0; k < (Transposed ? cv.size : i); ++k) {
          const double f = Transposed ? cv.f[k][i] : cv.f[i][k];
          for (int32_t b = 0; b < Blocks; ++b) {
            Block x;
            load(x, &h.x[k][at[b]]);
            r[b] = r[b] - f * x;
          }
        }
        const double d = cv.f[i][i];
        for (int32_t b = 0; b < Blocks; ++b) {
          r[b] = r[b] / d;
          store(&h.x[i][at[b]], r[b]);
        }
      }
    }
  };
};

// h = L^-1 h for every column (zeros beyond count).
template <class Block>
MIXFIT_INLINE void forward_solve(const Curvature &cv, Columns &h) {
  by_chunks<Substitution<false>::Chunk, Block>(h.count, cv, h);
}

// y = L^-T y for every column (zeros beyond count).
template <class Block>
MIXFIT_INLINE void backward_solve(const Curvature &cv, Columns &y) {
  by_chunks<Substitution<true>::Chunk, Block>(y.count, cv, y);
}

// Cholesky factor of the scaled curvature into f. True when it proves that
// no direction is flat: the largest eigenvalue is at most the trace, size,
// and the smallest at least 1 / trace(S^-1).
template <class Block>
MIXFIT_INLINE bool factor_without_flat_directions(Curvature &cv) {
  for (int32_t j = 0; j < cv.size; ++j) {
    for (int32_t i = j; i < cv.size; ++i) {
      double t = cv.a[i][j];
      for (int32_t k = 0; k < j; ++k) t -= cv.f[i][k] * cv.f[j][k];
      if (i == j && !(t > 0.0)) return false;
      cv.f[i][j] = i == j ? std::sqrt(t) : t / cv.f[j][j];
    }
  }
  // trace(S^-1) is the sum of the squares of L^-1, solved from the identity.
  Columns y;
  y.count = cv.size;
  for (int32_t k = 0; k < cv.size; ++k) {
    for (int32_t i = 0; i < max_par; ++i) y.x[k][i] = k == i ? 1.0 : 0.0;
  }
  forward_solve<Block>(cv, y);
  double trace_of_inverse = 0.0;
  for (int32_t i = 0; i < cv.size; ++i) {
    for (int32_t k = 0; k < cv.size; ++k) trace_of_inverse += y.x[k][i] * y.x[k][i];
  }
  return trace_of_inverse * cv.flat_fraction * cv.size < 1.0;
}

// One Jacobi rotation that zeroes a[p][q], applied to both sides of a and to
// the eigenvectors.
MIXFIT_INLINE void rotate(Curvature &cv, int32_t p, int32_t q) {
  const double apq = cv.a[p][q];
  if (apq == 0.0) return;
  const double theta = (cv.a[q][q] - cv.a[p][p]) / (2.0 * apq);
  // The smaller root of t^2 + 2 theta t - 1 = 0. Beyond 2^30, theta^2 + 1
  // rounds to theta^2, so sqrt(theta^2 + 1) is |theta|: taken as that, a huge
  // theta stays finite. Only correctly rounded operations, where the
  // platform's hypot would give other bits on another build.
  const double a = std::fabs(theta);
  const double t = (theta >= 0.0 ? 1.0 : -1.0) / (a + (a < 0x1p30 ? std::sqrt(a * a + 1.0) : a));
  const double c = 1.0 / std::sqrt(t * t + 1.0);
  const double s = t * c;
  const double tau = s / (1.0 + c);
  cv.a[p][p] -= t * apq;
  cv.a[q][q] += t * apq;
  cv.a[p][q] = 0.0;
  cv.a[q][p] = 0.0;
  for (int32_t r = 0; r < cv.size; ++r) {
    if (r != p && r != q) {
      const double arp = cv.a[r][p];
      const double arq = cv.a[r][q];
      cv.a[r][p] = cv.a[p][r] = arp - s * (arq + tau * arp);
      cv.a[r][q] = cv.a[q][r] = arq + s * (arp - tau * arq);
    }
    const double vrp = cv.f[r][p];
    const double vrq = cv.f[r][q];
    cv.f[r][p] = vrp - s * (vrq + tau * vrp);
    cv.f[r][q] = vrq + s * (vrp - tau * vrq);
  }
}

MIXFIT_INLINE double off_diagonal_norm(const Curvature &cv) {
  double off = 0.0;
  for (int32_t p = 0; p < cv.size; ++p) {
    for (int32_t q = p + 1; q < cv.size; ++q) off += cv.a[p][q] * cv.a[p][q];
  }
  return off;
}

// Eigenvalues and eigenvectors by cyclic Jacobi rotations, until the
// off-diagonal part is negligible.
MIXFIT_INLINE void decompose(Curvature &cv) {
  cv.eigen = true;
  for (int32_t a = 0; a < cv.size; ++a) {
    for (int32_t b = 0; b < cv.size; ++b) cv.f[a][b] = a == b ? 1.0 : 0.0;
  }
  double diagonal = 0.0;
  for (int32_t p = 0; p < cv.size; ++p) diagonal += cv.a[p][p] * cv.a[p][p];
  for (int32_t sweep = 0; sweep < max_sweeps; ++sweep) {
    if (off_diagonal_norm(cv) <= 1e-30 * diagonal) break;
    for (int32_t p = 0; p < cv.size; ++p) {
      for (int32_t q = p + 1; q < cv.size; ++q) rotate(cv, p, q);
    }
  }
  double largest = 0.0;
  for (int32_t p = 0; p < cv.size; ++p) largest = std::fmax(largest, cv.a[p][p]);
  cv.flat = cv.flat_fraction * largest;
}

// Column q of h: z = S^-1 h in place and var[q] = h' S^-1 h = |L^-1 h|^2.
template <class Block>
MIXFIT_INLINE void solve_by_factor(const Curvature &cv, Columns &h, double *var) {
  forward_solve<Block>(cv, h);
  for (int32_t q = 0; q < h.count; ++q) var[q] = 0.0;
  for (int32_t k = 0; k < cv.size; ++k) {
    for (int32_t q = 0; q < h.count; ++q) var[q] += h.x[k][q] * h.x[k][q];
  }
  backward_solve<Block>(cv, h);
}

// Column q of h: z = S^+ h in place and var[q] = h' S^+ h, or NaN when h has
// a component along a flat direction. c.x[m][q] receives column q's
// coordinate along eigenvector m.
MIXFIT_INLINE void solve_by_eigenvectors(const Curvature &cv, Columns &h, Columns &c, double *var) {
  c.count = h.count;
  for (int32_t m = 0; m < cv.size; ++m) {
    for (int32_t q = 0; q < h.count; ++q) c.x[m][q] = 0.0;
    for (int32_t a = 0; a < cv.size; ++a) {
      for (int32_t q = 0; q < h.count; ++q) c.x[m][q] += cv.f[a][m] * h.x[a][q];
    }
  }
  double total[max_par] = {};
  double flat[max_par] = {};
  for (int32_t q = 0; q < h.count; ++q) var[q] = 0.0;
  for (int32_t a = 0; a < cv.size; ++a) {
    for (int32_t q = 0; q < h.count; ++q) h.x[a][q] = 0.0;
  }
  for (int32_t m = 0; m < cv.size; ++m) {
    const bool is_flat = !(cv.a[m][m] > cv.flat);
    for (int32_t q = 0; q < h.count; ++q) {
      const double square = c.x[m][q] * c.x[m][q];
      total[q] += square;
      if (is_flat) {
        flat[q] += square;
      } else {
        var[q] += square / cv.a[m][m];
      }
    }
    if (is_flat) continue;
    for (int32_t a = 0; a < cv.size; ++a) {
      for (int32_t q = 0; q < h.count; ++q) h.x[a][q] += cv.f[a][m] * (c.x[m][q] / cv.a[m][m]);
    }
  }
  for (int32_t q = 0; q < h.count; ++q) {
    if (flat[q] > flat_share * total[q]) var[q] = not_a_number;
  }
}

// Adds gradient g (one entry per system coordinate) of a linear function of
// the relative steps as the next column, in the scaled coordinates.
MIXFIT_INLINE void add_gradient(const Curvature &cv, const double *g, Gradients &gr) {
  const int32_t q = gr.h.count++;
  gr.outside[q] = false;
  for (int32_t i = 0; i < cv.nsys; ++i) {
    const int32_t a = cv.kept[i];
    if (a >= 0) {
      gr.h.x[a][q] = g[i] * cv.scale[a];
    } else if (g[i] != 0.0) {
      gr.outside[q] = true;
    }
  }
}

// The gradient of coordinate i's step; a held parameter (i = -1) has none,
// and so no variance.
MIXFIT_INLINE void add_coordinate(const Curvature &cv, int32_t i, Gradients &gr) {
  double g[max_par] = {};
  if (i >= 0) g[i] = 1.0;
  add_gradient(cv, g, gr);
}

// Each area's share of the total in the areas that a measure returns as
// ytot times that share (measures.hpp, returned_area).
template <class T>
MIXFIT_INLINE void returned_shares(const Workspace<T> &ws, const Problem &p, const FitState<T> &st, double *share) {
  const int32_t n = p.ncomp;
  const T *area = ws.par + index_of(Role::area, 0, n);
  double atot = 0.0;
  for (int32_t l = 0; l < n; ++l) atot += static_cast<double>(area[l]);
  for (int32_t l = 0; l < n; ++l) {
    const double a = static_cast<double>(area[l]);
    switch (p.measure) {
      case Measure::scaled_likelihood:
        share[l] = a / atot;
        break;
      case Measure::multinomial:
        share[l] = a / static_cast<double>(st.mass);
        break;
      default:
        share[l] = a;
    }
  }
}

// The gradient of ytot * share[k], the area the measure returns for
// component k, with respect to the system's coordinates.
template <class T>
MIXFIT_INLINE void add_returned_area(const Workspace<T> &ws, const Curvature &cv, const Problem &p,
                                     const FitState<T> &st, const double *share, int32_t k, Gradients &gr) {
  const int32_t n = p.ncomp;
  const double ytot = static_cast<double>(st.ytot);
  double g[max_par] = {};
  for (int32_t l = 0; l < n; ++l) {
    const int32_t f = index_of(Role::area, l, n), i = coordinate_of(p.map, f);
    if (i < 0) continue;  // the dependent last fraction
    switch (p.measure) {
      case Measure::scaled_likelihood:
        // The area the errors' map holds has no step.
        if (cv.kept[i] >= 0) g[i] = ytot * share[k] * ((l == k ? 1.0 : 0.0) - share[l]);
        break;
      default: {
        // A fraction's own step, or the last fraction's, which is one less
        // the others.
        const double fraction = static_cast<double>(ws.par[f]);
        const double own = l == k ? fraction : (index_of(Role::area, k, n) == p.map.dependent ? -fraction : 0.0);
        g[i] = ytot * own;
      }
    }
  }
  if (p.measure == Measure::multinomial) {
    // Over the histogram's mass M: d(f/M) = df / M - (f / M) dM / M.
    const double mass = static_cast<double>(st.mass);
    for (int32_t i = 0; i < cv.nsys; ++i) {
      g[i] = g[i] / mass - ytot * share[k] * static_cast<double>(ws.mass_grad[i]) / mass;
    }
  }
  add_gradient(cv, g, gr);
}

// sandwich[q] = the sum of z[a][q] * w[a][b] * z[b][q] over a and b in
// order, for a chunk of columns.
template <class Block, int32_t Blocks>
struct SandwichChunk {
  MIXFIT_INLINE static void run(int32_t first, const Curvature &cv, const Middle &middle, const Columns &z,
                                double *sandwich) {
    int32_t at[Blocks];
    for (int32_t b = 0; b < Blocks; ++b) at[b] = block_start<Block>(first, b);
    Block sum[Blocks];
    for (int32_t b = 0; b < Blocks; ++b) sum[b] = Block{};
    for (int32_t a = 0; a < cv.size; ++a) {
      Block za[Blocks];
      for (int32_t b = 0; b < Blocks; ++b) load(za[b], &z.x[a][at[b]]);
      for (int32_t c = 0; c < cv.size; ++c) {
        const double wac = middle.w[a][c];
        for (int32_t b = 0; b < Blocks; ++b) {
          Block zc;
          load(zc, &z.x[c][at[b]]);
          sum[b] = sum[b] + za[b] * wac * zc;
        }
      }
    }
    for (int32_t b = 0; b < Blocks; ++b) store(sandwich + at[b], sum[b]);
  }
};

// The covariance of every pair of the functions a batch solves, the
// returned parameters' in the end.
using Products = double[max_par][max_par];

// product[q][r] = the sum over rows a of x[a][q] y[a][r], row by row so
// that the inner loop runs along a whole row of y (its columns beyond count
// are zero), and skipping the zeros of x, which a gradient of one
// coordinate is but for one row.
MIXFIT_INLINE void products(const Columns &x, const Columns &y, int32_t rows, Products &product) {
  for (int32_t q = 0; q < x.count; ++q) {
    for (int32_t r = 0; r < max_par; ++r) product[q][r] = 0.0;
  }
  for (int32_t a = 0; a < rows; ++a) {
    for (int32_t q = 0; q < x.count; ++q) {
      const double xq = x.x[a][q];
      if (xq == 0.0) continue;
      for (int32_t r = 0; r < max_par; ++r) product[q][r] += xq * y.x[a][r];
    }
  }
}

// product[q][r] = factor z_q' W z_r for every pair, from W z formed once.
MIXFIT_INLINE void sandwich_products(const Curvature &cv, const Middle &middle, const Columns &z,
                                     Products &product) {
  Columns wz;
  for (int32_t a = 0; a < cv.size; ++a) {
    for (int32_t r = 0; r < max_par; ++r) wz.x[a][r] = 0.0;
    for (int32_t c = 0; c < cv.size; ++c) {
      const double w = middle.factor * middle.w[a][c];
      for (int32_t r = 0; r < max_par; ++r) wz.x[a][r] += w * z.x[c][r];
    }
  }
  wz.count = z.count;
  products(z, wz, cv.size, product);
}

// product[q][r] = h_q' S^+ h_r = the sum over the directions m that are
// not flat of c[m][q] c[m][r] / lambda_m, from the gradients' coordinates
// along the eigenvectors.
MIXFIT_INLINE void eigen_products(const Curvature &cv, const Columns &c, Products &product) {
  for (int32_t q = 0; q < c.count; ++q) {
    for (int32_t r = 0; r < max_par; ++r) product[q][r] = 0.0;
  }
  for (int32_t m = 0; m < cv.size; ++m) {
    if (!(cv.a[m][m] > cv.flat)) continue;
    for (int32_t q = 0; q < c.count; ++q) {
      const double cq = c.x[m][q] / cv.a[m][m];
      for (int32_t r = 0; r < c.count; ++r) product[q][r] += cq * c.x[m][r];
    }
  }
}

// Variance of each function in gr: g' H^-1 g, or with a middle
// g' H^-1 W H^-1 g, and the covariance of every pair in product. NaN where
// the curvature does not determine it.
template <class Block>
MIXFIT_INLINE void variances(const Curvature &cv, const Middle *middle, Gradients &gr, double *var,
                             Products &product) {
  Columns &z = gr.h;
  clear_padding(z, cv.size);
  if (cv.eigen) {
    solve_by_eigenvectors(cv, z, gr.c, var);
  } else {
    gr.c = z;
    solve_by_factor<Block>(cv, z, var);
  }
  if (middle != nullptr) {
    double sandwich[max_par];
    by_chunks<SandwichChunk, Block>(z.count, cv, *middle, z, sandwich);
    for (int32_t q = 0; q < z.count; ++q) {
      if (!std::isnan(var[q])) var[q] = middle->factor * sandwich[q];
    }
    sandwich_products(cv, *middle, z, product);
  } else if (cv.eigen) {
    eigen_products(cv, gr.c, product);
  } else {
    // H' S^-1 H, with S^-1 H solved in z and H kept in c.
    products(gr.c, z, cv.size, product);
  }
  for (int32_t q = 0; q < z.count; ++q) product[q][q] = var[q];
  for (int32_t q = 0; q < z.count; ++q) {
    if (gr.outside[q]) var[q] = not_a_number;
  }
  for (int32_t q = 0; q < z.count; ++q) {
    for (int32_t r = 0; r < z.count; ++r) {
      if (std::isnan(var[q]) || std::isnan(var[r])) product[q][r] = not_a_number;
    }
  }
}

// Variance of every quantity the fit reports an error for, and the
// covariance of every pair, solved in one batch: quantity i is parameter
// i's coordinate, except that the areas a measure returns as shares of
// ytot are those it returns.
template <class Block, class T>
MIXFIT_INLINE void error_variances(const Workspace<T> &ws, const Curvature &cv, const Middle *middle,
                                   const Problem &p, const FitState<T> &st, const double *share, double *var,
                                   Products &product) {
  Gradients gr;
  const int32_t n = p.ncomp;
  gr.h.count = 0;
  for (int32_t i = 0; i < p.npar(); ++i) {
    if (role_of(i, n) == Role::area && rules_of(p.measure).total_tied) {
      add_returned_area(ws, cv, p, st, share, component_of(i, n), gr);
    } else {
      add_coordinate(cv, coordinate_of(p.map, i), gr);
    }
  }
  variances<Block>(cv, middle, gr, var, product);
}

// What one unit of the step of parameter i's coordinate changes it by: 0
// for a held parameter.
template <class T>
MIXFIT_INLINE double unit_of(const Workspace<T> &ws, const Problem &p, int32_t i) {
  const int32_t c = coordinate_of(p.map, i);
  return c < 0 ? 0.0 : static_cast<double>(step_unit(p.map, p.ncomp, ws.par, c));
}

// The least-squares middle: every bin weighted by the variance of its
// count, its model value for Poisson counts (negative values by 0), the
// given one for weighted counts. Every derivative of a bin's model value is
// proportional to the values it is formed from, so scaling those by the
// square root of the variance weights the bin's outer product by it. The
// build reads the model of ws and leaves its system in the workspace's
// weighted arrays, the fit's own system untouched.
template <class T>
MIXFIT_INLINE Workspace<T> build_weighted_curvature(const Workspace<T> &ws, const Problem &p) {
  Workspace<T> weighted = ws;
  weighted.curv = ws.weighted_curv;
  weighted.grad = ws.weighted_grad;
  weighted.mass_grad = ws.weighted_mass_grad;
  T *root = ws.bin_scratch;
  for (int32_t j = 0; j < p.regions(); ++j) {
    const T variance = p.weighted() ? bin_variance(ws.ybin[j], ws.wbin[j], ws.mval[j]) : ws.mval[j];
    root[j] = std::sqrt(std::fmax(variance, T(0)));
  }
  build_scaled_curvature(weighted, p, root);
  return weighted;
}

// The middle in the coordinates of the reduced, scaled system, formed once:
// every parameter's error reads all of it.
template <class T>
MIXFIT_INLINE void scaled_middle(const Workspace<T> &weighted, const Curvature &cv, Middle &middle) {
  for (int32_t a = 0; a < cv.size; ++a) {
    for (int32_t b = 0; b < cv.size; ++b) {
      middle.w[a][b] = system_entry(weighted, cv.index[a], cv.index[b]) * cv.scale[a] * cv.scale[b];
    }
  }
}

// The middle of the least-squares sandwich.
template <class T>
MIXFIT_INLINE void least_squares_middle(const Workspace<T> &ws, const Problem &p, const GoodnessOfFit &gof,
                                        const Curvature &cv, Middle &middle) {
  scaled_middle(build_weighted_curvature(ws, p), cv, middle);
  // With J the bins' derivatives, H = 2 J'J and W = 2 J' diag(m) J, so
  // (J'J)^-1 J' diag(dispersion * m) J (J'J)^-1 = 2 dispersion H^-1 W H^-1.
  middle.factor = gof.dof > 0 ? 2.0 * gof.chi2 / gof.dof : not_a_number;
}

// The covariance of the returned parameters, in place from that of the
// quantities: each scaled by its unit, the returned areas' shares of ytot
// also by the Poisson variance of ytot itself.
template <class T>
MIXFIT_INLINE void returned_covariance(const Workspace<T> &ws, const Problem &p, const FitState<T> &st,
                                       const double *share, ComponentErrors &se) {
  const int32_t npar = p.npar(), n = p.ncomp;
  const bool tied = rules_of(p.measure).total_tied;
  double scale[max_par];
  const auto area = [n](int32_t f) { return role_of(f, n) == Role::area; };
  for (int32_t i = 0; i < npar; ++i) scale[i] = tied && area(i) ? 1.0 : unit_of(ws, p, i);
  for (int32_t i = 0; i < npar; ++i) {
    for (int32_t l = 0; l < npar; ++l) {
      double &c = se.covariance[i][l];
      c = scale[i] * scale[l] * c;
      if (tied && area(i) && area(l)) c += share[component_of(i, n)] * share[component_of(l, n)] * static_cast<double>(st.ytot);
    }
  }
}

// The whole computation, inlined into one build for each vector width, whose
// solves hold blocks of Block.
template <class Block, class T>
MIXFIT_INLINE bool errors_of_fit(const Workspace<T> &ws, const Problem &p, const FitState<T> &st,
                                 const GoodnessOfFit &gof, ComponentErrors &se) {
  const int32_t n = p.ncomp;
  const Covariance form = rules_of(p.measure).covariance;
  clear_errors(se);

  Curvature cv;
  // The chi-square curvature is twice the information.
  if (!reduce(ws, p, form == Covariance::half_inverse ? 0.5 : 1.0, cv)) return false;
  if (!factor_without_flat_directions<Block>(cv)) decompose(cv);

  Middle middle;
  if (form == Covariance::sandwich) least_squares_middle(ws, p, gof, cv, middle);
  const Middle *mid = form == Covariance::sandwich ? &middle : nullptr;

  const bool tied = rules_of(p.measure).total_tied;
  double share[max_comp] = {};
  if (tied) returned_shares(ws, p, st, share);
  double var[max_par];
  error_variances<Block>(ws, cv, mid, p, st, share, var, se.covariance);

  bool all = true;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t sigma = index_of(Role::sigma, k, n), mean = index_of(Role::mean, k, n);
    const int32_t area = index_of(Role::area, k, n);
    se.sigma[k] = std::fabs(unit_of(ws, p, sigma)) * std::sqrt(var[sigma]);
    se.mean[k] = std::fabs(unit_of(ws, p, mean)) * std::sqrt(var[mean]);
    // A returned share of ytot also carries the Poisson variance of ytot.
    se.area[k] = tied ? std::sqrt(var[area] + share[k] * share[k] * static_cast<double>(st.ytot))
                      : std::fabs(unit_of(ws, p, area)) * std::sqrt(var[area]);
    all = all && !std::isnan(se.sigma[k]) && !std::isnan(se.mean[k]) && !std::isnan(se.area[k]);
  }
  for (int32_t t = 0; t < p.nbackground; ++t) {
    const int32_t f = background_index(t, n);
    se.background[t] = std::fabs(unit_of(ws, p, f)) * std::sqrt(var[f]);
    all = all && !std::isnan(se.background[t]);
  }
  returned_covariance(ws, p, st, share, se);
  return all;
}

template <class T>
bool errors_portable(const Workspace<T> &ws, const Problem &p, const FitState<T> &st, const GoodnessOfFit &gof,
                     ComponentErrors &se) {
  return errors_of_fit<doubles2>(ws, p, st, gof, se);
}

template <class T>
MIXFIT_AVX2 bool errors_avx2(const Workspace<T> &ws, const Problem &p, const FitState<T> &st,
                             const GoodnessOfFit &gof, ComponentErrors &se) {
  return errors_of_fit<doubles4>(ws, p, st, gof, se);
}

template <class T>
MIXFIT_AVX512 bool errors_avx512(const Workspace<T> &ws, const Problem &p, const FitState<T> &st,
                                 const GoodnessOfFit &gof, ComponentErrors &se) {
  return errors_of_fit<doubles8>(ws, p, st, gof, se);
}

}  // namespace

void clear_errors(ComponentErrors &se) {
  for (int32_t k = 0; k < max_comp; ++k) {
    se.sigma[k] = not_a_number;
    se.mean[k] = not_a_number;
    se.area[k] = not_a_number;
  }
  for (double &b : se.background) b = not_a_number;
  for (auto &row : se.covariance) {
    for (double &v : row) v = not_a_number;
  }
}

template <class T>
bool standard_errors(const Workspace<T> &ws, const Problem &p, const FitState<T> &st, const GoodnessOfFit &gof,
                     ComponentErrors &se) {
  return by_vector_path(errors_portable<T>, errors_avx2<T>, errors_avx512<T>, ws, p, st, gof, se);
}

template bool standard_errors(const Workspace<float> &, const Problem &, const FitState<float> &,
                              const GoodnessOfFit &, ComponentErrors &);
template bool standard_errors(const Workspace<double> &, const Problem &, const FitState<double> &,
                              const GoodnessOfFit &, ComponentErrors &);

}  // namespace mixfit_core
