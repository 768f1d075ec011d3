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

}  // namespace

void save_system(Workspace &ws, int32_t npar) {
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

// Back-substitution reads the reduced rows from the columns below the diagonal.
template <class Block>
MIXFIT_INLINE void back_substitute(const Elimination<Block> &e, int32_t nsys, float *step) {
  constexpr int32_t row_room = Elimination<Block>::room;
  const int32_t last = nsys - 1;
  step[last] = e.g[last] / e.a[last * row_room + last];
  for (int32_t k = nsys - 2; k >= 0; --k) {
    float t = e.g[k];
    for (int32_t j = k + 1; j < nsys; ++j) t = t - step[j] * e.a[j * row_room + k];
    step[k] = t / e.a[k * row_room + k];
  }
}

// The elimination runs on a copy: the workspace keeps the damped system,
// which restore_system turns back into the saved one for a retry.
template <class Block>
MIXFIT_INLINE float solve(Workspace &ws, const Problem &p, float lambda, float lambda_prev) {
  const int32_t nsys = p.nsys();
  const int32_t n = p.ncomp;

  // The diagonal already holds lambda_prev: entry 0 from the previous try,
  // the others from restore_system.
  const float delta = lambda - lambda_prev;
  for (int32_t i = 0; i < nsys; ++i) at(ws, i, i) = at(ws, i, i) + delta;

  Elimination<Block> e;
  copy_system(ws, nsys, e);
  eliminate(e, nsys);
  back_substitute(e, nsys, ws.step);

  for (int32_t i = 0; i < nsys; ++i) {
    ws.step[i] = ws.step[i] * ws.par[i];
    ws.trial[i] = ws.par[i] + ws.step[i];
  }

  if (p.method != MIXFIT_METHOD_ML && p.method != MIXFIT_METHOD_ML_SCALED) return 0.0f;
  float trial_atot = 0.0f;
  for (int32_t i = 2 * n; i < nsys; ++i) trial_atot = trial_atot + ws.trial[i];
  if (p.method == MIXFIT_METHOD_ML) ws.trial[p.npar() - 1] = 1.0f - trial_atot;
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

}  // namespace mixfit_core
