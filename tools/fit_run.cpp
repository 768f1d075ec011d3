// Calling the library through its C++ interface, and reading the result
// back in the units the tool reports.
#include "fit_run.hpp"

#include <cmath>

#include "mixfit.hpp"

namespace mixfit_cli {
namespace {

constexpr double pi = 3.14159265358979323846;

struct MethodName {
  int32_t code;
  const char *name;
  const char *title;
};

constexpr MethodName methods[] = {
    {MIXFIT_METHOD_CHI2, "chi2", "chi-square"},
    {MIXFIT_METHOD_LSQ, "lsq", "least squares"},
    {MIXFIT_METHOD_ML, "ml", "Poisson likelihood, areas as fractions"},
    {MIXFIT_METHOD_ML_SCALED, "ml-scaled", "Poisson likelihood, free areas"},
};

const MethodName *find_method(int32_t code) {
  for (const MethodName &m : methods)
    if (m.code == code) return &m;
  return nullptr;
}

// Methods 1 and 2 return areas of about dx times a component's count; 3 and
// 4 return counts.
double area_per_count(int32_t method_in_force, double dx) {
  return method_in_force <= MIXFIT_METHOD_LSQ ? dx : 1.0;
}

std::vector<float> floats(const std::vector<double> &v) { return {v.begin(), v.end()}; }

FitOutcome outcome(const mixfit_cpp::Result &r, double dx) {
  FitOutcome out;
  out.status = static_cast<int32_t>(r.status);
  out.report = r.report;
  out.components = component_fits(r, dx);
  return out;
}

mixfit_cpp::StartOptions start_options(int32_t method, int32_t maxiter, int32_t starts) {
  mixfit_cpp::StartOptions o;
  o.method = static_cast<mixfit_cpp::Method>(method);
  o.maxiter = maxiter;
  o.starts = starts;
  return o;
}

ChosenStartFit chosen_start_fit(const mixfit_cpp::ComponentsFit &f, double dx) {
  ChosenStartFit out;
  out.fit = outcome(f.fit, dx);
  out.start_means = f.start_means;
  out.starts.tried = f.tried;
  out.starts.succeeded = f.succeeded;
  out.starts.winner = f.winner + 1;
  out.starts.source = mixfit_cpp::start_source_name(f.source);
  out.starts.repaired = f.repaired;
  return out;
}

}  // namespace

std::vector<ComponentFit> component_fits(const mixfit_cpp::Result &r, double dx) {
  std::vector<ComponentFit> out;
  for (const mixfit_cpp::Component &k : r.components) {
    ComponentFit c{};
    c.sigma = k.sigma;
    c.mean = k.mean;
    c.area = k.area;
    c.se_sigma = k.sigma_error;
    c.se_mean = k.mean_error;
    c.se_area = k.area_error;
    out.push_back(c);
  }
  set_counts(out, r.report.method, dx);
  return out;
}

void set_counts(std::vector<ComponentFit> &components, int32_t method_in_force, double dx) {
  const double per_count = area_per_count(method_in_force, dx);
  double total = 0.0;
  for (ComponentFit &c : components) {
    c.count = static_cast<double>(c.area) / per_count;
    c.se_count = c.se_area / per_count;
    total += c.count;
  }
  for (ComponentFit &c : components) c.fraction = c.count / total;
}

std::optional<int32_t> parse_method(const std::string &text) {
  for (const MethodName &m : methods)
    if (text == m.name || text == std::to_string(m.code)) return m.code;
  return std::nullopt;
}

const char *method_name(int32_t code) {
  const MethodName *m = find_method(code);
  return m ? m->name : "unknown";
}

const char *method_title(int32_t code) {
  const MethodName *m = find_method(code);
  return m ? m->title : "unknown";
}

mixfit_cpp::Histogram library_histogram(const Histogram &h) {
  mixfit_cpp::Histogram bins;
  bins.x0 = static_cast<float>(h.first_center);
  bins.dx = static_cast<float>(h.dx);
  bins.counts = floats(h.counts);
  return bins;
}

FitOutcome run_fit(const Histogram &h, const std::vector<double> &means, int32_t method,
                   int32_t maxiter) {
  mixfit_cpp::Options options;
  options.method = static_cast<mixfit_cpp::Method>(method);
  options.maxiter = maxiter;
  return outcome(mixfit_cpp::fit(library_histogram(h), floats(means), options), h.dx);
}

ChosenStartFit run_components(const Histogram &h, int32_t n, int32_t method, int32_t maxiter,
                              int32_t starts) {
  return chosen_start_fit(
      mixfit_cpp::fit_components(library_histogram(h), n, start_options(method, maxiter, starts)), h.dx);
}

ChosenStartFit run_choice(const Histogram &h, int32_t min_n, int32_t max_n, int32_t method,
                          int32_t maxiter, int32_t starts, ChoiceSummary &choice) {
  mixfit_cpp::Choice c = mixfit_cpp::choose_components(library_histogram(h), min_n, max_n,
                                                       start_options(method, maxiter, starts));
  choice.chosen = c.chosen;
  choice.table = c.table;
  return chosen_start_fit(c.fit, h.dx);
}

double expected_count(const ComponentFit &c, double dx, double x) {
  const double sigma = static_cast<double>(c.sigma);
  const double z = (x - static_cast<double>(c.mean)) / sigma;
  const double density = std::exp(-0.5 * z * z) / (sigma * std::sqrt(2.0 * pi));
  return c.count * dx * density;
}

}  // namespace mixfit_cli
