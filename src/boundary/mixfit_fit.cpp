// The entry point of the model path: the blocks of mixfit with dat in
// double, fitted under the rules of a mixfit_model.
#include <cmath>

#include "fpenv.hpp"
#include "mixfit.h"
#include "report.hpp"

namespace mixfit_core {
namespace {

// The sizes mixfit_model has had, each a version a caller may know.
constexpr int32_t model_sizes[] = {static_cast<int32_t>(sizeof(mixfit_model))};

bool known_size(int32_t size) {
  for (int32_t s : model_sizes) {
    if (s == size) return true;
  }
  return false;
}

bool is_code(int32_t value, int32_t first, int32_t last) { return value >= first && value <= last; }

// The status of a model that cannot be fitted by, or 0.
int32_t check_model(const mixfit_model &m) {
  if (!known_size(m.size)) return MIXFIT_BAD_MODEL_SIZE;
  if (!is_code(m.precision, MIXFIT_FLOAT, MIXFIT_DOUBLE) || !is_code(m.bins, MIXFIT_BINS_CENTRE, MIXFIT_BINS_INTEGRATED) ||
      !is_code(m.mean_steps, MIXFIT_STEPS_RELATIVE, MIXFIT_STEPS_SIGMA) || !is_code(m.errors, 0, 1) ||
      !is_code(m.whole_start, 0, 1)) {
    return MIXFIT_BAD_MODEL_CODE;
  }
  if (!(m.tolerance >= 0.0)) return MIXFIT_BAD_TOLERANCE;
  return MIXFIT_OK;
}

// The classic rules, whatever errors and whole_start say.
bool classic_rules(const mixfit_model &m) {
  return m.precision == MIXFIT_FLOAT && m.bins == MIXFIT_BINS_CENTRE && m.mean_steps == MIXFIT_STEPS_RELATIVE &&
         m.tolerance == 0.0;
}

Settings settings_of(const mixfit_model &m) {
  Settings s;
  s.bins = m.bins == MIXFIT_BINS_INTEGRATED ? Bins::integrated : Bins::centre;
  s.sigma_steps = m.mean_steps == MIXFIT_STEPS_SIGMA;
  s.tolerance = m.tolerance;
  s.refined_start = !classic_rules(m);
  return s;
}

// Reads the blocks in the model's scalar and fits them.
template <class T>
int32_t fit_in(const int32_t *ctl, double *dat, const mixfit_model &m, mixfit_report &r) {
  Problem p;
  const Invalid why = read_problem<T>(ctl, dat, p, settings_of(m));
  if (why != Invalid::none) {
    mark_invalid(ctl, dat);
    return invalid_status(why);
  }
  const Start start = m.whole_start == 1 ? Start::given : Start::moments;
  return fit_and_report<T>(p, dat, r, start, m.errors == 1);
}

}  // namespace
}  // namespace mixfit_core

extern "C" MIXFIT_API void mixfit_model_init(mixfit_model *model) {
  if (model == nullptr) return;
  model->size = static_cast<int32_t>(sizeof(mixfit_model));
  model->precision = MIXFIT_FLOAT;
  model->bins = MIXFIT_BINS_CENTRE;
  model->mean_steps = MIXFIT_STEPS_RELATIVE;
  model->tolerance = 0.0;
  model->errors = 1;
  model->whole_start = 0;
}

extern "C" MIXFIT_API int32_t mixfit_fit(const int32_t *ctl, double *dat, const mixfit_model *model,
                                         mixfit_report *report) {
  using namespace mixfit_core;
  mixfit_report unused;
  mixfit_report &r = report != nullptr ? *report : unused;
  clear_report(r);
  if (ctl == nullptr || dat == nullptr) return MIXFIT_BAD_POINTER;
  const DefaultFloatEnv env;
  mixfit_model m;
  mixfit_model_init(&m);
  if (model != nullptr) {
    const int32_t refused = check_model(*model);
    if (refused != MIXFIT_OK) {
      mark_invalid(ctl, dat);
      return refused;
    }
    m = *model;
  }
  // Bins integrated over their width are fitted in double whatever the
  // precision asked: single precision is the classic arithmetic, of the
  // density at the bin centres.
  const bool twice = m.precision == MIXFIT_DOUBLE || m.bins == MIXFIT_BINS_INTEGRATED;
  return twice ? fit_in<double>(ctl, dat, m, r) : fit_in<float>(ctl, dat, m, r);
}
