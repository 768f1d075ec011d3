// The exported entry point: one whole fit on the library's static workspace.
#include "mixfit.h"

#include "fit.hpp"
#include "fpenv.hpp"

namespace {

// Zero at load, never cleared as a whole: each call writes what it reads.
mixfit_core::Workspace workspace;

}  // namespace

extern "C" MIXFIT_API void MIXFIT_CALL mixfit(int32_t *ctl, float *dat) {
  if (ctl == nullptr || dat == nullptr) return;
  const mixfit_core::DefaultFloatEnv env;
  mixfit_core::Problem p;
  if (mixfit_core::read_problem(ctl, dat, p) != mixfit_core::Invalid::none) {
    mixfit_core::mark_invalid(ctl, dat);
    return;
  }
  mixfit_core::FitState st;
  mixfit_core::run_fit(workspace, p, dat, st);
}
