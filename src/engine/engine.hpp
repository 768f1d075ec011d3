// The phases of a fit. Each works in place on a workspace passed to it.
#pragma once

#include <cstdint>

#include "workspace.hpp"

namespace mixfit_core {

// Bin abscissae, total count and moment estimates of every sigma and area
// (the means stay the caller's); leaves par copied into trial. Sets st.ytot
// and st.atot.
void estimate_start(Workspace &ws, const Problem &p, FitState &st);

// Evaluates trial into cval and mval and returns its fit measure. Under the
// scaled likelihood the measure includes ytot * ln(area_total).
float evaluate_model(Workspace &ws, const Problem &p, float ytot, float area_total);

// The start given whole: par holds the sigmas, means and areas (areas in the
// returned units, any positive scale under the scaled likelihood). Fills the
// abscissae and st.ytot as estimate_start does, sets st.atot to the sum of the
// areas, turns them into fractions under the fraction likelihood and copies
// par into trial.
void given_start(Workspace &ws, const Problem &p, FitState &st);

// Negative gradient into grad and curvature into the lower triangle of curv,
// with respect to relative steps, at par; reads cval and mval of par.
void build_curvature(Workspace &ws, const Problem &p, float ytot, float atot);

// Backs up the system in the upper triangle of curv and in dsave.
void save_system(Workspace &ws, int32_t npar);

// Takes the damping off the diagonal of a saved system, leaving it as
// build_curvature made it.
void undamp_system(Workspace &ws, int32_t nsys);

// Damps, solves and forms trial; returns the sum of the solved trial areas
// under the likelihoods (0 otherwise).
float solve_damped(Workspace &ws, const Problem &p, float lambda, float lambda_prev);

// Tries of one iteration: the first, and the retries that follow when it
// fails, each with twice the damping of the one before.
constexpr int32_t max_tries = 11;

// The trials of the retries of an iteration, and their area sums.
struct Retries {
  float trial[max_tries - 1][max_par];
  float atot[max_tries - 1];
};

// After a failed first try with lambda_last: the trials of all further
// tries of the iteration, each with the bits solve_damped gives it after
// restore_system. Reads the system as the first try left it.
void solve_retries(const Workspace &ws, const Problem &p, float lambda_last, Retries &out);

// Puts the system back after a rejected try, with lambda_prev on the diagonal.
void restore_system(Workspace &ws, int32_t nsys, float lambda_prev);

// The damped Newton iteration from the evaluated start in par.
void iterate_fit(Workspace &ws, const Problem &p, FitState &st);

}  // namespace mixfit_core
