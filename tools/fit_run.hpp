// One fit of a histogram through the library, with its result in the units
// the tool reports: areas as counts (mixfit_cpp::counted_components).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "histogram_input.hpp"
#include "mixfit.hpp"

namespace mixfit_cli {

// How every fit of a run is made.
struct FitSettings {
  mixfit_cpp::Method method = mixfit_cpp::Method::scaled_likelihood;
  int32_t maxiter = 0;
  mixfit_cpp::Model model = mixfit_cpp::Model::precise();  // rules, held values, shared sigma, background
};

struct FitOutcome {
  int32_t status = MIXFIT_OK;
  mixfit_report report{};
  std::vector<mixfit_cpp::CountedComponent> components;
  mixfit_cpp::BackgroundFit background;  // 0 and NaN errors without a background
  std::vector<mixfit_cpp::Undetermined> undetermined;  // the errors the bins do not determine, and why
  std::vector<bool> resolved;  // per component: not unresolved (mixfit_cpp::is_unresolved)
  std::vector<bool> inside;    // per component: not outside the histogram (mixfit_cpp::lies_outside)

  // The method in force, as the report gives it.
  mixfit_cpp::Method method() const { return static_cast<mixfit_cpp::Method>(report.method); }
};

// What the several starts of --components tried, as the table shows it.
using mixfit_cpp::StartsSummary;

// A fit from starts the library chose, and the means of the winning start.
struct ChosenStartFit {
  FitOutcome fit;
  std::vector<double> start_means;
  StartsSummary starts;
};

// The choice of the number of components: one row per number tried.
using mixfit_cpp::ChoiceSummary;

// "lower" or "upper" for a parameter that ended on that bound
// (MIXFIT_AT_LOWER, MIXFIT_AT_UPPER); null for one inside its bounds.
const char *bound_side(int32_t at_bound);

// The abscissa x_c at which the background is b0: the histogram's centre.
double background_center(const Histogram &h);

// The fitted background's count in a bin centred at x: b0 + b1 (x - x_c);
// 0 without a background.
double background_count(const FitOutcome &f, const Histogram &h, double x);

// The histogram as the library takes it: x0 at the centre of bin 0.
mixfit_cpp::Histogram library_histogram(const Histogram &h);

// Fits one component per starting mean. The library models bin j, centred
// at first_center + j*dx, by the model's bins rule.
FitOutcome run_fit(const Histogram &h, const std::vector<double> &means, const FitSettings &settings);

// Fits n components from up to starts starting points (mixfit_cpp::fit_components).
ChosenStartFit run_components(const Histogram &h, int32_t n, const FitSettings &settings, int32_t starts);

// Chooses the number of components in min_n..max_n by BIC
// (mixfit_cpp::choose_components); max_n within what the bins allow.
ChosenStartFit run_choice(const Histogram &h, int32_t min_n, int32_t max_n, const FitSettings &settings,
                          int32_t starts, ChoiceSummary &choice);

}  // namespace mixfit_cli
