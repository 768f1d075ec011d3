// Parameters held by name.
#include <cmath>
#include <stdexcept>
#include <string>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

// The component a name's number gives (1-based in the name), Held::every
// when it has none; -2 when the rest of the name is not such a number.
int32_t component_of(const std::string &digits) {
  if (digits.empty()) return Held::every;
  if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') return -2;
  const int32_t k = std::stoi(digits);
  return k <= MIXFIT_MAX_COMP ? k - 1 : -2;
}

}  // namespace

void hold(Model &model, const std::string &name, double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("the value held for " + name + " is not finite");
  if (name == "b0" || name == "b1") {
    model.held_background[name == "b0" ? 0 : 1] = value;
    return;
  }
  const struct {
    const char *prefix;
    Parameter parameter;
  } kinds[] = {{"sigma", Parameter::sigma}, {"mean", Parameter::mean}, {"area", Parameter::area}};
  for (const auto &kind : kinds) {
    const std::string prefix = kind.prefix;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const int32_t k = component_of(name.substr(prefix.size()));
    if (k == -2) break;
    model.held.push_back({kind.parameter, k, value});
    return;
  }
  throw std::invalid_argument("'" + name +
                              "' names no parameter: sigma, mean or area (every component's), sigmaK, meanK or "
                              "areaK (component K, 1 to 10), b0 or b1");
}

}  // namespace mixfit_cpp
