// Calling the library through its C++ interface, and reading the result
// back in the units the tool reports.
#include "fit_run.hpp"

#include "mixfit.hpp"

namespace mixfit_cli {
namespace {

// The histogram passed as h must be the one the model reads (as_read_by), not the raw bins, since
// the counts, the undetermined errors and the per-component flags are all worked out from it.
FitOutcome outcome(const mixfit_cpp::Result &r, const mixfit_cpp::Histogram &h, const mixfit_cpp::Model &model) {
  FitOutcome out;
  out.status = static_cast<int32_t>(r.status);
  out.report = r.report;
  // out.method() reads out.report, so the report has to be copied before this line; otherwise the
  // areas would be converted for the method of an empty report.
  out.components = mixfit_cpp::counted_components(r.components, out.method(), h.dx, model.bins);
  out.background = r.background;
  out.undetermined = mixfit_cpp::undetermined_errors(r, h);
  // One entry per component goes into both vectors, in the order of r.components, so the same
  // index finds both flags. The library's tests are negated: true means resolved, or inside.
  for (const mixfit_cpp::Component &c : r.components) {
    out.resolved.push_back(!mixfit_cpp::is_unresolved(c, h.dx, h.step));
    out.inside.push_back(!mixfit_cpp::lies_outside(c, h));
  }
  return out;
}

// Shared by run_components and run_choice, so that a given and a chosen number of components are
// fitted under the same settings.
mixfit_cpp::StartOptions start_options(const FitSettings &settings, int32_t starts) {
  mixfit_cpp::StartOptions o;
  o.method = settings.method;
  o.maxiter = settings.maxiter;
  o.starts = starts;
  o.model = settings.model;
  return o;
}

ChosenStartFit chosen_start_fit(const mixfit_cpp::ComponentsFit &f, const mixfit_cpp::Histogram &h,
                                const mixfit_cpp::Model &model) {
  ChosenStartFit out;
  out.fit = outcome(f.fit, h, model);
  out.start_means = f.start_means;
  out.starts.tried = f.tried;
  out.starts.succeeded = f.succeeded;
  // The library's index counts from 0, the report from 1: winner 0 becomes start 1.
  out.starts.winner = f.winner + 1;
  out.starts.source = mixfit_cpp::start_source_name(f.source);
  out.starts.repaired = f.repaired;
  return out;
}

}  // namespace

const char *bound_side(int32_t at_bound) {
  if (at_bound == MIXFIT_AT_LOWER) return "lower";
  if (at_bound == MIXFIT_AT_UPPER) return "upper";
  // Callers must test for null before using the result as text.
  return nullptr;
}

double background_center(const Histogram &h) {
  // Midway between the first and last bin centres: 4 bins of width 2 from centre 1 give 1 + 0.5 *
  // 2 * 3 = 4. The size becomes a double before 1 is taken off, so an empty histogram does not
  // wrap around.
  return h.first_center + 0.5 * h.dx * (static_cast<double>(h.counts.size()) - 1.0);
}

double background_count(const FitOutcome &f, const Histogram &h, double x) {
  return f.background.b0 + f.background.b1 * (x - background_center(h));
}

mixfit_cpp::Histogram library_histogram(const Histogram &h) {
  mixfit_cpp::Histogram bins;
  bins.x0 = h.first_center;
  bins.dx = h.dx;
  bins.counts = h.counts;
  bins.variances = h.variances;
  bins.underflow = h.underflow;
  bins.overflow = h.overflow;
  // Only samples_histogram sets a step; outcome later hands it to is_unresolved.
  bins.step = h.step;
  return bins;
}

FitOutcome run_fit(const Histogram &h, const std::vector<double> &means, const FitSettings &settings) {
  mixfit_cpp::Options options;
  options.method = settings.method;
  options.maxiter = settings.maxiter;
  const mixfit_cpp::Histogram bins = library_histogram(h);
  return outcome(mixfit_cpp::fit(bins, means, options, settings.model), as_read_by(bins, settings.model),
                 settings.model);
}

ChosenStartFit run_components(const Histogram &h, int32_t n, const FitSettings &settings, int32_t starts) {
  const mixfit_cpp::Histogram bins = library_histogram(h);
  return chosen_start_fit(mixfit_cpp::fit_components(bins, n, start_options(settings, starts)),
                          as_read_by(bins, settings.model), settings.model);
}

ChosenStartFit run_choice(const Histogram &h, int32_t min_n, int32_t max_n, const FitSettings &settings,
                          int32_t starts, ChoiceSummary &choice) {
  const mixfit_cpp::Histogram bins = library_histogram(h);
  mixfit_cpp::Choice c = mixfit_cpp::choose_components(bins, min_n, max_n, start_options(settings, starts));
  // Written only after choose_components has returned, so an exception from it leaves the caller's
  // choice untouched.
  choice.chosen = c.chosen;
  choice.table = c.table;
  return chosen_start_fit(c.fit, as_read_by(bins, settings.model), settings.model);
}

}  // namespace mixfit_cli
