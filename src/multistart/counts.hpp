// The normal curve of a fitted component, shared by the files that count
// what a fit expects.
#pragma once

#include "mixfit.hpp"

namespace mixfit_cpp {

// The probability of the component's normal curve between lo and hi (either
// may be infinite): what it expects of its count there.
double probability_between(const Component &component, double lo, double hi);

}  // namespace mixfit_cpp
