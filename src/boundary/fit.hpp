// One whole fit on a given workspace: checks the blocks, runs the phases and
// writes the result back. Shared by every entry point.
#pragma once

#include <cstdint>

#include "../engine/workspace.hpp"

namespace mixfit_core {

// Why a call's blocks were refused.
enum class Invalid : int32_t { none = 0, ncomp, nbins, method, x0, dx };

// Checks ctl and the two scalars of dat; on success fills the problem, with
// the method code in force.
Invalid read_problem(const int32_t *ctl, const float *dat, Problem &p);

// The method code that fits ncomp components when method is asked for: one
// component cannot be fitted by chi-square, so each measure moves up one,
// and the scaled likelihood, having no successor, stays.
int32_t method_in_force(int32_t method, int32_t ncomp);

// Runs the fit of a valid problem and writes sigmas, means and areas into
// dat words 10 to 10 + 3*ncomp - 1.
void run_fit(Workspace &ws, const Problem &p, float *dat, FitState &st);

// Where the starting sigmas and areas come from: the moments of each mean's
// share of the histogram (mixfit, mixfit_ex), or the caller's block
// (mixfit_ex_from).
enum class Start : int32_t { moments, given };

// The two halves of run_fit, for callers that look at the fitted parameters
// in the fit's own units before the areas are rescaled.
// fit_parameters reads the means (or the whole start) and counts from dat,
// forms the start and iterates; par then holds the fitted parameters, areas
// as fitted.
void fit_parameters(Workspace &ws, const Problem &p, const float *dat, FitState &st,
                    Start start = Start::moments);
// write_result rescales the areas of par to the returned units and writes par
// into dat.
void write_result(Workspace &ws, const Problem &p, float *dat, const FitState &st);

// Marks the parameter section of a refused call with the quiet NaN
// 0x7FC00000, when ncomp says how long that section is.
void mark_invalid(const int32_t *ctl, float *dat);

}  // namespace mixfit_core
