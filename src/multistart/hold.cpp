// Parameters held and bounded by name, and the names of a fit's parameters.
#include <cmath>
#include <stdexcept>
#include <string>

#include "names.hpp"

namespace mixfit_multistart {
namespace {

// The component a name's number gives (1-based in the name), Held::every
// when it has none; -2 when the rest of the name is not such a number. The
// numbers run to the descriptor's capacity: a fit by the classic rules
// refuses a component beyond its own.
int32_t component_of(const std::string &digits) {
  if (digits.empty()) return mixfit_cpp::Held::every;
  if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') return -2;
  const int32_t k = std::stoi(digits);
  return k <= MIXFIT_HISTOGRAM_MAX_COMP ? k - 1 : -2;
}

const char *const component_kinds[] = {"sigma", "mean", "area"};

}  // namespace

std::optional<ParameterName> parameter_named(const std::string &name) {
  ParameterName out;
  if (name == "b0" || name == "b1") {
    out.background_term = name == "b0" ? 0 : 1;
    return out;
  }
  for (int32_t q = 0; q < 3; ++q) {
    const std::string prefix = component_kinds[q];
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const int32_t k = component_of(name.substr(prefix.size()));
    if (k == -2) break;
    out.parameter = static_cast<mixfit_cpp::Parameter>(q);
    out.component = k;
    return out;
  }
  return std::nullopt;
}

ParameterName parse_parameter_name(const std::string &name) {
  if (const std::optional<ParameterName> p = parameter_named(name)) return *p;
  throw std::invalid_argument("'" + name +
                              "' names no parameter: sigma, mean or area (every component's), sigmaK, meanK or "
                              "areaK (component K, 1 to " +
                              std::to_string(MIXFIT_HISTOGRAM_MAX_COMP) + "), b0 or b1");
}

}  // namespace mixfit_multistart

namespace mixfit_cpp {

void hold(Model &model, const std::string &name, double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("the value held for " + name + " is not finite");
  const mixfit_multistart::ParameterName p = mixfit_multistart::parse_parameter_name(name);
  if (p.background_term >= 0)
    model.held_background[static_cast<std::size_t>(p.background_term)] = value;
  else
    model.held.push_back({p.parameter, p.component, value});
}

void bound(Model &model, const std::string &name, std::optional<double> lower, std::optional<double> upper) {
  mixfit_multistart::parse_parameter_name(name);
  if ((lower && std::isnan(*lower)) || (upper && std::isnan(*upper)))
    throw std::invalid_argument("a bound of " + name + " is not a number");
  if (lower && upper && !(*lower < *upper))
    throw std::invalid_argument("the lower bound of " + name + " is not below its upper bound");
  model.bounds.push_back({name, lower, upper});
}

std::vector<std::string> parameter_names(int32_t ncomp, Background background) {
  std::vector<std::string> out;
  for (const char *kind : mixfit_multistart::component_kinds)
    for (int32_t k = 1; k <= ncomp; ++k) out.push_back(kind + std::to_string(k));
  for (int32_t t = 0; t < static_cast<int32_t>(background); ++t) out.push_back("b" + std::to_string(t));
  return out;
}

}  // namespace mixfit_cpp
