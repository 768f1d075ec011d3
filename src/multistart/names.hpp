// The parameters of a fit by name, as hold(), bound() and every front end
// name them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mixfit.hpp"

namespace mixfit_multistart {

// A parameter as its name gives it.
struct ParameterName {
  int32_t background_term = -1;  // 0: b0, 1: b1; -1: a component's parameter
  mixfit_cpp::Parameter parameter = mixfit_cpp::Parameter::sigma;
  int32_t component = mixfit_cpp::Held::every;  // 0-based, or every component's
};

// The parameter a name gives: "sigma", "mean", "area" (every component's),
// "sigmaK", "meanK", "areaK" (K from 1 to MIXFIT_HISTOGRAM_MAX_COMP), "b0",
// "b1"; nothing for any other name.
std::optional<ParameterName> parameter_named(const std::string &name);

// parameter_named, throwing std::invalid_argument naming the name for one
// that gives no parameter.
ParameterName parse_parameter_name(const std::string &name);

}  // namespace mixfit_multistart
