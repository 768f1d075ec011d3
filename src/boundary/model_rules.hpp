// What a mixfit_model says: read from the caller's struct, checked, and
// turned into the settings of a fit; and the checks of what a fit holds and
// ties, which every entry of the model path makes alike.
#pragma once

#include <cstdint>

#include "fit.hpp"
#include "mixfit.h"

namespace mixfit_core {

// The caller's model, the fields beyond the size it knows at their
// defaults; false when the size is none a version has had. A caller that
// knows no goal fits as it did before there was one: to the end its
// tolerance gives.
bool read_model(const mixfit_model *caller, mixfit_model &m);

// The status of a model that cannot be fitted by, or 0.
int32_t check_model(const mixfit_model &m);

// The settings of a fit of ncomp components under m, with what m holds and
// ties.
Settings settings_of(const mixfit_model &m, int32_t ncomp);

// Where m takes the start from.
Start start_of(const mixfit_model &m);

// The status of constraints that cannot be fitted by, or 0: the held
// values and sigma groups of p's constraints, read from in, the background
// under the measure, and something left free.
int32_t check_constraints(const Problem &p, const Source<double> &in);

}  // namespace mixfit_core
