// The entry point of the model path: the blocks of mixfit with dat in
// double, fitted under the rules of a mixfit_model.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "fpenv.hpp"
#include "mixfit.h"
#include "report.hpp"

namespace mixfit_core {
namespace {

// The sizes mixfit_model has had, each a version a caller may know.
constexpr int32_t model_sizes[] = {static_cast<int32_t>(sizeof(mixfit_model))};

bool known_size(int32_t size) {
  return std::find(std::begin(model_sizes), std::end(model_sizes), size) != std::end(model_sizes);
}

bool is_code(int32_t value, int32_t first, int32_t last) { return value >= first && value <= last; }

// The status of a model that cannot be fitted by, or 0.
int32_t check_model(const mixfit_model &m) {
  if (!is_code(m.precision, MIXFIT_FLOAT, MIXFIT_DOUBLE) || !is_code(m.bins, MIXFIT_BINS_CENTRE, MIXFIT_BINS_INTEGRATED) ||
      !is_code(m.mean_steps, MIXFIT_STEPS_RELATIVE, MIXFIT_STEPS_SIGMA) || !is_code(m.errors, 0, 1) ||
      !is_code(m.whole_start, MIXFIT_START_MEANS, MIXFIT_START_COMPONENTS) || !is_code(m.background, MIXFIT_BACKGROUND_NONE, MIXFIT_BACKGROUND_LINEAR)) {
    return MIXFIT_BAD_MODEL_CODE;
  }
  if (!(m.tolerance >= 0.0)) return MIXFIT_BAD_TOLERANCE;
  return MIXFIT_OK;
}

// The caller's model, the fields beyond the size it knows at their
// defaults; false when the size is none a version has had.
bool read_model(const mixfit_model *caller, mixfit_model &m) {
  mixfit_model_init(&m);
  if (caller == nullptr) return true;
  if (!known_size(caller->size)) return false;
  std::memcpy(&m, caller, static_cast<size_t>(caller->size));
  return true;
}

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
         m.tolerance == 0.0 && !constrained(m);
}

// What the model holds and ties for ncomp components (clamped to the
// capacity: a count beyond it is refused by the blocks' checks).
Constraints constraints_of(const mixfit_model &m, int32_t ncomp) {
  Constraints c;
  const int32_t n = std::clamp(ncomp, 0, max_comp);
  for (int32_t i = 0; i < 3 * n; ++i) c.held[i] = m.fixed[i] != 0;
  for (int32_t k = 0; k < n; ++k) c.sigma_group[k] = m.sigma_group[k];
  c.background = m.background;
  for (int32_t t = 0; t < m.background; ++t) c.held[3 * n + t] = m.fixed_background[t] != 0;
  return c;
}

Settings settings_of(const mixfit_model &m, int32_t ncomp) {
  Settings s;
  s.bins = m.bins == MIXFIT_BINS_INTEGRATED ? Bins::integrated : Bins::centre;
  s.sigma_steps = m.mean_steps == MIXFIT_STEPS_SIGMA;
  s.tolerance = m.tolerance;
  s.refined_start = !classic_rules(m);
  s.constraints = constraints_of(m, ncomp);
  return s;
}

// A group number out of range, or a group whose sigmas are not all held or
// all free.
bool groups_are_sound(const Problem &p) {
  const Constraints &c = p.constraints;
  for (int32_t k = 0; k < p.ncomp; ++k) {
    if (!is_code(c.sigma_group[k], 0, max_comp)) return false;
    for (int32_t l = 0; l < k; ++l) {
      if (c.sigma_group[k] > 0 && c.sigma_group[l] == c.sigma_group[k] && c.held[l] != c.held[k]) return false;
    }
  }
  return true;
}

// Held values finite, held sigmas and areas above 0, areas held only where
// they have a scale of their own, and under fractions at least one free.
bool held_values_are_sound(const Problem &p, const double *dat) {
  const int32_t n = p.ncomp;
  const bool *held = p.constraints.held;
  bool free_area = false;
  for (int32_t i = 0; i < 3 * n; ++i) {
    const bool area = i >= 2 * n;
    if (area && !held[i]) free_area = true;
    if (!held[i]) continue;
    const double v = dat[MIXFIT_DAT_PAR + i];
    if (!std::isfinite(v)) return false;
    if ((i < n || area) && !(v > 0.0)) return false;
    if (area && p.measure == Measure::scaled_likelihood) return false;
  }
  for (int32_t t = 0; t < p.nbackground; ++t) {
    if (held[3 * n + t] && !std::isfinite(dat[MIXFIT_DAT_B0 + t])) return false;
  }
  return free_area || !rules_of(p.measure).fractions;
}

// The status of constraints that cannot be fitted by, or 0.
int32_t check_constraints(const Problem &p, const double *dat) {
  if (!held_values_are_sound(p, dat)) return MIXFIT_BAD_FIXED;
  if (!groups_are_sound(p)) return MIXFIT_BAD_GROUP;
  const bool shares = rules_of(p.measure).fractions || rules_of(p.measure).free_scale == FreeScale::area_total;
  if (p.nbackground > 0 && shares) return MIXFIT_BAD_BACKGROUND;
  if (p.nsys() == 0) return MIXFIT_NOTHING_FREE;
  return MIXFIT_OK;
}

// Reads the blocks in the model's scalar and fits them.
template <class T>
int32_t fit_in(const int32_t *ctl, double *dat, const mixfit_model &m, mixfit_report &r) {
  Problem p;
  const Invalid why = read_problem<T>(ctl, dat, p, settings_of(m, ctl[MIXFIT_CTL_NCOMP]));
  if (why != Invalid::none) {
    mark_invalid(ctl, dat);
    return invalid_status(why);
  }
  const int32_t refused = check_constraints(p, dat);
  if (refused != MIXFIT_OK) {
    mark_invalid(ctl, dat);
    return refused;
  }
  const Start start = m.whole_start == MIXFIT_START_WHOLE        ? Start::given
                      : m.whole_start == MIXFIT_START_COMPONENTS ? Start::components
                                                                 : Start::moments;
  return fit_and_report<T>(ctl, p, dat, r, start, m.errors == 1);
}

}  // namespace
}  // namespace mixfit_core

extern "C" MIXFIT_API void MIXFIT_CALL mixfit_model_init(mixfit_model *model) {
  if (model == nullptr) return;
  std::memset(model, 0, sizeof *model);
  model->size = static_cast<int32_t>(sizeof(mixfit_model));
  model->precision = MIXFIT_FLOAT;
  model->bins = MIXFIT_BINS_CENTRE;
  model->mean_steps = MIXFIT_STEPS_RELATIVE;
  model->tolerance = 0.0;
  model->errors = 1;
  model->whole_start = MIXFIT_START_MEANS;
  model->background = MIXFIT_BACKGROUND_NONE;
}

extern "C" MIXFIT_API int32_t MIXFIT_CALL mixfit_fit(const int32_t *ctl, double *dat, const mixfit_model *model,
                                                     mixfit_report *report) {
  using namespace mixfit_core;
  mixfit_report unused;
  mixfit_report &r = report != nullptr ? *report : unused;
  clear_report(r);
  if (ctl == nullptr || dat == nullptr) return MIXFIT_BAD_POINTER;
  const DefaultFloatEnv env;
  mixfit_model m;
  const int32_t refused = read_model(model, m) ? check_model(m) : MIXFIT_BAD_MODEL_SIZE;
  if (refused != MIXFIT_OK) {
    mark_invalid(ctl, dat);
    return refused;
  }
  // Bins integrated over their width are fitted in double whatever the
  // precision asked: single precision is the classic arithmetic, of the
  // density at the bin centres.
  const bool twice = m.precision == MIXFIT_DOUBLE || m.bins == MIXFIT_BINS_INTEGRATED;
  return twice ? fit_in<double>(ctl, dat, m, r) : fit_in<float>(ctl, dat, m, r);
}
