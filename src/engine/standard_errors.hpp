// Standard errors of a finished fit, from the curvature of its measure at the
// fitted parameters, computed in double precision.
#pragma once

#include <cstdint>

#include "workspace.hpp"
#include "goodness_of_fit.hpp"

namespace mixfit_core {

// Standard error of every component's sigma, mean and area, the areas' in the
// units the fit returns them. NaN where the curvature does not determine one.
struct ComponentErrors {
  double sigma[max_comp];
  double mean[max_comp];
  double area[max_comp];
};

// Needs par to hold the fitted parameters with the areas as fitted (before
// write_result rescales them), cval and mval their model, and curv the
// undamped system that build_curvature made at par; gof is their goodness of
// fit. Fills the first ncomp entries of each array and returns whether all
// are numbers.
bool standard_errors(const Workspace &ws, const Problem &p, float ytot, const GoodnessOfFit &gof,
                     ComponentErrors &se);

}  // namespace mixfit_core
