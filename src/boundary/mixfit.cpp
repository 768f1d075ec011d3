// The exported entry point: one whole fit on a workspace of its own.
#include "mixfit.h"

#include "fit.hpp"
#include "fpenv.hpp"

extern "C" MIXFIT_API void MIXFIT_CALL mixfit(int32_t *ctl, float *dat) {
  if (ctl == nullptr || dat == nullptr) return;
  const mixfit_core::DefaultFloatEnv env;
  mixfit_core::Problem p;
  if (mixfit_core::read_problem<float>(ctl, dat, p) != mixfit_core::Invalid::none) {
    mixfit_core::mark_invalid(ctl, dat);
    return;
  }
  // On this call's stack, like mixfit_ex's: hosts call from any thread they
  // like (ctypes releases the GIL, LabVIEW runs nodes in any thread), and a
  // workspace that belongs to the call is shared with nobody. A fit reads
  // nothing it has not written itself, so it needs no clearing, and the
  // stack costs neither an allocation nor thread-local storage, whose set-up
  // in a DLL loaded at run time differs between loaders.
  mixfit_core::FixedWorkspace<float> workspace;
  mixfit_core::FitState<float> st;
  mixfit_core::run_fit(workspace, p, dat, st);
}
