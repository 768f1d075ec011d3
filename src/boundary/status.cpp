// The sentence that goes with each status code of mixfit_ex.
#include "mixfit.h"

// Maps a status code to a constant English sentence through one switch, with no state and no
// allocation, so calls from several threads cannot disturb each other. The strings are literals:
// they live as long as the library is loaded, and the caller must neither free nor modify them.
// Which code wins when several apply is settled where the codes are made, not by the order of the
// cases here. Many sentences also say what became of the parameters, so they must change along
// with the checks that return the codes.
extern "C" MIXFIT_API const char *MIXFIT_CALL mixfit_status_text(int32_t status) {
  switch (status) {
    case MIXFIT_OK:
      return "the fit ran; every parameter and standard error is a number";
    case MIXFIT_BAD_NCOMP:
      return "ncomp is outside 1 to 10; nothing was written";
    case MIXFIT_BAD_NBINS:
      return "nbins is outside 1 to 100; the parameters are NaN";
    case MIXFIT_BAD_METHOD:
      return "method is outside 1 to 4; the parameters are NaN";
    case MIXFIT_BAD_X0:
      return "x0 is not finite; the parameters are NaN";
    // invalid_status returns this code from its default branch, so a new Invalid value without a
    // case there would get this sentence.
    case MIXFIT_BAD_DX:
      return "dx is not finite or not positive; the parameters are NaN";
    // The report is cleared before the pointers are tested, so one that was passed holds its
    // sentinels even here.
    case MIXFIT_BAD_POINTER:
      return "ctl or dat is NULL; nothing was written";
    // fit_status tests this before the missing step, since a NaN start has accepted no step
    // either.
    case MIXFIT_NAN_START:
      return "the starting measure is not a number, so no step could be taken and the "
             "starting estimates were returned: some component's share of the histogram "
             "(the bins between the midpoints of its neighbours' starting means) holds no "
             "counts, or all of them in one bin, which leaves its starting sigma undefined or 0";
    // A fit that accepted no step but stopped as converged does not get this: its start was
    // already at the minimum.
    case MIXFIT_NO_STEP:
      return "no step lowered the measure; the starting estimates were returned";
    case MIXFIT_BAD_RESULT:
      return "the result has a parameter that is not finite, or a sigma or area that is not "
             "positive";
    case MIXFIT_NO_ERRORS:
      return "the fit ran, but the curvature does not determine some standard errors (a "
             "singular or not positive definite curvature, or a parameter the fit cannot "
             "move); those errors are NaN";
    case MIXFIT_OUTSIDE:
      return "a component lies outside the histogram: its mean is beyond the bins and most of "
             "its mass beyond their edges, where nothing is known, so the bins do not determine it";
    case MIXFIT_UNRESOLVED:
      return "a component is unresolved: its sigma is below a quarter of the bin width or half "
             "the values' recording step, a spike rather than a fitted curve";
    case MIXFIT_BAD_MODEL_SIZE:
      return "the model's size is not a size of mixfit_model (set it with mixfit_model_init); "
             "the parameters are NaN";
    case MIXFIT_BAD_MODEL_CODE:
      return "a field of the model (precision, bins, mean_steps, errors, whole_start, background or "
             "outside) holds no known value, or counts outside the bins are given with centre bins "
             "or are negative or not finite; the parameters are NaN";
    // check_model tests !(value >= 0.0), which refuses NaN as well as negatives.
    case MIXFIT_BAD_TOLERANCE:
      return "the model's tolerance or goal is negative or not a number; the parameters are NaN";
    case MIXFIT_BAD_FIXED:
      return "a held value is not finite, a held sigma or area is not above 0, an area is held "
             "where the areas have no scale of their own (the classic scaled likelihood), or "
             "every area is held under fractions; the parameters are NaN";
    // Held sigmas are compared exactly: two in group 2 held at 1.5 and 1.6 are refused, while
    // group 0 ties nothing.
    case MIXFIT_BAD_GROUP:
      return "a sigma group is outside 0 to 10, or the sigmas of one group are neither all held "
             "nor all free, or are held at different values; the parameters are NaN";
    // Comes from two places: check_constraints, before the fit, and fit_on, once the start is
    // known. In both the report keeps its sentinels.
    case MIXFIT_BAD_BACKGROUND:
      return "a background was asked for under a measure of shares (method 3, or 4 at the bin "
             "centres), or its start leaves the model at or below 0 in a bin with counts; the "
             "parameters are NaN";
    case MIXFIT_NOTHING_FREE:
      return "every parameter is held, so there is nothing to fit; the parameters are NaN";
    // mixfit_fit refuses before fitting, whereas mixfit_ex fits, fills the report and then
    // replaces the fit's own status with this one.
    case MIXFIT_BAD_COUNTS:
      return "a count is negative or not finite, which no measure can fit; mixfit_fit wrote NaN "
             "parameters, mixfit_ex returned what the fit of such counts gives";
    case MIXFIT_BAD_BOUND:
      return "a lower bound is not below its upper bound, a bound is not a number, or a start lies "
             "outside its bounds; nothing was written";
    case MIXFIT_BAD_VARIANCES:
      return "a variance is negative or not a number, a positive count has a zero variance, or "
             "variances were given to a measure that cannot take them; nothing was written";
    case MIXFIT_BAD_TABLE:
      return "the parameter table's length is not three per component plus the background's terms; "
             "nothing was written";
    case MIXFIT_SMALL_WORKSPACE:
      return "the workspace is smaller than mixfit_workspace_size asks; nothing was written";
    case MIXFIT_NO_MEMORY:
      return "no workspace was given and none could be allocated; nothing was written";
    case MIXFIT_BAD_SIZE:
      return "the histogram's or the report's size is not the size of its struct; nothing was written";
    default:
      return "unknown status code";
  }
}
