// The capacities every array of the engine is sized for.
#pragma once

#include <cstdint>

#include "mixfit.h"

namespace mixfit_core {

constexpr int32_t max_comp = MIXFIT_MAX_COMP;
constexpr int32_t max_bins = MIXFIT_MAX_BINS;
// Parameters of the largest model: three per component and two background
// terms.
constexpr int32_t max_par = MIXFIT_MAX_MODEL_PAR;

}  // namespace mixfit_core
