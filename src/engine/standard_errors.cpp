// Standard errors from the undamped curvature at the fitted parameters.
//
// The system is in relative steps s (a parameter moves to par * (1 + s)), so
// what it yields is the covariance of the s, and a parameter's error is |par|
// times the error of its s. The covariance takes the form that suits each
// measure for a histogram of independent Poisson counts:
// - chi-square: the inverse of half its Gauss-Newton curvature, which is the
//   Poisson information of the counts.
// - least squares: its Gauss-Newton curvature treats every bin alike, but a
//   count's variance grows with its expectation, so the plain inverse scaled
//   by the mean squared residual misjudges the errors (the means' by 20 to 45
//   per cent on ordinary histograms). The covariance is the sandwich
//   H^-1 W H^-1 with H the curvature and W the curvature that every bin
//   would give if weighted by its model value, scaled by twice the
//   dispersion chi2 / dof, which is 1 for Poisson counts and adapts to
//   counts on any other scale.
// - both likelihoods: the inverse of the curvature, the observed information.
//   The fraction likelihood's system leaves out its dependent last fraction.
//   The scaled likelihood depends on the areas only through their ratios, so
//   its curvature is singular along a common scaling of the areas: the
//   largest area is held fixed instead, which changes nothing the fit returns.
//
// Areas that the likelihoods return as ytot times a fraction carry the error
// of the fractions and, added to it, the Poisson variance of ytot itself
// (fraction^2 * ytot): in a histogram of independent Poisson counts the total
// fluctuates as well, and the errors then mean what they mean for the
// free-scale measures, whose areas absorb that fluctuation by themselves.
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

#include <cmath>
#include <limits>

#include "engine.hpp"
#include "simd.hpp"

namespace mixfit_core {
namespace {

// The curvature is accumulated in single precision, with a relative rounding
// of about 1e-6 in each entry after scaling: a curvature below this fraction
// of the largest cannot be told from zero.
constexpr double flat_curvature = 1e-5;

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
  // With eigenvectors, each gradient's coordinates along them. Here rather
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

MIXFIT_INLINE double system_entry(const Workspace &ws, int32_t r, int32_t c) {
  // Only the lower triangle holds the curvature.
  return double{r >= c ? ws.curv[r * curv_stride + c] : ws.curv[c * curv_stride + r]};
}

MIXFIT_INLINE bool row_is_zero(const Workspace &ws, int32_t i, int32_t nsys) {
  for (int32_t c = 0; c < nsys; ++c) {
    if (system_entry(ws, i, c) != 0.0) return false;
  }
  return true;
}

// The area the scaled likelihood holds fixed: the largest that the system
// can move, or -1 under any other measure.
MIXFIT_INLINE int32_t fixed_area(const Workspace &ws, const Problem &p) {
  if (p.method != MIXFIT_METHOD_ML_SCALED) return -1;
  const int32_t n = p.ncomp;
  int32_t best = -1;
  for (int32_t k = 0; k < n; ++k) {
    if (row_is_zero(ws, 2 * n + k, p.nsys())) continue;
    if (best < 0 || std::fabs(ws.par[2 * n + k]) > std::fabs(ws.par[2 * n + best])) best = k;
  }
  return best < 0 ? -1 : 2 * n + best;
}

// Fills the scaled, reduced system; false when an entry is not finite.
MIXFIT_INLINE bool reduce(const Workspace &ws, const Problem &p, double factor, Curvature &cv) {
  cv.nsys = p.nsys();
  const int32_t gauge = fixed_area(ws, p);
  cv.size = 0;
  for (int32_t i = 0; i < cv.nsys; ++i) {
    cv.kept[i] = (i == gauge || row_is_zero(ws, i, cv.nsys)) ? -1 : cv.size;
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
  return trace_of_inverse * flat_curvature * cv.size < 1.0;
}

// One Jacobi rotation that zeroes a[p][q], applied to both sides of a and to
// the eigenvectors.
MIXFIT_INLINE void rotate(Curvature &cv, int32_t p, int32_t q) {
  const double apq = cv.a[p][q];
  if (apq == 0.0) return;
  const double theta = (cv.a[q][q] - cv.a[p][p]) / (2.0 * apq);
  // The smaller root of t^2 + 2 theta t - 1 = 0; hypot keeps a huge theta finite.
  const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::hypot(theta, 1.0));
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
  cv.flat = flat_curvature * largest;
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

// The gradient of parameter i's relative step.
MIXFIT_INLINE void add_parameter(const Curvature &cv, int32_t i, Gradients &gr) {
  double g[max_par] = {};
  g[i] = 1.0;
  add_gradient(cv, g, gr);
}

// Each area's share of the total in the areas that a likelihood returns as
// ytot times that share.
MIXFIT_INLINE void returned_fractions(const Workspace &ws, const Problem &p, double *fraction) {
  const int32_t n = p.ncomp;
  const float *area = ws.par + 2 * n;
  double atot = 0.0;
  for (int32_t l = 0; l < n; ++l) atot += double{area[l]};
  for (int32_t l = 0; l < n; ++l) {
    fraction[l] = p.method == MIXFIT_METHOD_ML ? double{area[l]} : double{area[l]} / atot;
  }
}

// The gradient of ytot * fraction[k], the area a likelihood returns for
// component k.
MIXFIT_INLINE void add_returned_area(const Curvature &cv, const Problem &p, double ytot, const double *fraction,
                       int32_t k, Gradients &gr) {
  const int32_t n = p.ncomp;
  double g[max_par] = {};
  for (int32_t l = 0; l < n; ++l) {
    const int32_t i = 2 * n + l;
    if (i >= cv.nsys) continue;  // the dependent last fraction
    if (p.method == MIXFIT_METHOD_ML) {
      // The last fraction is one minus the others.
      g[i] = l == k ? ytot * fraction[l] : (k == n - 1 ? -ytot * fraction[l] : 0.0);
    } else if (cv.kept[i] >= 0) {
      // The fixed area of the scaled likelihood has no step.
      g[i] = ytot * fraction[k] * ((l == k ? 1.0 : 0.0) - fraction[l]);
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

// Variance of each function in gr: g' H^-1 g, or with a middle
// g' H^-1 W H^-1 g. NaN where the curvature does not determine it.
template <class Block>
MIXFIT_INLINE void variances(const Curvature &cv, const Middle *middle, Gradients &gr, double *var) {
  Columns &z = gr.h;
  clear_padding(z, cv.size);
  if (cv.eigen) {
    solve_by_eigenvectors(cv, z, gr.c, var);
  } else {
    solve_by_factor<Block>(cv, z, var);
  }
  if (middle != nullptr) {
    double sandwich[max_par];
    by_chunks<SandwichChunk, Block>(z.count, cv, *middle, z, sandwich);
    for (int32_t q = 0; q < z.count; ++q) {
      if (!std::isnan(var[q])) var[q] = middle->factor * sandwich[q];
    }
  }
  for (int32_t q = 0; q < z.count; ++q) {
    if (gr.outside[q]) var[q] = not_a_number;
  }
}

// Whether the fit returns its areas as ytot times fractions: the likelihoods do.
MIXFIT_INLINE bool returns_fractions(const Problem &p) {
  return p.method == MIXFIT_METHOD_ML || p.method == MIXFIT_METHOD_ML_SCALED;
}

// Variance of every quantity the fit reports an error for, solved in one
// batch: quantity i is parameter i, except that the areas of a likelihood
// are the ones it returns.
template <class Block>
MIXFIT_INLINE void error_variances(const Curvature &cv, const Middle *middle, const Problem &p, double ytot,
                     const double *fraction, double *var) {
  const int32_t n = p.ncomp;
  Gradients gr;
  for (int32_t i = 0; i < 3 * n; ++i) {
    if (i >= 2 * n && returns_fractions(p)) {
      add_returned_area(cv, p, ytot, fraction, i - 2 * n, gr);
    } else {
      add_parameter(cv, i, gr);
    }
  }
  variances<Block>(cv, middle, gr, var);
}

// Error of parameter i in its own units: |par| times the error of its step.
MIXFIT_INLINE double parameter_error(const Workspace &ws, int32_t i, double var) {
  return std::fabs(double{ws.par[i]}) * std::sqrt(var);
}

// The least-squares curvature with every bin weighted by its model value
// (negative values by 0). Every derivative of a bin's model value is
// proportional to its component values, so weighting cval by the square root
// of the model value weights the bin's outer product by the model value.
MIXFIT_INLINE void build_weighted_curvature(const Workspace &ws, const Problem &p, Workspace &weighted) {
  weighted = ws;
  float root[max_bins];
  for (int32_t j = 0; j < p.nbins; ++j) root[j] = std::sqrt(std::fmax(ws.mval[j], 0.0f));
  for (int32_t k = 0; k < p.ncomp; ++k) {
    float *c = weighted.cval + k * cval_stride;
    for (int32_t j = 0; j < p.nbins; ++j) c[j] = c[j] * root[j];
  }
  build_curvature(weighted, p, 0.0f, 0.0f);
}

// The middle in the coordinates of the reduced, scaled system, formed once:
// every parameter's error reads all of it.
MIXFIT_INLINE void scaled_middle(const Workspace &weighted, const Curvature &cv, Middle &middle) {
  for (int32_t a = 0; a < cv.size; ++a) {
    for (int32_t b = 0; b < cv.size; ++b) {
      middle.w[a][b] = system_entry(weighted, cv.index[a], cv.index[b]) * cv.scale[a] * cv.scale[b];
    }
  }
}

// The middle of the least-squares sandwich.
MIXFIT_INLINE void least_squares_middle(const Workspace &ws, const Problem &p, const GoodnessOfFit &gof,
                          const Curvature &cv, Middle &middle) {
  Workspace weighted;
  build_weighted_curvature(ws, p, weighted);
  scaled_middle(weighted, cv, middle);
  // With J the bins' derivatives, H = 2 J'J and W = 2 J' diag(m) J, so
  // (J'J)^-1 J' diag(dispersion * m) J (J'J)^-1 = 2 dispersion H^-1 W H^-1.
  middle.factor = gof.dof > 0 ? 2.0 * gof.chi2 / gof.dof : not_a_number;
}

MIXFIT_INLINE void fill_with_nan(const Problem &p, ComponentErrors &se) {
  for (int32_t k = 0; k < p.ncomp; ++k) {
    se.sigma[k] = not_a_number;
    se.mean[k] = not_a_number;
    se.area[k] = not_a_number;
  }
}

// The whole computation, inlined into one build for each vector width, whose
// solves hold blocks of Block.
template <class Block>
MIXFIT_INLINE bool errors_of_fit(const Workspace &ws, const Problem &p, float ytot, const GoodnessOfFit &gof,
                                 ComponentErrors &se) {
  const int32_t n = p.ncomp;
  const bool chi_square = p.method == MIXFIT_METHOD_CHI2;
  const bool least_squares = p.method == MIXFIT_METHOD_LSQ;

  Curvature cv;
  // The chi-square curvature is twice the information.
  if (!reduce(ws, p, chi_square ? 0.5 : 1.0, cv)) {
    fill_with_nan(p, se);
    return false;
  }
  if (!factor_without_flat_directions<Block>(cv)) decompose(cv);

  Middle middle;
  if (least_squares) least_squares_middle(ws, p, gof, cv, middle);
  const Middle *mid = least_squares ? &middle : nullptr;

  const bool returned_areas = returns_fractions(p);
  double fraction[max_comp] = {};
  if (returned_areas) returned_fractions(ws, p, fraction);
  double var[max_par];
  error_variances<Block>(cv, mid, p, double{ytot}, fraction, var);

  bool all = true;
  for (int32_t k = 0; k < n; ++k) {
    se.sigma[k] = parameter_error(ws, k, var[k]);
    se.mean[k] = parameter_error(ws, n + k, var[n + k]);
    // The returned area also carries the Poisson variance of ytot itself.
    se.area[k] = returned_areas
                     ? std::sqrt(var[2 * n + k] + fraction[k] * fraction[k] * double{ytot})
                     : parameter_error(ws, 2 * n + k, var[2 * n + k]);
    all = all && !std::isnan(se.sigma[k]) && !std::isnan(se.mean[k]) && !std::isnan(se.area[k]);
  }
  return all;
}

bool errors_portable(const Workspace &ws, const Problem &p, float ytot, const GoodnessOfFit &gof,
                     ComponentErrors &se) {
  return errors_of_fit<doubles2>(ws, p, ytot, gof, se);
}

MIXFIT_AVX2 bool errors_avx2(const Workspace &ws, const Problem &p, float ytot, const GoodnessOfFit &gof,
                             ComponentErrors &se) {
  return errors_of_fit<doubles4>(ws, p, ytot, gof, se);
}

MIXFIT_AVX512 bool errors_avx512(const Workspace &ws, const Problem &p, float ytot, const GoodnessOfFit &gof,
                                 ComponentErrors &se) {
  return errors_of_fit<doubles8>(ws, p, ytot, gof, se);
}

}  // namespace

bool standard_errors(const Workspace &ws, const Problem &p, float ytot, const GoodnessOfFit &gof,
                     ComponentErrors &se) {
  return by_vector_path(errors_portable, errors_avx2, errors_avx512, ws, p, ytot, gof, se);
}

}  // namespace mixfit_core
