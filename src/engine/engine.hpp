// The phases of a fit. Each works in place on a workspace passed to it.
#pragma once

#include <cstdint>

#include "../boundary/workspace.hpp"

namespace mixfit_core {

// Bin abscissae, total count and moment estimates of every sigma and area
// (the means stay the caller's); leaves par copied into trial. Sets st.ytot
// and st.atot.
void estimate_start(Workspace &ws, const Problem &p, FitState &st);

// Evaluates trial into cval and mval and returns its fit measure. Under the
// scaled likelihood the measure includes ytot * ln(area_total).
float evaluate_model(Workspace &ws, const Problem &p, float ytot, float area_total);

// Negative gradient into grad and curvature into the lower triangle of curv,
// with respect to relative steps, at par; reads cval and mval of par.
void build_curvature(Workspace &ws, const Problem &p, float ytot, float atot);

// Backs up the system in the upper triangle of curv and in dsave.
void save_system(Workspace &ws, int32_t npar);

// Damps, solves and forms trial; returns the sum of the solved trial areas
// under the likelihoods (0 otherwise).
float solve_damped(Workspace &ws, const Problem &p, float lambda, float lambda_prev);

// Puts the system back after a rejected try, with lambda_prev on the diagonal.
void restore_system(Workspace &ws, int32_t nsys, float lambda_prev);

// The damped Newton iteration from the evaluated start in par.
void iterate_fit(Workspace &ws, const Problem &p, FitState &st);

}  // namespace mixfit_core
