// The fit drawn as SVG: the histogram as bars, each component's curve, the
// total model and a legend.
#pragma once

#include <string>

#include "fit_output.hpp"

namespace mixfit_cli {

// Every component needs a finite mean, a finite positive sigma and a finite
// count not below zero. The curves show the expected count of a bin centred
// at each abscissa, computed in double precision from the fitted values.
std::string plot_svg(const RunSummary &s);

}  // namespace mixfit_cli
