// One fit of a histogram through the library, with its result in the units
// the tool reports: areas as counts (mixfit_cpp::counted_components).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "histogram_input.hpp"
#include "mixfit.hpp"

namespace mixfit_cli {

struct FitOutcome {
  int32_t status = MIXFIT_OK;
  mixfit_report report{};
  std::vector<mixfit_cpp::CountedComponent> components;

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

// The histogram as the library takes it: x0 at the centre of bin 0.
mixfit_cpp::Histogram library_histogram(const Histogram &h);

// Fits one component per starting mean. The library evaluates bin j's model
// at first_center + j*dx, the bin's centre.
FitOutcome run_fit(const Histogram &h, const std::vector<double> &means, mixfit_cpp::Method method,
                   int32_t maxiter);

// Fits n components from up to starts starting points (mixfit_cpp::fit_components).
ChosenStartFit run_components(const Histogram &h, int32_t n, mixfit_cpp::Method method,
                              int32_t maxiter, int32_t starts);

// Chooses the number of components in min_n..max_n by BIC
// (mixfit_cpp::choose_components); max_n within what the bins allow.
ChosenStartFit run_choice(const Histogram &h, int32_t min_n, int32_t max_n,
                          mixfit_cpp::Method method, int32_t maxiter, int32_t starts,
                          ChoiceSummary &choice);

}  // namespace mixfit_cli
