// C++ interface to mixfit: a thin, header-only layer over mixfit_ex.
//
// fit() fills the two blocks from a histogram, starting means and options,
// calls mixfit_ex and returns the components, their standard errors, the
// report and the status. It is re-entrant like mixfit_ex.
//
// Bad input does not throw: a refused call is an ordinary outcome of fitting
// many histograms, like a fit that could not start, and all of them are told
// apart by the same status (Result::ok(), Result::message()). Only the
// allocation of the result's vector can throw (std::bad_alloc).
#ifndef MIXFIT_HPP
#define MIXFIT_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mixfit.h"

// mixfit names the C function in the global namespace, so it cannot also name
// a namespace: the C++ interface lives in mixfit_cpp.
namespace mixfit_cpp {

// The fit measure.
enum class Method : int32_t {
  chi_square = MIXFIT_METHOD_CHI2,
  least_squares = MIXFIT_METHOD_LSQ,
  fraction_likelihood = MIXFIT_METHOD_ML,
  scaled_likelihood = MIXFIT_METHOD_ML_SCALED,
};

// What happened; the values are mixfit_ex's status codes.
enum class Status : int32_t {
  ok = MIXFIT_OK,
  bad_ncomp = MIXFIT_BAD_NCOMP,
  bad_nbins = MIXFIT_BAD_NBINS,
  bad_method = MIXFIT_BAD_METHOD,
  bad_x0 = MIXFIT_BAD_X0,
  bad_dx = MIXFIT_BAD_DX,
  bad_pointer = MIXFIT_BAD_POINTER,
  nan_start = MIXFIT_NAN_START,
  no_step = MIXFIT_NO_STEP,
  bad_result = MIXFIT_BAD_RESULT,
  no_errors = MIXFIT_NO_ERRORS,
};

// Equally spaced bins: bin j's model is evaluated at x0 + j * dx.
struct Histogram {
  float x0 = 0.0f;
  float dx = 1.0f;            // positive
  std::vector<float> counts;  // one per bin, 1 to 100 bins
};

struct Options {
  Method method = Method::scaled_likelihood;
  int32_t maxiter = 100;  // at most maxiter + 1 accepted steps; negative: the starting estimates
};

// One fitted component. Areas: as fitted (about dx times the component's
// count) under chi-square and least squares, counts under the likelihoods.
struct Component {
  float sigma;
  float mean;
  float area;
  double sigma_error;  // standard errors, NaN where undetermined
  double mean_error;
  double area_error;
};

struct Result {
  Status status;
  std::vector<Component> components;  // one per starting mean; NaN when the call was refused
  mixfit_report report;               // method in force, steps, measures, goodness of fit

  bool ok() const { return status == Status::ok; }
  const char *message() const { return mixfit_status_text(static_cast<int32_t>(status)); }
};

// Fits one normal component per starting mean to the histogram.
inline Result fit(const Histogram &histogram, const std::vector<float> &means,
                  const Options &options = Options()) {
  // A size beyond a capacity is passed on as one past it, so that mixfit_ex
  // refuses it with its own status.
  const auto size_word = [](std::size_t size, int32_t capacity) {
    return static_cast<int32_t>(std::min(size, static_cast<std::size_t>(capacity) + 1));
  };
  const int32_t ncomp = size_word(means.size(), MIXFIT_MAX_COMP);
  const int32_t nbins = size_word(histogram.counts.size(), MIXFIT_MAX_BINS);
  const bool ncomp_fits = ncomp >= 1 && ncomp <= MIXFIT_MAX_COMP;
  const bool nbins_fits = nbins <= MIXFIT_MAX_BINS;

  int32_t ctl[MIXFIT_CTL_WORDS] = {};
  ctl[MIXFIT_CTL_NCOMP] = ncomp;
  ctl[MIXFIT_CTL_NBINS] = nbins;
  ctl[MIXFIT_CTL_METHOD] = static_cast<int32_t>(options.method);
  ctl[MIXFIT_CTL_MAXITER] = options.maxiter;
  float dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS] = {};
  dat[MIXFIT_DAT_X0] = histogram.x0;
  dat[MIXFIT_DAT_DX] = histogram.dx;
  if (ncomp_fits) std::copy(means.begin(), means.end(), dat + MIXFIT_DAT_PAR + ncomp);
  if (nbins_fits) std::copy(histogram.counts.begin(), histogram.counts.end(), dat + MIXFIT_DAT_Y);

  Result result;
  result.status = static_cast<Status>(mixfit_ex(ctl, dat, &result.report));
  if (!ncomp_fits) return result;
  const float *par = dat + MIXFIT_DAT_PAR;
  for (int32_t k = 0; k < ncomp; ++k) {
    result.components.push_back({par[k], par[ncomp + k], par[2 * ncomp + k], result.report.se_sigma[k],
                                 result.report.se_mean[k], result.report.se_area[k]});
  }
  return result;
}

// The two blocks of one call, as mixfit_ex takes them, for fit_batch.
struct Blocks {
  int32_t ctl[MIXFIT_CTL_WORDS];
  float dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS];
};

// Fits every call in place on up to threads threads, as mixfit_batch does,
// and returns each call's status; fills reports, one per call, when it is
// not null.
inline std::vector<Status> fit_batch(std::vector<Blocks> &calls, int32_t threads,
                                     std::vector<mixfit_report> *reports = nullptr) {
  std::vector<const int32_t *> ctl;
  std::vector<float *> dat;
  for (Blocks &b : calls) {
    ctl.push_back(b.ctl);
    dat.push_back(b.dat);
  }
  std::vector<int32_t> status(calls.size(), MIXFIT_BAD_POINTER);
  if (reports != nullptr) reports->resize(calls.size());
  // mixfit_batch counts calls in an int32_t: larger batches go in parts.
  const std::size_t part = INT32_MAX;
  for (std::size_t first = 0; first < calls.size(); first += part) {
    const std::size_t count = std::min(part, calls.size() - first);
    mixfit_batch(static_cast<int32_t>(count), ctl.data() + first, dat.data() + first, status.data() + first,
                 reports != nullptr ? reports->data() + first : nullptr, threads);
  }
  std::vector<Status> out;
  for (int32_t s : status) out.push_back(static_cast<Status>(s));
  return out;
}

}  // namespace mixfit_cpp

#endif  // MIXFIT_HPP
