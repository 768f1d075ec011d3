// The entry point of the model path: the blocks of mixfit with dat in
// double, fitted under the rules of a mixfit_model.
#include <cstring>

#include "fpenv.hpp"
#include "mixfit.h"
#include "model_rules.hpp"
#include "report.hpp"

namespace mixfit_core {
namespace {

// Reads the blocks in the model's scalar and fits them.
template <class T>
int32_t fit_in(const int32_t *ctl, double *dat, const mixfit_model &m, mixfit_report &r) {
  Problem p;
  const Invalid why = read_problem<T>(ctl, dat, p, settings_of(m, ctl[MIXFIT_CTL_NCOMP]));
  if (why != Invalid::none) {
    mark_invalid(ctl, dat);
    return invalid_status(why);
  }
  const int32_t refused =
      counts_are_sound<T>(p, dat + MIXFIT_DAT_Y) ? check_constraints(p, source_of<double>(dat)) : MIXFIT_BAD_COUNTS;
  if (refused != MIXFIT_OK) {
    mark_invalid(ctl, dat);
    return refused;
  }
  return fit_and_report<T>(ctl, p, dat, r, start_of(m), m.errors == 1);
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
  model->goal = MIXFIT_DEFAULT_GOAL;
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
