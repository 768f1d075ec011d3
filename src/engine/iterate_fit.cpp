// The damped Newton iteration in the manner of Levenberg and Marquardt.
//
// Each outer iteration builds the system once at par and backs it up; each
// try solves it with the current damping and scores the trial. An accepted
// try halves the damping and starts the next iteration; a rejected one
// doubles it for the next try.
#include <cstdint>
#include <cstring>

#include "engine.hpp"

namespace mixfit_core {
namespace {

constexpr float start_lambda = 10000.0f;

// A trial equal to par in every bit has par's measure, and an equal measure
// is rejected: such a trial needs no evaluation. (Its area total is formed
// from the same values in the same order as the one par was scored with.)
bool same_as_par(const Workspace &ws, int32_t npar) {
  return std::memcmp(ws.trial, ws.par, static_cast<size_t>(npar) * sizeof(float)) == 0;
}

// Scores the trial in ws.trial; if it lowers the measure, takes it and
// halves the damping.
bool accept_if_lower(Workspace &ws, const Problem &p, FitState &st, float trial_atot) {
  if (same_as_par(ws, p.npar())) return false;
  const float trial_measure = evaluate_model(ws, p, st.ytot, trial_atot);
  // Strict: a NaN on either side rejects.
  if (!(st.measure > trial_measure)) return false;
  st.lambda = st.lambda / 2.0f;
  st.measure = trial_measure;
  for (int32_t i = 0; i < p.npar(); ++i) ws.par[i] = ws.trial[i];
  if (p.method == MIXFIT_METHOD_ML_SCALED) st.atot = trial_atot;
  return true;
}

// Scores tries on the built system until one lowers the measure; returns
// false when all tries failed. Once the first try has failed, all the
// others are solved together (side by side they cost a few solves, where
// the last iteration of every fit needs ten more), then scored one by one
// as before.
bool try_steps(Workspace &ws, const Problem &p, FitState &st) {
  ++st.tries;
  if (accept_if_lower(ws, p, st, solve_damped(ws, p, st.lambda, 0.0f))) return true;
  Retries retries;
  solve_retries(ws, p, st.lambda, retries);
  for (int32_t t = 0; t < max_tries - 1; ++t) {
    st.lambda = 2.0f * st.lambda;
    ++st.tries;
    std::memcpy(ws.trial, retries.trial[t], static_cast<size_t>(p.npar()) * sizeof(float));
    if (accept_if_lower(ws, p, st, retries.atot[t])) return true;
  }
  st.lambda = 2.0f * st.lambda;
  return false;
}

}  // namespace

void iterate_fit(Workspace &ws, const Problem &p, FitState &st) {
  st.lambda = start_lambda;
  // 64-bit, so that maxiter + 1 cannot overflow.
  const int64_t max_steps = static_cast<int64_t>(p.maxiter) + 1;
  for (;;) {
    build_curvature(ws, p, st.ytot, st.atot);
    save_system(ws, p.npar());
    if (!try_steps(ws, p, st)) {
      st.stop = Stop::tries_failed;
      return;
    }
    ++st.accepted;
    if (st.accepted >= max_steps) {
      st.stop = Stop::limit;
      return;
    }
  }
}

}  // namespace mixfit_core
