// The methods by name, and a fit's areas as numbers of counts: the rules the
// command-line tool and the Python binding report their results by.
#include <cmath>

#include "../boundary/fit.hpp"
#include "counts.hpp"
#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

// Looks up the fitting methods in one fixed table and turns fitted areas into counts. Areas are
// divided by the area one count takes up, which depends on the method in force, the bin width and
// how the model treats bins, so callers must resolve the method first. The counted components then
// feed the expected count of a bin, computed by the same bin rule.
constexpr double pi = 3.14159265358979323846;

struct MethodName {
  Method method;
  const char *name;
  const char *title;
};

constexpr MethodName methods[] = {
    {Method::chi_square, "chi2", "chi-square"},
    {Method::least_squares, "lsq", "least squares"},
    {Method::fraction_likelihood, "ml", "Poisson likelihood, areas as fractions"},
    {Method::scaled_likelihood, "ml-scaled", "Poisson likelihood, free areas"},
};

// Returns a pointer into the constant table, valid for the whole run, or null for a value not
// listed; both callers turn null into "unknown".
const MethodName *find_method(Method method) {
  for (const MethodName &m : methods)
    if (m.method == method) return &m;
  return nullptr;
}

}  // namespace

const char *method_name(Method method) {
  const MethodName *m = find_method(method);
  return m ? m->name : "unknown";
}

const char *method_title(Method method) {
  const MethodName *m = find_method(method);
  return m ? m->title : "unknown";
}

std::optional<Method> parse_method(const std::string &text) {
  // The match is exact and case-sensitive, against either the short name or the enum's number in
  // plain decimal; the title is not accepted.
  for (const MethodName &m : methods)
    if (text == m.name || text == std::to_string(static_cast<int32_t>(m.method))) return m.method;
  return std::nullopt;
}

// The library's own rule, as mixfit_ex applies it to every call.
Method method_in_force(Method method, int32_t n) {
  return static_cast<Method>(mixfit_core::method_in_force(static_cast<int32_t>(method), n));
}

double area_per_count(Method in_force, double dx, Bins bins) {
  const mixfit_core::Bins model = bins == Bins::integrated ? mixfit_core::Bins::integrated : mixfit_core::Bins::centre;
  return mixfit_core::area_per_count(mixfit_core::measure_of(static_cast<int32_t>(in_force), model),
                                     model == mixfit_core::Bins::centre, dx);
}

std::vector<CountedComponent> counted_components(const std::vector<Component> &components, Method in_force,
                                                 double dx, Bins bins) {
  const double per_count = area_per_count(in_force, dx, bins);
  std::vector<CountedComponent> out;
  // Fractions need the sum of all counts, so they are stored as 0 and filled in by a second pass.
  // Areas 30 and 10 at 0.5 per count give counts 60 and 20, then fractions 0.75 and 0.25.
  double total = 0.0;
  for (const Component &c : components) {
    const double count = c.area / per_count;
    out.push_back({c, count, c.area_error / per_count, 0.0});
    total += count;
  }
  for (CountedComponent &c : out) c.fraction = c.count / total;
  return out;
}

double probability_between(const Component &component, double lo, double hi) {
  const auto cdf = [&](double edge) {
    // The complementary error function keeps small lower-tail values that 1 + erf would round
    // away.
    return 0.5 * std::erfc(-(edge - component.mean) / (component.sigma * std::sqrt(2.0)));
  };
  return cdf(hi) - cdf(lo);
}

double expected_count(const CountedComponent &component, double dx, double x, Bins bins) {
  const double sigma = component.sigma;
  // Here x is the bin's centre, so the edges lie half a width to either side.
  if (bins == Bins::integrated) return component.count * probability_between(component, x - 0.5 * dx, x + 0.5 * dx);
  const double z = (x - component.mean) / sigma;
  const double density = std::exp(-0.5 * z * z) / (sigma * std::sqrt(2.0 * pi));
  return component.count * dx * density;
}

}  // namespace mixfit_cpp
