// Equal bins given by their edges, as numpy's histograms give them.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

// Each step may differ from the mean step by this fraction of it: edges
// written with few digits, or computed in float, pass; bins of two widths
// do not.
constexpr double step_tolerance = 0.01;

void require(bool ok, const std::string &what) {
  if (!ok) throw std::invalid_argument("edges: " + what);
}

std::string shown(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

SampleBins bins_from_edges(const std::vector<double> &edges, const Model &model) {
  const std::size_t most_edges = most_bins(model) + 1;
  require(edges.size() >= 2 && edges.size() <= most_edges,
          std::to_string(edges.size()) + " edges; give 2 to " + std::to_string(most_edges));
  for (std::size_t j = 0; j < edges.size(); ++j)
    require(std::isfinite(edges[j]), "edge " + std::to_string(j) + " is " + shown(edges[j]));
  SampleBins b;
  b.lo = edges.front();
  b.hi = edges.back();
  b.counts.assign(edges.size() - 1, 0.0);
  b.dx = (b.hi - b.lo) / static_cast<double>(b.counts.size());
  require(b.dx > 0.0, "they do not increase, from " + shown(b.lo) + " to " + shown(b.hi));
  for (std::size_t j = 1; j < edges.size(); ++j) {
    const double step = edges[j] - edges[j - 1];
    require(std::fabs(step - b.dx) <= step_tolerance * b.dx,
            "the bins are not of equal width: edge " + std::to_string(j) + " lies " + shown(step) +
                " after the one before, where equal bins have " + shown(b.dx));
  }
  return b;
}

}  // namespace mixfit_cpp
