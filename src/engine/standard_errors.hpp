// Standard errors of a finished fit, from the curvature of its measure at the
// fitted parameters, computed in double precision.
#pragma once

#include <cstdint>

#include "workspace.hpp"
#include "goodness_of_fit.hpp"

namespace mixfit_core {

// Standard error of every component's sigma, mean and area, the areas' in the
// units the fit returns them, and the covariance of the returned parameter
// vector (row and column i for parameter i). NaN where the curvature does
// not determine one.
struct ComponentErrors {
  double sigma[max_comp];
  double mean[max_comp];
  double area[max_comp];
  double background[2];  // of b0 and b1
  double covariance[max_par][max_par];
};

// Every error and covariance NaN.
void clear_errors(ComponentErrors &se);

// Needs par to hold the fitted parameters with the areas as fitted (before
// write_result rescales them), cval and mval their model, st its scalars,
// and curv (with mass_grad under the multinomial) the undamped system that
// build_curvature made at par; gof is their goodness of fit. Fills the
// first ncomp entries of each array and the leading 3 ncomp square of the
// covariance, the rest NaN, and returns whether all errors are numbers.
template <class T>
bool standard_errors(const Workspace<T> &ws, const Problem &p, const FitState<T> &st, const GoodnessOfFit &gof,
                     ComponentErrors &se);

}  // namespace mixfit_core
