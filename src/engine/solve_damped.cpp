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

MIXFIT_INLINE float solve(Workspace &ws, const Problem &p, float lambda, float lambda_prev) {
  const int32_t nsys = p.nsys();
  const int32_t n = p.ncomp;

  // The diagonal already holds lambda_prev: entry 0 from the previous try,
  // the others from restore_system.
  const float delta = lambda - lambda_prev;
  for (int32_t i = 0; i < nsys; ++i) at(ws, i, i) = at(ws, i, i) + delta;

  // Gaussian elimination without pivoting on the symmetric lower triangle. A
  // zero pivot gives infinities or NaNs, whose trial then fails its measure.
  // Step k changes only columns k+1 on, so its factors can all be formed
  // first and each row then updated along its consecutive entries.
  float factor[max_par];
  for (int32_t k = 0; k + 1 < nsys; ++k) {
    const float pivot = at(ws, k, k);
    for (int32_t i = k + 1; i < nsys; ++i) factor[i] = at(ws, i, k) / pivot;
    const float gk = ws.grad[k];
    for (int32_t i = k + 1; i < nsys; ++i) ws.grad[i] = ws.grad[i] - gk * factor[i];
    for (int32_t j = k + 1; j < nsys; ++j) {
      float *row = ws.curv + j * curv_stride;
      const float cjk = row[k];
      for (int32_t i = k + 1; i <= j; ++i) row[i] = row[i] - cjk * factor[i];
    }
  }

  // Back-substitution reads the reduced rows from the columns below the diagonal.
  ws.step[nsys - 1] = ws.grad[nsys - 1] / at(ws, nsys - 1, nsys - 1);
  for (int32_t k = nsys - 2; k >= 0; --k) {
    float t = ws.grad[k];
    for (int32_t j = k + 1; j < nsys; ++j) t = t - ws.step[j] * at(ws, j, k);
    ws.step[k] = t / at(ws, k, k);
  }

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
  return solve(ws, p, lambda, lambda_prev);
}

MIXFIT_AVX2 float solve_avx2(Workspace &ws, const Problem &p, float lambda, float lambda_prev) {
  return solve(ws, p, lambda, lambda_prev);
}

}  // namespace

float solve_damped(Workspace &ws, const Problem &p, float lambda, float lambda_prev) {
  return avx2_in_use() ? solve_avx2(ws, p, lambda, lambda_prev)
                       : solve_portable(ws, p, lambda, lambda_prev);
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
