// The rules of a mixfit_model: its sizes, codes and settings, and the
// checks of what a fit under it holds and ties.
#include "model_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace mixfit_core {
namespace {

// The sizes mixfit_model has had, each a version a caller may know: before
// the counts outside the bins and the goal, and now.
constexpr int32_t first_size = static_cast<int32_t>(offsetof(mixfit_model, outside));
constexpr int32_t model_sizes[] = {first_size, static_cast<int32_t>(sizeof(mixfit_model))};

bool known_size(int32_t size) {
  return std::find(std::begin(model_sizes), std::end(model_sizes), size) != std::end(model_sizes);
}

bool is_code(int32_t value, int32_t first, int32_t last) { return value >= first && value <= last; }

// Counts outside are known (outside 1) only beyond integrated bins, whose
// tails the model has there, and are finite and not negative.
bool outside_is_sound(const mixfit_model &m) {
  if (m.outside == 0) return true;
  const auto count = [](double v) { return std::isfinite(v) && v >= 0.0; };
  return m.outside == 1 && m.bins == MIXFIT_BINS_INTEGRATED && count(m.underflow) && count(m.overflow);
}

}  // namespace

int32_t check_model(const mixfit_model &m) {
  if (!is_code(m.precision, MIXFIT_FLOAT, MIXFIT_DOUBLE) || !is_code(m.bins, MIXFIT_BINS_CENTRE, MIXFIT_BINS_INTEGRATED) ||
      !is_code(m.mean_steps, MIXFIT_STEPS_RELATIVE, MIXFIT_STEPS_SIGMA) || !is_code(m.errors, 0, 1) ||
      !is_code(m.whole_start, MIXFIT_START_MEANS, MIXFIT_START_COMPONENTS) || !is_code(m.background, MIXFIT_BACKGROUND_NONE, MIXFIT_BACKGROUND_LINEAR)) {
    return MIXFIT_BAD_MODEL_CODE;
  }
  if (!outside_is_sound(m)) return MIXFIT_BAD_MODEL_CODE;
  if (!(m.tolerance >= 0.0) || !(m.goal >= 0.0)) return MIXFIT_BAD_TOLERANCE;
  return MIXFIT_OK;
}

bool read_model(const mixfit_model *caller, mixfit_model &m) {
  mixfit_model_init(&m);
  if (caller == nullptr) return true;
  if (!known_size(caller->size)) return false;
  std::memcpy(&m, caller, static_cast<size_t>(caller->size));
  if (caller->size == first_size) m.goal = 0.0;
  return true;
}

namespace {

bool constrained(const mixfit_model &m) {
  const auto set = [](const int32_t *first, const int32_t *last) {
    return std::any_of(first, last, [](int32_t v) { return v != 0; });
  };
  return set(std::begin(m.fixed), std::end(m.fixed)) || set(std::begin(m.sigma_group), std::end(m.sigma_group)) ||
         m.background != MIXFIT_BACKGROUND_NONE;
}

// The classic rules, whatever errors and whole_start say.
bool classic_rules(const mixfit_model &m) {
  return m.precision == MIXFIT_FLOAT && m.bins == MIXFIT_BINS_CENTRE && m.mean_steps == MIXFIT_STEPS_RELATIVE &&
         m.tolerance == 0.0 && !constrained(m) && m.outside == 0;
}

// What the model holds and ties for ncomp components (clamped to the
// capacity: a count beyond it is refused by the blocks' checks).
Constraints constraints_of(const mixfit_model &m, int32_t ncomp) {
  Constraints c;
  const int32_t n = std::clamp(ncomp, 0, max_comp);
  for (int32_t i = 0; i < component_parameters(n); ++i) c.held[i] = m.fixed[i] != 0;
  for (int32_t k = 0; k < n; ++k) c.sigma_group[k] = m.sigma_group[k];
  c.background = m.background;
  for (int32_t t = 0; t < m.background; ++t) c.held[background_index(t, n)] = m.fixed_background[t] != 0;
  return c;
}

}  // namespace

Settings settings_of(const mixfit_model &m, int32_t ncomp) {
  Settings s;
  s.bins = m.bins == MIXFIT_BINS_INTEGRATED ? Bins::integrated : Bins::centre;
  s.sigma_steps = m.mean_steps == MIXFIT_STEPS_SIGMA;
  s.tolerance = m.tolerance;
  // The classic rules end as mixfit_ex does, whatever the goal.
  s.estimates_distance = !classic_rules(m);
  s.goal = s.estimates_distance ? m.goal : 0.0;
  s.refined_start = !classic_rules(m);
  s.constraints = constraints_of(m, ncomp);
  s.outside = m.outside == 1;
  s.underflow = m.underflow;
  s.overflow = m.overflow;
  return s;
}

Start start_of(const mixfit_model &m) {
  return m.whole_start == MIXFIT_START_WHOLE        ? Start::given
         : m.whole_start == MIXFIT_START_COMPONENTS ? Start::components
                                                    : Start::moments;
}

namespace {

// A group number out of range, or a group whose sigmas are not all held or
// all free, or are held at different values: a group has one sigma, and
// each held word is given back as the caller wrote it.
bool groups_are_sound(const Problem &p, const Source<double> &in) {
  const Constraints &c = p.constraints;
  const double *sigma = in.par;
  for (int32_t k = 0; k < p.ncomp; ++k) {
    if (!is_code(c.sigma_group[k], 0, max_comp)) return false;
    for (int32_t l = 0; l < k; ++l) {
      if (c.sigma_group[k] == 0 || c.sigma_group[l] != c.sigma_group[k]) continue;
      if (c.held[l] != c.held[k] || (c.held[k] && sigma[l] != sigma[k])) return false;
    }
  }
  return true;
}

// Held values finite, held sigmas and areas above 0, areas held only where
// they have a scale of their own, and under fractions at least one free.
bool held_values_are_sound(const Problem &p, const Source<double> &in) {
  const int32_t n = p.ncomp;
  const bool *held = p.constraints.held;
  bool free_area = false;
  for (int32_t i = 0; i < component_parameters(n); ++i) {
    const bool area = role_of(i, n) == Role::area;
    if (area && !held[i]) free_area = true;
    if (!held[i]) continue;
    const double v = in.par[i];
    if (!std::isfinite(v)) return false;
    if ((role_of(i, n) == Role::sigma || area) && !(v > 0.0)) return false;
    if (area && p.measure == Measure::scaled_likelihood) return false;
  }
  for (int32_t t = 0; t < p.nbackground; ++t) {
    if (held[background_index(t, n)] && !std::isfinite(in.background[t])) return false;
  }
  return free_area || !rules_of(p.measure).fractions;
}

}  // namespace

int32_t check_constraints(const Problem &p, const Source<double> &in) {
  if (!held_values_are_sound(p, in)) return MIXFIT_BAD_FIXED;
  if (!groups_are_sound(p, in)) return MIXFIT_BAD_GROUP;
  const bool shares = rules_of(p.measure).fractions || rules_of(p.measure).free_scale == FreeScale::area_total;
  if (p.nbackground > 0 && shares) return MIXFIT_BAD_BACKGROUND;
  if (p.nsys() == 0) return MIXFIT_NOTHING_FREE;
  return MIXFIT_OK;
}

}  // namespace mixfit_core
