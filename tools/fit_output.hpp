// The fit as text for people (the library's table) and for programs (JSON,
// CSV).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fit_run.hpp"
#include "histogram_input.hpp"

namespace mixfit_cli {

// Everything one run reports.
struct RunSummary {
  std::string input_name;
  Histogram histogram;
  std::vector<double> start_means;
  bool means_picked = false;  // by --components rather than given
  FitSettings settings;  // the method asked for, maxiter and the model
  FitOutcome fit;
  std::optional<StartsSummary> starts;   // when the library chose the starts
  std::optional<ChoiceSummary> choice;   // when it chose the number of components
};

std::string table_text(const RunSummary &s);
std::string json_text(const RunSummary &s);
std::string csv_text(const RunSummary &s);

}  // namespace mixfit_cli
