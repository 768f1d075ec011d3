// Calling the library through its C++ interface, and reading the result
// back in the units the tool reports.
#include "fit_run.hpp"

#include "mixfit.hpp"

namespace mixfit_cli {
namespace {


FitOutcome outcome(const mixfit_cpp::Result &r, double dx) {
  FitOutcome out;
  out.status = static_cast<int32_t>(r.status);
  out.report = r.report;
  out.components = mixfit_cpp::counted_components(r.components, out.method(), dx);
  return out;
}

mixfit_cpp::StartOptions start_options(mixfit_cpp::Method method, int32_t maxiter, int32_t starts) {
  mixfit_cpp::StartOptions o;
  o.method = method;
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

mixfit_cpp::Histogram library_histogram(const Histogram &h) {
  mixfit_cpp::Histogram bins;
  bins.x0 = h.first_center;
  bins.dx = h.dx;
  bins.counts = h.counts;
  return bins;
}

FitOutcome run_fit(const Histogram &h, const std::vector<double> &means, mixfit_cpp::Method method,
                   int32_t maxiter) {
  mixfit_cpp::Options options;
  options.method = method;
  options.maxiter = maxiter;
  return outcome(mixfit_cpp::fit(library_histogram(h), means, options), h.dx);
}

ChosenStartFit run_components(const Histogram &h, int32_t n, mixfit_cpp::Method method,
                              int32_t maxiter, int32_t starts) {
  return chosen_start_fit(
      mixfit_cpp::fit_components(library_histogram(h), n, start_options(method, maxiter, starts)), h.dx);
}

ChosenStartFit run_choice(const Histogram &h, int32_t min_n, int32_t max_n,
                          mixfit_cpp::Method method, int32_t maxiter, int32_t starts,
                          ChoiceSummary &choice) {
  mixfit_cpp::Choice c = mixfit_cpp::choose_components(library_histogram(h), min_n, max_n,
                                                       start_options(method, maxiter, starts));
  choice.chosen = c.chosen;
  choice.table = c.table;
  return chosen_start_fit(c.fit, h.dx);
}

}  // namespace mixfit_cli
