// The fit drawn as SVG: the histogram as bars, each component's curve, the
// total model and a legend.
#pragma once

#include <string>

#include "fit_output.hpp"

namespace mixfit_cli {

// Every component's sigma must be finite and positive. The curves show the
// expected count of a bin centred at each abscissa, in double precision.
std::string plot_svg(const RunSummary &s);

}  // namespace mixfit_cli
