// The fit drawn as SVG: the histogram as bars, each component's curve, the
// background, the total model and a legend.
#pragma once

#include <string>

#include "fit_output.hpp"

namespace mixfit_cli {

// Every component needs a finite mean, a finite positive sigma and a finite
// count not below zero, and the background finite terms. The curves show
// the expected count of a bin centred at each abscissa by the model's bins
// rule, computed in double precision from the fitted values; the total adds
// the background, which is drawn too when the model has one.
std::string plot_svg(const RunSummary &s);

}  // namespace mixfit_cli
