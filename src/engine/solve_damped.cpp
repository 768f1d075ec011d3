// The damped system (C + lambda I) s = g: backup, solve, restore.
//
// C lives in the lower triangle of curv. The elimination changes only the
// lower triangle below row 0, the diagonal from entry 1 and grad from entry
// 1, so the backup fits where the solver never looks: the transposed lower
// triangle above the diagonal, grad in row 0 and the diagonal in dsave.
#include <cmath>
#include <limits>
#include <type_traits>

#include "bounds.hpp"
#include "engine.hpp"
#include "simd.hpp"

namespace mixfit_core {
namespace {

template <class T>
MIXFIT_INLINE T &at(Workspace<T> &ws, int32_t r, int32_t c) {
  return ws.curv[r * ws.curv_stride + c];
}
template <class T>
MIXFIT_INLINE T at(const Workspace<T> &ws, int32_t r, int32_t c) {
  return ws.curv[r * ws.curv_stride + c];
}

}  // namespace

template <class T>
void save_system(Workspace<T> &ws, int32_t npar) {
  // The solver never needs entry 0 back, as it only ever adds damping to it;
  // undamp_system does.
  ws.dsave[0] = at(ws, 0, 0);
  for (int32_t i = 1; i < npar; ++i) {
    ws.dsave[i] = at(ws, i, i);
    at(ws, 0, i) = ws.grad[i];
  }
  for (int32_t r = 1; r + 1 < npar; ++r) {
    for (int32_t c = r + 1; c < npar; ++c) at(ws, r, c) = at(ws, c, r);
  }
}

namespace {

// The system while it is eliminated: a copy of the damped lower triangle
// whose rows have room to the right, so that every row update runs in whole
// blocks (the entries right of the diagonal are scratch), and of grad.
// Block: the vector the rows are updated with. A block may start at the
// diagonal and reach its width - 1 columns past it.
template <class Block>
constexpr int32_t row_room = max_par + width_of<Block>;

template <class T, class Block>
struct Elimination {
  static constexpr int32_t room = row_room<Block>;
  T a[max_par * room];
  T g[max_par];
  T factor[room];  // 0 beyond the system, for the blocks' scratch columns
};

template <class T, class Block>
MIXFIT_INLINE void copy_system(const Workspace<T> &ws, int32_t nsys, Elimination<T, Block> &e) {
  constexpr int32_t row_room = Elimination<T, Block>::room;
  for (T &g : e.g) g = T(0);
  for (int32_t j = 0; j < nsys; ++j) {
    for (int32_t i = 0; i < max_par; ++i) e.a[j * row_room + i] = ws.curv[j * ws.curv_stride + i];
    for (int32_t i = max_par; i < row_room; ++i) e.a[j * row_room + i] = T(0);
    e.g[j] = ws.grad[j];
  }
  for (T &f : e.factor) f = T(0);
}

// Gaussian elimination without pivoting on the symmetric lower triangle. A
// zero pivot gives infinities or NaNs, whose trial then fails its measure.
// Step k changes only columns k+1 on, so its factors can all be formed
// first and each row then updated along its consecutive entries.
template <class T, class Block>
MIXFIT_INLINE void eliminate(Elimination<T, Block> &e, int32_t nsys) {
  constexpr int32_t row_room = Elimination<T, Block>::room;
  for (int32_t k = 0; k + 1 < nsys; ++k) {
    const T pivot = e.a[k * row_room + k];
    for (int32_t i = k + 1; i < nsys; ++i) e.factor[i] = e.a[i * row_room + k] / pivot;
    const T gk = e.g[k];
    for (int32_t i = k + 1; i < nsys; ++i) e.g[i] = e.g[i] - gk * e.factor[i];
    for (int32_t j = k + 1; j < nsys; ++j) {
      T *row = e.a + j * row_room;
      const T cjk = row[k];
      for (int32_t b = k + 1; b <= j; b += width_of<Block>) {
        Block r, f;
        load(r, row + b);
        load(f, e.factor + b);
        r = r - cjk * f;
        store(row + b, r);
      }
    }
  }
}

// Back-substitution from the reduced grad g, reading the reduced rows from
// the columns below the diagonal (a(j, k) with j >= k). T: float for one
// try, or a vector with one try in each lane.
template <class T, class Reduced>
MIXFIT_INLINE void back_substitute(const T *g, Reduced a, int32_t nsys, T *step) {
  const int32_t last = nsys - 1;
  step[last] = g[last] / a(last, last);
  for (int32_t k = nsys - 2; k >= 0; --k) {
    T t = g[k];
    for (int32_t j = k + 1; j < nsys; ++j) t = t - step[j] * a(j, k);
    step[k] = t / a(k, k);
  }
}

// Trial t of trial, a scalar for one try or a vector with one try in each
// lane.
template <class T, class V>
constexpr int32_t tries_in() {
  if constexpr (std::is_same_v<T, V>) {
    return 1;
  } else {
    return width_of<V>;
  }
}

template <class T, class V>
MIXFIT_INLINE T try_value(const V &v, int32_t t) {
  if constexpr (std::is_same_v<T, V>) {
    return v;
  } else {
    return v[t];
  }
}

template <class T, class V>
MIXFIT_INLINE void set_try_value(V &v, int32_t t, T x) {
  if constexpr (std::is_same_v<T, V>) {
    v = x;
  } else {
    v[t] = x;
  }
}

template <class T, class V>
MIXFIT_INLINE void keep_trial_background(const Problem &p, V *trial) {
  const int32_t first = background_index(0, p.ncomp);
  const bool linear = p.nbackground > 1;
  for (int32_t t = 0; t < tries_in<T, V>(); ++t) {
    T b0 = try_value<T>(trial[first], t);
    T b1 = linear ? try_value<T>(trial[first + 1], t) : T(0);
    keep_background_nonnegative(p, b0, b1);
    set_try_value(trial[first], t, b0);
    if (linear) set_try_value(trial[first + 1], t, b1);
  }
}

// Every free parameter cut back to its bounds.
template <class T, class V>
MIXFIT_INLINE void keep_trial_within_bounds(const Workspace<T> &ws, const Problem &p, V *trial) {
  for (int32_t f = 0; f < p.npar(); ++f) {
    if (p.map.coord[f] < 0) continue;
    for (int32_t t = 0; t < tries_in<T, V>(); ++t) {
      set_try_value(trial[f], t, within(try_value<T>(trial[f], t), ws.lower[f], ws.upper[f]));
    }
  }
}

// The step solved for each coordinate (in step) turned into its
// parameter's change and the trial parameters, cut back to the bounds, and
// the sum of the trial areas where the measure reads it (0 otherwise): the
// areas a dependent last one follows, or the total of the scaled
// likelihood. V: a scalar for one try, or a vector with one try in each
// lane.
template <class T, class V>
MIXFIT_INLINE void form_trial(const Workspace<T> &ws, const Problem &p, V *step, V *trial, V &trial_atot) {
  const T *par = ws.par;
  const ParameterMap &map = p.map;
  // Coordinates held on a bound: their steps follow their partners'.
  if (p.nbackground > 0 || p.bounded()) {
    for (int32_t i = 0; i < ws.nbound; ++i) {
      const auto &h = ws.on_bound[i];
      step[h.coord] = h.partner >= 0 ? step[h.partner] * h.ratio : V{};
    }
  }
  for (int32_t i = 0; i < map.nfree; ++i) step[i] = step[i] * step_unit(map, p.ncomp, par, i);
  if (map.in_place) {
    for (int32_t i = 0; i < map.nfree; ++i) trial[i] = par[i] + step[i];
  } else {
    // The members of a sigma group share one value and so one step.
    for (int32_t f = 0; f < map.npar; ++f) trial[f] = map.coord[f] >= 0 ? par[f] + step[map.coord[f]] : V{} + par[f];
  }
  if (p.bounded()) keep_trial_within_bounds(ws, p, trial);
  if (p.nbackground > 0) keep_trial_background<T>(p, trial);
  trial_atot = V{};
  const MeasureRules rules = rules_of(p.measure);
  if (!rules.fractions && rules.free_scale != FreeScale::area_total) return;
  sum_areas_but_dependent(map, p.ncomp, trial, trial_atot);
  if (map.dependent >= 0) trial[map.dependent] = T(1) - trial_atot;
}

// The elimination runs on a copy: the workspace keeps the damped system,
// which restore_system turns back into the saved one for a retry solved
// alone, and which solve_retries reads as it stands.
template <class Block, class T>
MIXFIT_INLINE T solve(Workspace<T> &ws, const Problem &p, T lambda, T lambda_prev) {
  const int32_t nsys = p.nsys();

  // The diagonal already holds lambda_prev: entry 0 from the previous try,
  // the others from restore_system.
  const T delta = lambda - lambda_prev;
  for (int32_t i = 0; i < nsys; ++i) at(ws, i, i) = at(ws, i, i) + delta;

  Elimination<T, Block> e;
  copy_system(ws, nsys, e);
  eliminate(e, nsys);
  constexpr int32_t room = Elimination<T, Block>::room;
  back_substitute(e.g, [&e](int32_t j, int32_t k) { return e.a[j * room + k]; }, nsys, ws.step);

  T trial_atot;
  form_trial(ws, p, ws.step, ws.trial, trial_atot);
  return trial_atot;
}

// The row blocks: one AVX register (two SSE ones), or one AVX-512 register.
template <class T>
using Block32 = Lanes<T, 32 / sizeof(T)>;
template <class T>
using Block64 = Lanes<T, 64 / sizeof(T)>;

template <class T>
T solve_portable(Workspace<T> &ws, const Problem &p, T lambda, T lambda_prev) {
  return solve<Block32<T>>(ws, p, lambda, lambda_prev);
}

template <class T>
MIXFIT_AVX2 T solve_avx2(Workspace<T> &ws, const Problem &p, T lambda, T lambda_prev) {
  return solve<Block32<T>>(ws, p, lambda, lambda_prev);
}

template <class T>
MIXFIT_AVX512 T solve_avx512(Workspace<T> &ws, const Problem &p, T lambda, T lambda_prev) {
  return solve<Block64<T>>(ws, p, lambda, lambda_prev);
}

}  // namespace

template <class T>
T solve_damped(Workspace<T> &ws, const Problem &p, T lambda, T lambda_prev) {
  return by_vector_path(solve_portable<T>, solve_avx2<T>, solve_avx512<T>, ws, p, lambda, lambda_prev);
}

// The retries of an iteration side by side, one try in each lane of a
// vector: the same elimination without pivoting and back-substitution,
// operation for operation, on a packed lower triangle of lane vectors.
// Lanes beyond the last try repeat the doubling and are never read.
namespace {

constexpr int32_t retry_lanes = 16;
static_assert(max_tries - 1 <= retry_lanes, "one lane for every retry");

template <class T>
struct RetrySystem {
  using V = Lanes<T, retry_lanes>;
  V a[max_par * (max_par + 1) / 2];  // row j from j (j + 1) / 2
  V g[max_par] = {};  // zeroed only for GCC, which cannot tell that every entry read is set
  V factor[max_par];
  V step[max_par];
  V trial[max_par];
};

MIXFIT_INLINE int32_t tri(int32_t j, int32_t c) { return j * (j + 1) / 2 + c; }

template <class V, class T>
MIXFIT_INLINE void splat(V &v, T x) {
  T lanes[width_of<V>];
  for (T &l : lanes) l = x;
  load(v, lanes);
}

// The system of each retry as restore_system and solve_damped would damp
// it: lane l with lambda_last * 2^(l+1) after lambda_last * 2^l. Entry 0 of
// the diagonal keeps every earlier try's damping.
template <class T>
MIXFIT_INLINE void load_retries(const Workspace<T> &ws, int32_t nsys, T lambda_last, RetrySystem<T> &r) {
  constexpr int32_t lanes = retry_lanes;
  T lambda[lanes], lambda_prev[lanes], first[lanes];
  T previous = lambda_last;
  T entry0 = at(ws, 0, 0);
  for (int32_t l = 0; l < lanes; ++l) {
    lambda_prev[l] = previous;
    lambda[l] = T(2) * previous;
    previous = lambda[l];
    entry0 = entry0 + (lambda[l] - lambda_prev[l]);
    first[l] = entry0;
  }
  load(r.a[0], first);
  for (int32_t j = 1; j < nsys; ++j) {
    for (int32_t c = 0; c < j; ++c) splat(r.a[tri(j, c)], at(ws, j, c));
    T diagonal[lanes];
    for (int32_t l = 0; l < lanes; ++l) diagonal[l] = (ws.dsave[j] + lambda_prev[l]) + (lambda[l] - lambda_prev[l]);
    load(r.a[tri(j, j)], diagonal);
  }
  for (int32_t i = 0; i < nsys; ++i) splat(r.g[i], ws.grad[i]);
}

// Rows j to j + Rows - 1 of column c take the updates of the steps k < c,
// in ascending order, in registers that share each factor's load.
template <int32_t Rows, class T>
MIXFIT_INLINE void reduce_rows(RetrySystem<T> &r, int32_t j, int32_t c) {
  using V = typename RetrySystem<T>::V;
  V *row[Rows];
  V sum[Rows];
  for (int32_t i = 0; i < Rows; ++i) {
    row[i] = r.a + tri(j + i, 0);
    sum[i] = row[i][c];
  }
  for (int32_t k = 0; k < c; ++k) {
    const V f = r.factor[k];
    for (int32_t i = 0; i < Rows; ++i) sum[i] = sum[i] - row[i][k] * f;
  }
  for (int32_t i = 0; i < Rows; ++i) row[i][c] = sum[i];
}

// Column by column (Crout's order): entry (j, c) takes exactly the updates
// the elimination gives it, step k < c subtracting a[j][k] times the
// factor a[c][k] / a[k][k] of the reduced entries, but each entry is held in
// a register through all its steps instead of being stored after each.
template <class T>
MIXFIT_INLINE void eliminate_retries(RetrySystem<T> &r, int32_t nsys) {
  for (int32_t c = 0; c < nsys; ++c) {
    for (int32_t k = 0; k < c; ++k) r.factor[k] = r.a[tri(c, k)] / r.a[tri(k, k)];
    for (int32_t k = 0; k < c; ++k) r.g[c] = r.g[c] - r.g[k] * r.factor[k];
    int32_t j = c;
    for (; j + 4 <= nsys; j += 4) reduce_rows<4>(r, j, c);
    for (; j < nsys; ++j) reduce_rows<1>(r, j, c);
  }
}

template <class T>
MIXFIT_INLINE void solve_retries_in_lanes(const Workspace<T> &ws, const Problem &p, T lambda_last,
                                          Retries<T> &out) {
  using V = typename RetrySystem<T>::V;
  RetrySystem<T> r;
  const int32_t nsys = p.nsys();
  load_retries(ws, nsys, lambda_last, r);
  eliminate_retries(r, nsys);
  back_substitute(r.g, [&r](int32_t j, int32_t k) -> const V & { return r.a[tri(j, k)]; }, nsys, r.step);
  V atot;
  form_trial(ws, p, r.step, r.trial, atot);
  for (int32_t t = 0; t < max_tries - 1; ++t) {
    for (int32_t i = 0; i < p.npar(); ++i) out.trial[t][i] = r.trial[i][t];
    out.atot[t] = atot[t];
  }
}

template <class T>
void solve_retries_portable(const Workspace<T> &ws, const Problem &p, T lambda_last, Retries<T> &out) {
  solve_retries_in_lanes(ws, p, lambda_last, out);
}

template <class T>
MIXFIT_AVX2 void solve_retries_avx2(const Workspace<T> &ws, const Problem &p, T lambda_last, Retries<T> &out) {
  solve_retries_in_lanes(ws, p, lambda_last, out);
}

template <class T>
MIXFIT_AVX512 void solve_retries_avx512(const Workspace<T> &ws, const Problem &p, T lambda_last,
                                        Retries<T> &out) {
  solve_retries_in_lanes(ws, p, lambda_last, out);
}

}  // namespace

template <class T>
void solve_retries(const Workspace<T> &ws, const Problem &p, T lambda_last, Retries<T> &out) {
  by_vector_path(solve_retries_portable<T>, solve_retries_avx2<T>, solve_retries_avx512<T>, ws, p, lambda_last,
                 out);
}

template <class T>
void restore_system(Workspace<T> &ws, int32_t nsys, T lambda_prev) {
  // Entry 0 of the diagonal is never restored: the elimination leaves it
  // alone, so it still holds its value damped by lambda_prev.
  for (int32_t i = 1; i < nsys; ++i) {
    at(ws, i, i) = ws.dsave[i] + lambda_prev;
    ws.grad[i] = at(ws, 0, i);
  }
  for (int32_t c = 1; c + 1 < nsys; ++c) {
    for (int32_t j = c + 1; j < nsys; ++j) at(ws, j, c) = at(ws, c, j);
  }
}

namespace {

// The Cholesky factor of the saved system without its damping, in the
// coordinates index[0..size-1]: its lower triangle into l, the reciprocal
// of each diagonal entry into inverse (one division a column rather than
// one an entry), in double; false when that system is not positive
// definite.
struct Cholesky {
  double l[max_par][max_par];
  double inverse[max_par];
};

template <class T>
bool factor_saved_system(const Workspace<T> &ws, const int32_t *index, int32_t size, Cholesky &f) {
  for (int32_t j = 0; j < size; ++j) {
    double d = static_cast<double>(ws.dsave[index[j]]);
    for (int32_t k = 0; k < j; ++k) d -= f.l[j][k] * f.l[j][k];
    if (!(d > 0.0)) return false;
    f.l[j][j] = std::sqrt(d);
    f.inverse[j] = 1.0 / f.l[j][j];
    for (int32_t i = j + 1; i < size; ++i) {
      double t = static_cast<double>(at(ws, index[i], index[j]));
      for (int32_t k = 0; k < j; ++k) t -= f.l[i][k] * f.l[j][k];
      f.l[i][j] = t * f.inverse[j];
    }
  }
  return true;
}

// The coordinates 0..nsys-1 but left_out (-1: none), into index; returns
// how many. (Callers zero index only for GCC, which cannot tell that every
// entry read is set.)
int32_t coordinates_but(int32_t nsys, int32_t left_out, int32_t (&index)[max_par]) {
  int32_t size = 0;
  for (int32_t i = 0; i < nsys; ++i) {
    if (i != left_out) index[size++] = i;
  }
  return size;
}

}  // namespace

template <class T>
bool saved_system_is_positive_definite(const Workspace<T> &ws, int32_t nsys) {
  int32_t index[max_par] = {};
  const int32_t size = coordinates_but(nsys, -1, index);
  Cholesky f;
  return factor_saved_system(ws, index, size, f);
}

template <class T>
double saved_system_distance(const Workspace<T> &ws, int32_t nsys, int32_t left_out) {
  int32_t index[max_par] = {};
  const int32_t size = coordinates_but(nsys, left_out, index);
  Cholesky f;
  if (!factor_saved_system(ws, index, size, f)) return std::numeric_limits<double>::quiet_NaN();
  // With C = L L', g' C^-1 g is the squared length of L^-1 g.
  double y[max_par];
  double sum = 0.0;
  for (int32_t i = 0; i < size; ++i) {
    double t = static_cast<double>(ws.grad[index[i]]);
    for (int32_t k = 0; k < i; ++k) t -= f.l[i][k] * y[k];
    y[i] = t * f.inverse[i];
    sum += y[i] * y[i];
  }
  return 0.5 * sum;
}

template <class T>
void undamp_system(Workspace<T> &ws, int32_t nsys) {
  // Assigned, not restored with a damping of 0: -0 + 0 would give +0.
  for (int32_t i = 0; i < nsys; ++i) at(ws, i, i) = ws.dsave[i];
}

// The builds of the two scalar types.
template void save_system(Workspace<float> &, int32_t);
template void save_system(Workspace<double> &, int32_t);
template float solve_damped(Workspace<float> &, const Problem &, float, float);
template double solve_damped(Workspace<double> &, const Problem &, double, double);
template void solve_retries(const Workspace<float> &, const Problem &, float, Retries<float> &);
template void solve_retries(const Workspace<double> &, const Problem &, double, Retries<double> &);
template void restore_system(Workspace<float> &, int32_t, float);
template void restore_system(Workspace<double> &, int32_t, double);
template void undamp_system(Workspace<float> &, int32_t);
template bool saved_system_is_positive_definite(const Workspace<float> &, int32_t);
template bool saved_system_is_positive_definite(const Workspace<double> &, int32_t);
template double saved_system_distance(const Workspace<float> &, int32_t, int32_t);
template double saved_system_distance(const Workspace<double> &, int32_t, int32_t);
template void undamp_system(Workspace<double> &, int32_t);

}  // namespace mixfit_core
