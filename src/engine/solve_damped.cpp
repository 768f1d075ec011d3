// The damped system (C + lambda I) s = g: backup, solve, restore.
//
// C lives in the lower triangle of curv. The elimination changes only the
// lower triangle below row 0, the diagonal from entry 1 and grad from entry
// 1, so the backup fits where the solver never looks: the transposed lower
// triangle above the diagonal, grad in row 0 and the diagonal in dsave.
#include "engine.hpp"
#include "simd.hpp"

namespace mixfit_core {
namespace {

MIXFIT_INLINE float &at(Workspace &ws, int32_t r, int32_t c) { return ws.curv[r * curv_stride + c]; }
MIXFIT_INLINE float at(const Workspace &ws, int32_t r, int32_t c) { return ws.curv[r * curv_stride + c]; }

}  // namespace

void save_system(Workspace &ws, int32_t npar) {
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

template <class Block>
struct Elimination {
  static constexpr int32_t room = row_room<Block>;
  float a[max_par * room];
  float g[max_par];
  float factor[room];  // 0 beyond the system, for the blocks' scratch columns
};

template <class Block>
MIXFIT_INLINE void copy_system(const Workspace &ws, int32_t nsys, Elimination<Block> &e) {
  constexpr int32_t row_room = Elimination<Block>::room;
  for (float &g : e.g) g = 0.0f;
  for (int32_t j = 0; j < nsys; ++j) {
    for (int32_t i = 0; i < max_par; ++i) e.a[j * row_room + i] = ws.curv[j * curv_stride + i];
    for (int32_t i = max_par; i < row_room; ++i) e.a[j * row_room + i] = 0.0f;
    e.g[j] = ws.grad[j];
  }
  for (float &f : e.factor) f = 0.0f;
}

// Gaussian elimination without pivoting on the symmetric lower triangle. A
// zero pivot gives infinities or NaNs, whose trial then fails its measure.
// Step k changes only columns k+1 on, so its factors can all be formed
// first and each row then updated along its consecutive entries.
template <class Block>
MIXFIT_INLINE void eliminate(Elimination<Block> &e, int32_t nsys) {
  constexpr int32_t row_room = Elimination<Block>::room;
  for (int32_t k = 0; k + 1 < nsys; ++k) {
    const float pivot = e.a[k * row_room + k];
    for (int32_t i = k + 1; i < nsys; ++i) e.factor[i] = e.a[i * row_room + k] / pivot;
    const float gk = e.g[k];
    for (int32_t i = k + 1; i < nsys; ++i) e.g[i] = e.g[i] - gk * e.factor[i];
    for (int32_t j = k + 1; j < nsys; ++j) {
      float *row = e.a + j * row_room;
      const float cjk = row[k];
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

// The relative step solved (in step) turned into absolute steps and trial
// parameters, and the sum of the trial areas under the likelihoods (0
// otherwise). T: float for one try, or a vector with one try in each lane.
template <class T>
MIXFIT_INLINE void form_trial(const Problem &p, const float *par, T *step, T *trial, T &trial_atot) {
  const int32_t nsys = p.nsys();
  for (int32_t i = 0; i < nsys; ++i) {
    step[i] = step[i] * par[i];
    trial[i] = par[i] + step[i];
  }
  trial_atot = T{};
  if (p.method != MIXFIT_METHOD_ML && p.method != MIXFIT_METHOD_ML_SCALED) return;
  for (int32_t i = 2 * p.ncomp; i < nsys; ++i) trial_atot = trial_atot + trial[i];
  if (p.method == MIXFIT_METHOD_ML) trial[p.npar() - 1] = 1.0f - trial_atot;
}

// The elimination runs on a copy: the workspace keeps the damped system,
// which restore_system turns back into the saved one for a retry solved
// alone, and which solve_retries reads as it stands.
template <class Block>
MIXFIT_INLINE float solve(Workspace &ws, const Problem &p, float lambda, float lambda_prev) {
  const int32_t nsys = p.nsys();

  // The diagonal already holds lambda_prev: entry 0 from the previous try,
  // the others from restore_system.
  const float delta = lambda - lambda_prev;
  for (int32_t i = 0; i < nsys; ++i) at(ws, i, i) = at(ws, i, i) + delta;

  Elimination<Block> e;
  copy_system(ws, nsys, e);
  eliminate(e, nsys);
  constexpr int32_t room = Elimination<Block>::room;
  back_substitute(e.g, [&e](int32_t j, int32_t k) { return e.a[j * room + k]; }, nsys, ws.step);

  float trial_atot;
  form_trial(p, ws.par, ws.step, ws.trial, trial_atot);
  return trial_atot;
}

float solve_portable(Workspace &ws, const Problem &p, float lambda, float lambda_prev) {
  return solve<lanes8>(ws, p, lambda, lambda_prev);
}

MIXFIT_AVX2 float solve_avx2(Workspace &ws, const Problem &p, float lambda, float lambda_prev) {
  return solve<lanes8>(ws, p, lambda, lambda_prev);
}

MIXFIT_AVX512 float solve_avx512(Workspace &ws, const Problem &p, float lambda, float lambda_prev) {
  return solve<lanes16>(ws, p, lambda, lambda_prev);
}

}  // namespace

float solve_damped(Workspace &ws, const Problem &p, float lambda, float lambda_prev) {
  return by_vector_path(solve_portable, solve_avx2, solve_avx512, ws, p, lambda, lambda_prev);
}

// The retries of an iteration side by side, one try in each lane of a
// vector: the same elimination without pivoting and back-substitution,
// operation for operation, on a packed lower triangle of lane vectors.
// Lanes beyond the last try repeat the doubling and are never read.
namespace {

static_assert(max_tries - 1 <= width_of<lanes16>, "one lane for every retry");

struct RetrySystem {
  lanes16 a[max_par * (max_par + 1) / 2];  // row j from j (j + 1) / 2
  lanes16 g[max_par] = {};  // zeroed only for GCC, which cannot tell that every entry read is set
  lanes16 factor[max_par];
  lanes16 step[max_par];
  lanes16 trial[max_par];
};

MIXFIT_INLINE int32_t tri(int32_t j, int32_t c) { return j * (j + 1) / 2 + c; }

MIXFIT_INLINE void splat(lanes16 &v, float x) {
  float lanes[width_of<lanes16>];
  for (float &l : lanes) l = x;
  load(v, lanes);
}

// The system of each retry as restore_system and solve_damped would damp
// it: lane l with lambda_last * 2^(l+1) after lambda_last * 2^l. Entry 0 of
// the diagonal keeps every earlier try's damping.
MIXFIT_INLINE void load_retries(const Workspace &ws, int32_t nsys, float lambda_last, RetrySystem &r) {
  constexpr int32_t lanes = width_of<lanes16>;
  float lambda[lanes], lambda_prev[lanes], first[lanes];
  float previous = lambda_last;
  float entry0 = at(ws, 0, 0);
  for (int32_t l = 0; l < lanes; ++l) {
    lambda_prev[l] = previous;
    lambda[l] = 2.0f * previous;
    previous = lambda[l];
    entry0 = entry0 + (lambda[l] - lambda_prev[l]);
    first[l] = entry0;
  }
  load(r.a[0], first);
  for (int32_t j = 1; j < nsys; ++j) {
    for (int32_t c = 0; c < j; ++c) splat(r.a[tri(j, c)], at(ws, j, c));
    float diagonal[lanes];
    for (int32_t l = 0; l < lanes; ++l) diagonal[l] = (ws.dsave[j] + lambda_prev[l]) + (lambda[l] - lambda_prev[l]);
    load(r.a[tri(j, j)], diagonal);
  }
  for (int32_t i = 0; i < nsys; ++i) splat(r.g[i], ws.grad[i]);
}

// Rows j to j + Rows - 1 of column c take the updates of the steps k < c,
// in ascending order, in registers that share each factor's load.
template <int32_t Rows>
MIXFIT_INLINE void reduce_rows(RetrySystem &r, int32_t j, int32_t c) {
  lanes16 *row[Rows];
  lanes16 sum[Rows];
  for (int32_t i = 0; i < Rows; ++i) {
    row[i] = r.a + tri(j + i, 0);
    sum[i] = row[i][c];
  }
  for (int32_t k = 0; k < c; ++k) {
    const lanes16 f = r.factor[k];
    for (int32_t i = 0; i < Rows; ++i) sum[i] = sum[i] - row[i][k] * f;
  }
  for (int32_t i = 0; i < Rows; ++i) row[i][c] = sum[i];
}

// Column by column (Crout's order): entry (j, c) takes exactly the updates
// the elimination gives it, step k < c subtracting a[j][k] times the
// factor a[c][k] / a[k][k] of the reduced entries, but each entry is held in
// a register through all its steps instead of being stored after each.
MIXFIT_INLINE void eliminate_retries(RetrySystem &r, int32_t nsys) {
  for (int32_t c = 0; c < nsys; ++c) {
    for (int32_t k = 0; k < c; ++k) r.factor[k] = r.a[tri(c, k)] / r.a[tri(k, k)];
    for (int32_t k = 0; k < c; ++k) r.g[c] = r.g[c] - r.g[k] * r.factor[k];
    int32_t j = c;
    for (; j + 4 <= nsys; j += 4) reduce_rows<4>(r, j, c);
    for (; j < nsys; ++j) reduce_rows<1>(r, j, c);
  }
}

MIXFIT_INLINE void solve_retries_in_lanes(const Workspace &ws, const Problem &p, float lambda_last, Retries &out) {
  RetrySystem r;
  const int32_t nsys = p.nsys();
  load_retries(ws, nsys, lambda_last, r);
  eliminate_retries(r, nsys);
  back_substitute(r.g, [&r](int32_t j, int32_t k) -> const lanes16 & { return r.a[tri(j, k)]; }, nsys, r.step);
  lanes16 atot;
  form_trial(p, ws.par, r.step, r.trial, atot);
  for (int32_t t = 0; t < max_tries - 1; ++t) {
    for (int32_t i = 0; i < p.npar(); ++i) out.trial[t][i] = r.trial[i][t];
    out.atot[t] = atot[t];
  }
}

void solve_retries_portable(const Workspace &ws, const Problem &p, float lambda_last, Retries &out) {
  solve_retries_in_lanes(ws, p, lambda_last, out);
}

MIXFIT_AVX2 void solve_retries_avx2(const Workspace &ws, const Problem &p, float lambda_last, Retries &out) {
  solve_retries_in_lanes(ws, p, lambda_last, out);
}

MIXFIT_AVX512 void solve_retries_avx512(const Workspace &ws, const Problem &p, float lambda_last, Retries &out) {
  solve_retries_in_lanes(ws, p, lambda_last, out);
}

}  // namespace

void solve_retries(const Workspace &ws, const Problem &p, float lambda_last, Retries &out) {
  by_vector_path(solve_retries_portable, solve_retries_avx2, solve_retries_avx512, ws, p, lambda_last, out);
}

void restore_system(Workspace &ws, int32_t nsys, float lambda_prev) {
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

void undamp_system(Workspace &ws, int32_t nsys) {
  // Assigned, not restored with a damping of 0: -0 + 0 would give +0.
  for (int32_t i = 0; i < nsys; ++i) at(ws, i, i) = ws.dsave[i];
}

}  // namespace mixfit_core
