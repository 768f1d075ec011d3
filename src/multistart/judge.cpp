// What the blocks of a fit do not say about it: a component outside the
// histogram, a component narrower than the bins resolve, and why a standard
// error is not determined.
#include <cmath>
#include <string>
#include <vector>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

// Below a quarter bin the bins no longer see a component's width: at the
// bin centres it is a spike whose height grows without bound as it narrows,
// integrated over the bins it is all in one bin. Below half the recording
// step it sits on one recorded value.
constexpr double min_sigma_bins = 0.25;
constexpr double min_sigma_steps = 0.5;

double lower_edge(const Histogram &h) { return h.x0 - 0.5 * h.dx; }
double upper_edge(const Histogram &h) { return lower_edge(h) + h.dx * static_cast<double>(h.counts.size()); }

// Whether the component's mean lies beyond an outer edge of the bins.
bool beyond_edges(const Component &c, const Histogram &h) { return c.mean < lower_edge(h) || c.mean > upper_edge(h); }

// judged_status, nothing known outside the bins unless outside_known.
Status judged(Status status, const std::vector<Component> &components, const Histogram &h, bool outside_known) {
  if (status != Status::ok && status != Status::no_errors) return status;
  for (const Component &c : components)
    if (!outside_known && beyond_edges(c, h)) return Status::outside;
  for (const Component &c : components)
    if (is_unresolved(c, h.dx, h.step)) return Status::unresolved;
  return status;
}

// Why a component's errors are not determined. A sigma within a bin leaves
// the bins one count profile for many widths; a component at or beyond an
// outer edge shows the bins only one side of itself; a mean of 0 cannot
// move by the classic rules' steps, which are parts of itself.
std::string reason_for(const Component &c, const Histogram &h, std::size_t components) {
  if (c.sigma < h.dx) return "its sigma is narrower than a bin";
  if (c.mean - c.sigma < lower_edge(h) || c.mean + c.sigma > upper_edge(h)) return "it lies at the histogram's edge";
  if (c.mean == 0.0) return "its mean is 0, which steps in parts of the mean cannot move";
  if (components > 1) return "the bins do not tell it apart from the other components";
  return "the curvature of the measure does not determine it";
}

}  // namespace

bool is_unresolved(const Component &c, double dx, double step) {
  return c.sigma < min_sigma_bins * dx || c.sigma < min_sigma_steps * step;
}

bool lies_outside(const Component &c, const Histogram &h) { return !h.outside_known() && beyond_edges(c, h); }

Status judged_status(Status status, const std::vector<Component> &components, const Histogram &h) {
  return judged(status, components, h, h.outside_known());
}

Status judged_status(Status status, const std::vector<Component> &components, const Histogram &h,
                     const Model &model) {
  return judged(status, components, h, outside_read(h, model));
}

std::vector<Undetermined> undetermined_errors(const Result &r, const Histogram &h) {
  std::vector<Undetermined> out;
  // An ok fit's errors are all determined, or were not asked for.
  if (r.status == Status::ok) return out;
  const std::size_t n = r.components.size();
  const auto held = [&](std::size_t i) { return i < 32 && (r.report.held >> i & 1u) != 0; };
  static const char *const names[] = {"sigma", "mean", "area"};
  for (std::size_t k = 0; k < n; ++k) {
    const Component &c = r.components[k];
    const double se[] = {c.sigma_error, c.mean_error, c.area_error};
    for (std::size_t q = 0; q < 3; ++q) {
      if (!std::isnan(se[q]) || held(q * n + k)) continue;
      out.push_back({names[q] + std::to_string(k + 1), reason_for(c, h, n)});
    }
  }
  return out;
}

}  // namespace mixfit_cpp
