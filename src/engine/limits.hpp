// The capacities every array of the engine is sized for.
#pragma once

#include <cstdint>

#include "mixfit.h"

namespace mixfit_core {

constexpr int32_t max_comp = MIXFIT_MAX_COMP;
constexpr int32_t max_bins = MIXFIT_MAX_BINS;
// The bins and, where the counts beyond them are known, the two regions
// outside: overflow at index nbins, underflow at nbins + 1.
constexpr int32_t max_regions = max_bins + 2;
// Parameters of the largest model: three per component and two background
// terms.
constexpr int32_t max_par = MIXFIT_MAX_MODEL_PAR;

}  // namespace mixfit_core
