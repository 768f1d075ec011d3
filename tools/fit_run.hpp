// One fit of a histogram through the library, with its result in the units
// the tool reports: areas as counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "histogram_input.hpp"
#include "mixfit.hpp"

namespace mixfit_cli {

// Method codes by name ("chi2", "lsq", "ml", "ml-scaled") or as "1" to "4".
std::optional<int32_t> parse_method(const std::string &text);
const char *method_name(int32_t code);
const char *method_title(int32_t code);

struct ComponentFit {
  float sigma, mean, area;            // as the library returned them
  double se_sigma, se_mean, se_area;  // NaN where the library could not say
  double count, se_count;             // the area as a number of counts
  double fraction;                    // count over the sum of all counts
};

struct FitOutcome {
  int32_t status = MIXFIT_OK;
  mixfit_report report{};
  std::vector<ComponentFit> components;
};

// Sets each component's count and se_count from its area and se_area, and
// its fraction of the summed counts; method_in_force is the report's method.
void set_counts(std::vector<ComponentFit> &components, int32_t method_in_force, double dx);

// A result of the library in the tool's units.
std::vector<ComponentFit> component_fits(const mixfit_cpp::Result &r, double dx);

// What the several starts of --components tried.
struct StartsSummary {
  int32_t tried = 0;
  int32_t succeeded = 0;
  int32_t winner = 0;  // 1-based; 0 when no start gave a usable fit
  std::string source;  // where the winning start came from
  bool repaired = false;
};

// A fit from starts the library chose, and the means of the winning start.
struct ChosenStartFit {
  FitOutcome fit;
  std::vector<double> start_means;
  StartsSummary starts;
};

// The choice of the number of components: one row per number tried.
struct ChoiceSummary {
  int32_t chosen = 0;  // 0: no number gave a usable fit
  std::vector<mixfit_cpp::ChoiceRow> table;
};

// The histogram as the library takes it: x0 at the centre of bin 0.
mixfit_cpp::Histogram library_histogram(const Histogram &h);

// Fits one component per starting mean. The library evaluates bin j's model
// at first_center + j*dx, the bin's centre.
FitOutcome run_fit(const Histogram &h, const std::vector<double> &means, int32_t method,
                   int32_t maxiter);

// Fits n components from up to starts starting points (mixfit_cpp::fit_components).
ChosenStartFit run_components(const Histogram &h, int32_t n, int32_t method, int32_t maxiter,
                              int32_t starts);

// Chooses the number of components in min_n..max_n by BIC
// (mixfit_cpp::choose_components); max_n within what the bins allow.
ChosenStartFit run_choice(const Histogram &h, int32_t min_n, int32_t max_n, int32_t method,
                          int32_t maxiter, int32_t starts, ChoiceSummary &choice);

// Component k's expected count in a bin of width dx centred at x.
double expected_count(const ComponentFit &c, double dx, double x);

}  // namespace mixfit_cli
