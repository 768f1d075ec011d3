// The re-entrant entry points: the same fit as mixfit, on a workspace of the
// caller's stack, with a status and a report of what happened.
#include "fpenv.hpp"
#include "mixfit.h"
#include "report.hpp"

namespace mixfit_core {
namespace {

int32_t checked_fit(const int32_t *ctl, float *dat, mixfit_report *report, Start start) {
  mixfit_report unused;
  mixfit_report &r = report != nullptr ? *report : unused;
  clear_report(r);
  if (ctl == nullptr || dat == nullptr) return MIXFIT_BAD_POINTER;
  const DefaultFloatEnv env;
  Problem p;
  const Invalid why = read_problem<float>(ctl, dat, p);
  if (why != Invalid::none) {
    mark_invalid(ctl, dat);
    return invalid_status(why);
  }
  // Counts that are negative or not finite are fitted as mixfit fits them,
  // bit for bit, but such a result is never called ok.
  const bool counts = counts_are_sound<float>(p, dat + MIXFIT_DAT_Y);
  const int32_t status = fit_and_report<float>(ctl, p, dat, r, start, true);
  return counts ? status : MIXFIT_BAD_COUNTS;
}

}  // namespace
}  // namespace mixfit_core

extern "C" MIXFIT_API int32_t mixfit_ex(const int32_t *ctl, float *dat, mixfit_report *report) {
  return mixfit_core::checked_fit(ctl, dat, report, mixfit_core::Start::moments);
}

extern "C" MIXFIT_API int32_t mixfit_ex_from(const int32_t *ctl, float *dat, mixfit_report *report) {
  return mixfit_core::checked_fit(ctl, dat, report, mixfit_core::Start::given);
}
