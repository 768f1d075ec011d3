// One whole fit on a given workspace: checks the blocks, runs the phases and
// writes the result back. Shared by every entry point.
#pragma once

#include <cstdint>

#include "workspace.hpp"

namespace mixfit_core {

// Why a call's blocks were refused.
enum class Invalid : int32_t { none = 0, ncomp, nbins, method, x0, dx };

// Checks ctl and the two scalars of dat; on success fills the problem, with
// the method code adjusted for one component.
Invalid read_problem(const int32_t *ctl, const float *dat, Problem &p);

// Runs the fit of a valid problem and writes sigmas, means and areas into
// dat words 10 to 10 + 3*ncomp - 1.
void run_fit(Workspace &ws, const Problem &p, float *dat, FitState &st);

// Marks the parameter section of a refused call with the quiet NaN
// 0x7FC00000, when ncomp says how long that section is.
void mark_invalid(const int32_t *ctl, float *dat);

}  // namespace mixfit_core
