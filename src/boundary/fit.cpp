// The order of the phases of one call, and the checks that keep a call
// within the workspace and the caller's blocks.
#include "fit.hpp"

#include <cmath>
#include <cstring>

#include "../engine/engine.hpp"

namespace mixfit_core {

Invalid read_problem(const int32_t *ctl, const float *dat, Problem &p) {
  p.ncomp = ctl[MIXFIT_CTL_NCOMP];
  p.nbins = ctl[MIXFIT_CTL_NBINS];
  p.method = ctl[MIXFIT_CTL_METHOD];
  p.maxiter = ctl[MIXFIT_CTL_MAXITER];
  if (p.ncomp < 1 || p.ncomp > max_comp) return Invalid::ncomp;
  if (p.nbins < 1 || p.nbins > max_bins) return Invalid::nbins;
  if (p.method < MIXFIT_METHOD_CHI2 || p.method > MIXFIT_METHOD_ML_SCALED) return Invalid::method;
  p.x0 = dat[MIXFIT_DAT_X0];
  p.dx = dat[MIXFIT_DAT_DX];
  if (!std::isfinite(p.x0)) return Invalid::x0;
  if (!std::isfinite(p.dx) || !(p.dx > 0.0f)) return Invalid::dx;
  p.method = method_in_force(p.method, p.ncomp);
  return Invalid::none;
}

int32_t method_in_force(int32_t method, int32_t ncomp) {
  return ncomp == 1 && method < MIXFIT_METHOD_ML_SCALED ? method + 1 : method;
}

void run_fit(Workspace &ws, const Problem &p, float *dat, FitState &st) {
  fit_parameters(ws, p, dat, st);
  write_result(ws, p, dat, st);
}

void fit_parameters(Workspace &ws, const Problem &p, const float *dat, FitState &st, Start start) {
  const int32_t n = p.ncomp;
  // The moments start reads the means alone: the sigma and area words stay
  // unread, as mixfit promises.
  const int32_t first = start == Start::given ? 0 : n;
  const int32_t last = start == Start::given ? p.npar() : 2 * n;
  for (int32_t i = first; i < last; ++i) ws.par[i] = dat[MIXFIT_DAT_PAR + i];
  for (int32_t j = 0; j < p.nbins; ++j) ws.ybin[j] = dat[MIXFIT_DAT_Y + j];

  if (start == Start::given) {
    given_start(ws, p, st);
  } else {
    estimate_start(ws, p, st);
  }
  st.start_measure = evaluate_model(ws, p, st.ytot, st.atot);
  st.measure = st.start_measure;
  if (p.maxiter >= 0) iterate_fit(ws, p, st);
}

void write_result(Workspace &ws, const Problem &p, float *dat, const FitState &st) {
  const int32_t n = p.ncomp;
  float *out = dat + MIXFIT_DAT_PAR;
  // Areas fitted as fractions or on a free scale are returned as counts.
  float *area = ws.par + 2 * n;
  if (p.method == MIXFIT_METHOD_ML_SCALED) {
    for (int32_t k = 0; k < n; ++k) area[k] = (st.ytot * area[k]) / st.atot;
  } else if (p.method == MIXFIT_METHOD_ML) {
    for (int32_t k = 0; k < n; ++k) area[k] = st.ytot * area[k];
  }
  for (int32_t i = 0; i < p.npar(); ++i) out[i] = ws.par[i];
}

void mark_invalid(const int32_t *ctl, float *dat) {
  const int32_t n = ctl[MIXFIT_CTL_NCOMP];
  if (n < 1 || n > max_comp) return;
  const uint32_t quiet_nan = 0x7FC00000u;
  for (int32_t i = 0; i < 3 * n; ++i) std::memcpy(dat + MIXFIT_DAT_PAR + i, &quiet_nan, sizeof(float));
}

}  // namespace mixfit_core
