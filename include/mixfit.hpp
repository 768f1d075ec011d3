// C++ interface to mixfit: a thin layer over mixfit_fit and
// mixfit_fit_histogram.
//
// fit() fits a histogram from starting means, options and a model and
// returns the components, their standard errors, the labelled covariance,
// the report and the status, judged on what the library does not know (a
// component outside the histogram or unresolved: judged_status). The
// default Model is the classic rules, fitted on the two blocks of mixfit_fit
// with the bits of mixfit_ex, up to 100 bins and 10 components. Any other
// rules (Model::precise() fits in double with bins integrated over their
// width) fit through the problem descriptor, mixfit_fit_histogram, up to
// MIXFIT_HISTOGRAM_MAX_BINS bins and MIXFIT_HISTOGRAM_MAX_COMP components,
// with bounds and variances; each thread keeps one workspace for those fits
// and reuses it (grown to the largest fit it made; freed when the thread
// ends). fit() is re-entrant. fit() and
// fit_batch() are inline; the functions below them, which name the methods,
// turn areas into counts, and choose starts, the number of components and
// the bins of raw measurements, are compiled into the library
// (src/multistart/).
//
// Bad input does not throw: a refused call is an ordinary outcome of fitting
// many histograms, like a fit that could not start, and all of them are told
// apart by the same status (Result::ok(), Result::message()). Only the
// allocation of the result's vector can throw (std::bad_alloc).
#ifndef MIXFIT_HPP
#define MIXFIT_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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
  outside = MIXFIT_OUTSIDE,        // judged by fit(): a component outside the histogram (judged_status)
  unresolved = MIXFIT_UNRESOLVED,  // judged by fit(): a component narrower than the bins resolve
  bad_model_size = MIXFIT_BAD_MODEL_SIZE,
  bad_model_code = MIXFIT_BAD_MODEL_CODE,
  bad_tolerance = MIXFIT_BAD_TOLERANCE,
  bad_fixed = MIXFIT_BAD_FIXED,
  bad_group = MIXFIT_BAD_GROUP,
  bad_background = MIXFIT_BAD_BACKGROUND,
  nothing_free = MIXFIT_NOTHING_FREE,
  bad_counts = MIXFIT_BAD_COUNTS,
  bad_bound = MIXFIT_BAD_BOUND,            // a bound not below its upper one, NaN, beyond the components, a
                                           // start outside its bounds, or any bound under the classic rules
  bad_variances = MIXFIT_BAD_VARIANCES,    // variances not one per bin, refused by the measure, or given
                                           // under the classic rules
  bad_table = MIXFIT_BAD_TABLE,            // the parameter table does not fit the components and background
  small_workspace = MIXFIT_SMALL_WORKSPACE,
  no_memory = MIXFIT_NO_MEMORY,
  bad_size = MIXFIT_BAD_SIZE,  // a descriptor's size field unknown to the library
};

// Equally spaced bins: bin j is centred at x0 + j * dx. The classic rules
// take the histogram in single precision.
struct Histogram {
  double x0 = 0.0;
  double dx = 1.0;             // positive
  std::vector<double> counts;  // one per bin: 1 to 100 bins on the classic rules, 1 to
                               // MIXFIT_HISTOGRAM_MAX_BINS on any other
  // Counts below the first bin's lower edge and above the last bin's upper
  // edge. Unknown (neither given, the default for counts alone, and right
  // for a window cut from a spectrum): the model's mass outside the bins is
  // free. Known (either given, the other then 0): with bins integrated over
  // their width, the model's tails beyond the edges are fitted against them
  // as two more observed regions; the centre model does not read them.
  std::optional<double> underflow = std::nullopt;
  std::optional<double> overflow = std::nullopt;
  // The step the values were recorded in (whole units, 0.1, ...); 0: unknown.
  double step = 0.0;
  // Empty: Poisson counts, each its own variance. Else one per bin, the
  // variance of its count (the sum of the squared weights of a weighted
  // histogram); the classic rules refuse them (Status::bad_variances).
  std::vector<double> variances = {};

  bool outside_known() const { return underflow.has_value() || overflow.has_value(); }
};

struct Options {
  Method method = Method::scaled_likelihood;
  int32_t maxiter = 100;  // at most maxiter + 1 accepted steps; negative: the starting estimates
};

// The rules of a fit (mixfit_model).
enum class Precision : int32_t { single = MIXFIT_FLOAT, twice = MIXFIT_DOUBLE };
enum class Bins : int32_t {
  centre = MIXFIT_BINS_CENTRE,          // the density at each bin's centre, times dx
  integrated = MIXFIT_BINS_INTEGRATED,  // the probability between each bin's edges
};
enum class MeanSteps : int32_t { relative = MIXFIT_STEPS_RELATIVE, sigma = MIXFIT_STEPS_SIGMA };

enum class Background : int32_t {
  none = MIXFIT_BACKGROUND_NONE,
  constant = MIXFIT_BACKGROUND_CONSTANT,  // b0 counts in every bin
  linear = MIXFIT_BACKGROUND_LINEAR,      // b0 + b1 (x - x_c) counts, x_c the histogram's centre
};

// A component's parameter, as a held value names it.
enum class Parameter : int32_t { sigma = 0, mean = 1, area = 2 };

// The limits a parameter is fitted within, by its name as hold() takes it
// ("sigma" for every component's sigma, "mean2", "b0", ...); either side
// may be open. The classic rules take no bounds (Status::bad_bound).
struct Bound {
  std::string parameter;
  std::optional<double> lower;
  std::optional<double> upper;
};

// A parameter held at a value while the others are fitted. Areas in the
// units the method returns; under the fraction likelihood a held area holds
// its fraction of the total count.
struct Held {
  static constexpr int32_t every = -1;  // component: every component's, however many
  Parameter parameter;
  int32_t component;  // 0-based, in the order of the starting means, or every
  double value;
};

struct Model {
  Precision precision = Precision::single;
  Bins bins = Bins::centre;
  MeanSteps mean_steps = MeanSteps::relative;
  double tolerance = 0.0;  // 0: no such stop; else the relative fall of two steps in a row that stops the fit
  // Above 0: the fit stops once its estimated distance to the minimum is
  // below goal, in units of the measure; 0: none (with tolerance 0, the
  // classic ending). The classic rules never read it.
  double goal = MIXFIT_DEFAULT_GOAL;
  bool errors = true;      // standard errors and covariance
  std::vector<Held> held;  // parameters held at a value
  // Group of each component: those with the same number above 0 share one
  // sigma; 0 (or no entry) a sigma of its own. Entries beyond the
  // components are not read.
  std::vector<int32_t> sigma_group;
  bool same_sigma = false;  // one sigma for every component, however many (in place of sigma_group)
  Background background = Background::none;
  std::array<std::optional<double>, 2> held_background;  // b0, b1 held at a value
  std::vector<Bound> bounds = {};  // in the order given; a later bound of a parameter replaces an earlier one

  // The classic rules: the bits of mixfit_ex.
  static Model classic() { return Model(); }
  // Double precision, bins integrated over their width, means moved in
  // sigmas: unbiased on coarse bins, anywhere on the axis.
  static Model precise() {
    Model m;
    m.precision = Precision::twice;
    m.bins = Bins::integrated;
    m.mean_steps = MeanSteps::sigma;
    return m;
  }
};

// Whether a model fits by the classic rules (single precision at the bin
// centres, relative mean steps, no tolerance; what it holds, shares or adds
// aside): through the classic blocks, with their capacities and bits. Any
// other rules fit through the problem descriptor (mixfit_fit_histogram).
inline bool classic_rules(const Model &m) {
  return m.precision == Precision::single && m.bins == Bins::centre && m.mean_steps == MeanSteps::relative &&
         m.tolerance == 0.0;
}

// The most bins and components a fit by the model's rules takes.
inline std::size_t most_bins(const Model &m) {
  return classic_rules(m) ? MIXFIT_MAX_BINS : MIXFIT_HISTOGRAM_MAX_BINS;
}
inline int32_t most_fitted_components(const Model &m) {
  return classic_rules(m) ? MIXFIT_MAX_COMP : MIXFIT_HISTOGRAM_MAX_COMP;
}

// Whether the model reads the counts the histogram knows outside its bins:
// the centre model does not, and they are then unknown.
inline bool outside_read(const Histogram &histogram, const Model &model) {
  return histogram.outside_known() && model.bins == Bins::integrated;
}

// The histogram as the model reads it (outside_read).
inline Histogram as_read_by(const Histogram &histogram, const Model &model) {
  Histogram read = histogram;
  if (!outside_read(histogram, model)) read.underflow = read.overflow = std::nullopt;
  return read;
}

// Whether h names a component among ncomp (every component always does).
inline bool holds_inside(const Held &h, int32_t ncomp) {
  return h.component == Held::every || (h.component >= 0 && h.component < ncomp);
}

// Calls word(i, value) for each parameter (sigma k at k, mean k at
// ncomp + k, area k at 2 ncomp + k) that the model holds for ncomp
// components.
template <class F>
inline void for_each_held_word(const Model &m, int32_t ncomp, F word) {
  for (const Held &h : m.held) {
    if (!holds_inside(h, ncomp)) continue;
    const int32_t first = h.component == Held::every ? 0 : h.component;
    const int32_t last = h.component == Held::every ? ncomp : h.component + 1;
    for (int32_t k = first; k < last; ++k) word(static_cast<int32_t>(h.parameter) * ncomp + k, h.value);
  }
}

// Whether some held parameter names a component beyond ncomp.
inline bool holds_beyond(const Model &m, int32_t ncomp) {
  return std::any_of(m.held.begin(), m.held.end(), [&](const Held &h) { return !holds_inside(h, ncomp); });
}

// The mixfit_model of a Model's rules and background, the start given as
// mixfit_model's whole_start says, with nothing held or shared: the problem
// descriptor's table carries those.
inline mixfit_model rules_of(const Model &m, int32_t start) {
  mixfit_model out;
  mixfit_model_init(&out);
  out.precision = static_cast<int32_t>(m.precision);
  out.bins = static_cast<int32_t>(m.bins);
  out.mean_steps = static_cast<int32_t>(m.mean_steps);
  out.tolerance = m.tolerance;
  out.goal = m.goal;
  out.errors = m.errors ? 1 : 0;
  out.whole_start = start;
  out.background = static_cast<int32_t>(m.background);
  return out;
}

// The mixfit_model of a Model for ncomp components (at most one past the
// blocks' capacity), the start given as mixfit_model's whole_start says. A
// held parameter of a component beyond ncomp is passed on as sigma 0 held
// at no value (write_held), for the library to refuse with its own status.
inline mixfit_model model_of(const Model &m, int32_t ncomp, int32_t start) {
  mixfit_model out = rules_of(m, start);
  if (ncomp <= MIXFIT_MAX_COMP) for_each_held_word(m, ncomp, [&](int32_t i, double) { out.fixed[i] = 1; });
  if (holds_beyond(m, ncomp)) out.fixed[0] = 1;
  const std::size_t groups = std::min<std::size_t>(m.sigma_group.size(), MIXFIT_MAX_COMP);
  for (std::size_t k = 0; k < MIXFIT_MAX_COMP; ++k) out.sigma_group[k] = m.same_sigma ? 1 : k < groups ? m.sigma_group[k] : 0;
  for (int32_t t = 0; t < 2; ++t) out.fixed_background[t] = m.held_background[t].has_value() ? 1 : 0;
  return out;
}

// model_of for one histogram: with the counts it knows beyond its bins,
// which integrated bins fit as two more regions.
inline mixfit_model model_for(const Model &model, int32_t ncomp, int32_t start, const Histogram &histogram) {
  mixfit_model m = model_of(model, ncomp, start);
  if (outside_read(histogram, model)) {
    m.outside = 1;
    m.underflow = histogram.underflow.value_or(0.0);
    m.overflow = histogram.overflow.value_or(0.0);
  }
  return m;
}

// Writes the model's held values into their words of dat, for ncomp
// components within the capacity.
template <class D>
inline void write_held(const Model &m, int32_t ncomp, D *dat) {
  if (ncomp <= MIXFIT_MAX_COMP)
    for_each_held_word(m, ncomp, [&](int32_t i, double value) { dat[MIXFIT_DAT_PAR + i] = static_cast<D>(value); });
  if (holds_beyond(m, ncomp)) dat[MIXFIT_DAT_PAR] = static_cast<D>(NAN);
  for (int32_t t = 0; t < 2; ++t)
    if (m.held_background[t]) dat[MIXFIT_DAT_B0 + t] = static_cast<D>(*m.held_background[t]);
}

// Holds the parameter a name gives at value, as the tool's --fix and the
// Python package name them: "sigma", "mean" or "area" for every
// component's; "sigma2", "mean1", ... for one component's, numbered from 1
// in the order of the starting means; "b0" or "b1" for a background term.
// Throws std::invalid_argument for any other name or a value that is not
// finite, with a message that names them.
MIXFIT_API void hold(Model &model, const std::string &name, double value);

// Bounds the parameter a name gives (as hold() names them; "sigma" bounds
// every component's sigma) below by lower and above by upper, either open
// when not given. Throws std::invalid_argument, naming the parameter, for a
// name hold() refuses, a bound that is NaN, or lower not below upper.
MIXFIT_API void bound(Model &model, const std::string &name, std::optional<double> lower,
                      std::optional<double> upper);

// The names of a fit's parameters in the order of its covariance, as hold()
// and bound() take them: "sigma1".."sigmaN", "mean1".., "area1".., then "b0"
// with a background and "b1" with a linear one.
MIXFIT_API std::vector<std::string> parameter_names(int32_t ncomp, Background background);

// One fitted component. Areas: as fitted (about dx times the component's
// count) under chi-square and least squares at the bin centres, counts
// otherwise.
// The at_bound fields say where a fitted parameter ended: MIXFIT_FREE (0)
// inside its bounds or held, MIXFIT_AT_LOWER (-1) on its lower bound,
// MIXFIT_AT_UPPER (+1) on its upper one, its error then the one with it held
// there. Always 0 on the classic rules, which take no bounds.
struct Component {
  double sigma;
  double mean;
  double area;
  double sigma_error;  // standard errors, NaN where undetermined
  double mean_error;
  double area_error;
  int32_t sigma_at_bound = MIXFIT_FREE;
  int32_t mean_at_bound = MIXFIT_FREE;
  int32_t area_at_bound = MIXFIT_FREE;
};

// The background's terms and their standard errors: counts per bin at the
// histogram's centre, and their change per unit of x.
struct BackgroundFit {
  double b0 = 0.0;
  double b1 = 0.0;
  double b0_error = NAN;
  double b1_error = NAN;
  int32_t b0_at_bound = MIXFIT_FREE;
  int32_t b1_at_bound = MIXFIT_FREE;
};

// A fit's outcome. On the classic rules every field of report is the
// library's. On any other rules (the problem descriptor) report holds the
// method, stop, steps and tries, the measures (start_measure and
// final_measure rounded to float), lambda, dof, chi2, loglik, nfree and
// edm; the standard errors, covariance and held mask of its fixed arrays
// are filled for the parameters within their room (10 components; held and
// covariance indices below MIXFIT_MAX_MODEL_PAR) and NaN or clear beyond:
// the whole covariance, of any size, is Result::covariance.
struct Result {
  Status status;
  std::vector<Component> components;  // one per starting mean; NaN when the call was refused
  BackgroundFit background;           // 0 and NaN errors without a background
  mixfit_report report;               // method in force, steps, measures, goodness of fit, covariance,
                                      // the held parameters
  // The fit's parameters (parameter_names) and their covariance, entry
  // (i, l) at i * size + l: NaN where undetermined, every entry NaN when the
  // call was refused, both empty when the number of components is outside
  // the rules' capacity. The classic rules give NaN in the rows and columns
  // of held parameters, the others 0 there and in those of parameters on a
  // bound.
  std::vector<std::string> parameter_names = {};
  std::vector<double> covariance = {};

  bool ok() const { return status == Status::ok; }
  const char *message() const { return mixfit_status_text(static_cast<int32_t>(status)); }
};

// Whether a component is unresolved: its sigma below a quarter of the bin
// width dx, or below half the values' recording step (0: unknown). Such a
// component is a spike on a bin or on one recorded value, not a curve the
// bins describe.
MIXFIT_API bool is_unresolved(const Component &component, double dx, double step = 0.0);

// Whether a component lies outside the histogram where nothing is known
// there: its mean beyond an outer edge, and so most of its mass beyond the
// bins. false whenever the histogram knows its counts outside.
MIXFIT_API bool lies_outside(const Component &component, const Histogram &histogram);

// The status of a fit that ran (ok or no_errors), judged on what the blocks
// do not say: outside when a component lies outside the histogram, else
// unresolved when one is unresolved (the histogram's step), else the status
// as it stands. Any other status is returned unchanged.
MIXFIT_API Status judged_status(Status status, const std::vector<Component> &components,
                                const Histogram &histogram);
// judged_status on the histogram as the model reads it (as_read_by),
// without a copy of its counts.
MIXFIT_API Status judged_status(Status status, const std::vector<Component> &components,
                                const Histogram &histogram, const Model &model);

// A standard error the bins do not determine, and why.
struct Undetermined {
  std::string parameter;  // "sigma2", "mean1", "area3" (numbered from 1)
  std::string reason;     // a few words: the sigma narrower than a bin, the component at the edge, ...
};

// Every component's standard error that is NaN though its parameter was
// fitted (held parameters have none), with the reason.
MIXFIT_API std::vector<Undetermined> undetermined_errors(const Result &result, const Histogram &histogram);

// Fills the blocks of one call: ncomp and nbins, the options, x0 and dx,
// the starting words (ncomp means after the ncomp sigma words, or, whole,
// the sigmas, means and areas) and the nbins counts. Sizes beyond the
// blocks' room go into ctl alone, for the library to refuse; dat must then
// still have room for the header. D: float for mixfit_ex's dat, double for
// mixfit_fit's.
template <class D, class S, class C>
inline void fill_blocks(int32_t *ctl, D *dat, int32_t ncomp, int32_t nbins, const Options &options, double x0,
                        double dx, const S *start, bool whole, const C *counts) {
  ctl[MIXFIT_CTL_NCOMP] = ncomp;
  ctl[MIXFIT_CTL_NBINS] = nbins;
  ctl[MIXFIT_CTL_METHOD] = static_cast<int32_t>(options.method);
  ctl[MIXFIT_CTL_MAXITER] = options.maxiter;
  std::fill(dat, dat + MIXFIT_DAT_Y, D(0));
  dat[MIXFIT_DAT_X0] = static_cast<D>(x0);
  dat[MIXFIT_DAT_DX] = static_cast<D>(dx);
  if (ncomp >= 1 && ncomp <= MIXFIT_MAX_COMP)
    std::transform(start, start + (whole ? 3 : 1) * ncomp, dat + MIXFIT_DAT_PAR + (whole ? 0 : ncomp),
                   [](S v) { return static_cast<D>(v); });
  if (nbins >= 1 && nbins <= MIXFIT_MAX_BINS)
    std::transform(counts, counts + nbins, dat + MIXFIT_DAT_Y, [](C v) { return static_cast<D>(v); });
}

// The components a finished call wrote into dat, with the report's errors.
template <class D>
inline std::vector<Component> read_components(const D *dat, int32_t ncomp, const mixfit_report &report) {
  const D *par = dat + MIXFIT_DAT_PAR;
  std::vector<Component> out;
  for (int32_t k = 0; k < ncomp; ++k)
    out.push_back({par[k], par[ncomp + k], par[2 * ncomp + k], report.se_sigma[k], report.se_mean[k],
                   report.se_area[k]});
  return out;
}

namespace detail {

// A size as a word of the call: one beyond the capacity is passed on as one
// past it, so that the library refuses it with its own status.
inline int32_t size_word(std::size_t size, std::size_t capacity) {
  return static_cast<int32_t>(std::min(size, capacity + 1));
}

// mixfit_model's whole_start for a start of means alone, or whole with or
// without the background's terms.
inline int32_t start_code(bool whole, bool with_background) {
  return !whole ? MIXFIT_START_MEANS : with_background ? MIXFIT_START_WHOLE : MIXFIT_START_COMPONENTS;
}

// Fills the blocks with the histogram and the starting words (the means
// alone, or sigmas, means and areas when whole, with the background's terms
// when given), fits with mixfit_fit and reads the result back.
inline Result fit_blocks(const Histogram &histogram, std::size_t ncomp_size, const std::vector<double> &start,
                         bool whole, const std::optional<std::array<double, 2>> &background,
                         const Options &options, const Model &model) {
  const int32_t ncomp = size_word(ncomp_size, MIXFIT_MAX_COMP);
  const int32_t nbins = size_word(histogram.counts.size(), MIXFIT_MAX_BINS);
  int32_t ctl[MIXFIT_CTL_WORDS];
  double dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS];
  fill_blocks(ctl, dat, ncomp, nbins, options, histogram.x0, histogram.dx, start.data(), whole,
              histogram.counts.data());
  if (background) std::copy(background->begin(), background->end(), dat + MIXFIT_DAT_B0);
  const bool fits = ncomp >= 1 && ncomp <= MIXFIT_MAX_COMP;
  if (fits) write_held(model, ncomp, dat);

  Result result;
  const int32_t from = start_code(whole, background.has_value());
  mixfit_model m = model_for(model, ncomp, from, histogram);
  // The blocks carry neither bounds nor variances: such a call goes to the
  // library with no method, to be refused as a bad input is (the parameter
  // section NaN, the report blank), and its status then says why.
  const Status unsupported = !model.bounds.empty()        ? Status::bad_bound
                             : !histogram.variances.empty() ? Status::bad_variances
                                                          : Status::ok;
  if (unsupported != Status::ok) ctl[MIXFIT_CTL_METHOD] = 0;
  int32_t status = mixfit_fit(ctl, dat, &m, &result.report);
  if (unsupported != Status::ok && status == MIXFIT_BAD_METHOD) status = static_cast<int32_t>(unsupported);
  result.status = static_cast<Status>(status);
  if (fits) result.components = read_components(dat, ncomp, result.report);
  if (model.background != Background::none && fits)
    result.background = {dat[MIXFIT_DAT_B0], dat[MIXFIT_DAT_B1], result.report.se_background[0],
                         result.report.se_background[1]};
  if (fits) {
    result.parameter_names = parameter_names(ncomp, model.background);
    const std::size_t npar = result.parameter_names.size();
    for (std::size_t i = 0; i < npar; ++i)
      for (std::size_t l = 0; l < npar; ++l) result.covariance.push_back(result.report.covariance[i * MIXFIT_MAX_MODEL_PAR + l]);
  }
  result.status = judged_status(result.status, result.components, histogram, model);
  return result;
}

// The same fit through the problem descriptor (mixfit_fit_histogram), for
// any rules but the classic ones: x0 is moved to bin 0's lower edge, the
// table carries what the model holds, shares and bounds, and each thread
// keeps one workspace and one table that every fit it makes reuses.
MIXFIT_API Result fit_histogram(const Histogram &histogram, std::size_t ncomp_size, const std::vector<double> &start,
                                bool whole, const std::optional<std::array<double, 2>> &background,
                                const Options &options, const Model &model);

// The fit by the model's rules: the classic blocks, or the descriptor.
inline Result fit_by_rules(const Histogram &histogram, std::size_t ncomp_size, const std::vector<double> &start,
                           bool whole, const std::optional<std::array<double, 2>> &background, const Options &options,
                           const Model &model) {
  if (classic_rules(model)) return fit_blocks(histogram, ncomp_size, start, whole, background, options, model);
  return fit_histogram(histogram, ncomp_size, start, whole, background, options, model);
}

}  // namespace detail

// Fits one normal component per starting mean to the histogram.
inline Result fit(const Histogram &histogram, const std::vector<double> &means, const Options &options = Options(),
                  const Model &model = Model()) {
  return detail::fit_by_rules(histogram, means.size(), means, false, std::nullopt, options, model);
}

// Fits one normal component per starting component, from its sigma, mean and
// area (the errors are not read) rather than from the moments of the
// histogram between the means (with the classic rules, mixfit_ex_from).
// Areas in the units the method returns. The background starts from b0 and
// b1 when given, else from the histogram's edge bins.
inline Result fit_from(const Histogram &histogram, const std::vector<Component> &start,
                       const Options &options = Options(), const Model &model = Model(),
                       const std::optional<std::array<double, 2>> &background = std::nullopt) {
  std::vector<double> words;
  if (start.size() <= static_cast<std::size_t>(most_fitted_components(model))) {
    for (const Component &c : start) words.push_back(c.sigma);
    for (const Component &c : start) words.push_back(c.mean);
    for (const Component &c : start) words.push_back(c.area);
  }
  return detail::fit_by_rules(histogram, start.size(), words, true, background, options, model);
}

// The two blocks of one call, as mixfit_ex takes them, for fit_batch: the
// classic rules alone (fit_components_batch fits Histograms by any rules).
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

// ---------------------------------------------------------------------------
// The methods by name, and a fit's areas as numbers of counts.

// A method's short name: "chi2", "lsq", "ml" or "ml-scaled"; "unknown" for
// any other code. Never null.
MIXFIT_API const char *method_name(Method method);
// A method's title, such as "chi-square"; "unknown" for any other code.
MIXFIT_API const char *method_title(Method method);
// The method a text names: a short name, or a code "1" to "4".
MIXFIT_API std::optional<Method> parse_method(const std::string &text);

// The method that fits n components when method is asked for, as the
// report's method gives it: one component cannot be fitted by chi-square, so
// chi-square, least squares and the fraction likelihood each give way to the
// next; the scaled likelihood stays.
MIXFIT_API Method method_in_force(Method method, int32_t n);

// The area per count of a component fitted by the method in force in bins
// of width dx: dx under chi-square and least squares at the bin centres,
// whose areas are about dx times a count; 1 otherwise, where areas are
// counts.
MIXFIT_API double area_per_count(Method in_force, double dx, Bins bins = Bins::centre);

// A fitted component with its area as a number of counts.
struct CountedComponent : Component {
  double count;        // area / area_per_count
  double count_error;  // area_error / area_per_count
  double fraction;     // count over the sum of the counts of all components
};

// The components of a fit by the method in force (the report's method) in
// bins of width dx, with their counts and fractions.
MIXFIT_API std::vector<CountedComponent> counted_components(const std::vector<Component> &components,
                                                            Method in_force, double dx,
                                                            Bins bins = Bins::centre);

// The component's expected count in a bin of width dx centred at x: its
// density there times dx at the bin centres, its probability between the
// bin's edges integrated over them.
MIXFIT_API double expected_count(const CountedComponent &component, double dx, double x,
                                 Bins bins = Bins::centre);

// ---------------------------------------------------------------------------
// Fits that choose their own starts, the number of components, and the bins
// of raw measurements. Every result is a function of the input alone: the
// one random source (the spread seeds) has a fixed seed, so the same input
// gives the same bits on every build. These functions throw
// std::invalid_argument, with a message that names the argument, for input
// that leaves nothing to fit (see each one); a fit that does not succeed is
// an ordinary outcome told by its status.

// The most components a histogram of nbins bins supports: 3 N parameters
// need at least 3 N + 1 bins (one degree of freedom left). 0 below 4 bins;
// never above the model's rules' capacity (most_fitted_components).
MIXFIT_API int32_t most_components(std::size_t nbins, const Model &model = Model());

// n starting means in ascending order: the bin centres of the n highest
// well-separated maxima of the lightly smoothed histogram, or, when it has
// fewer such maxima, the abscissae that split the counts into n equal parts
// at their middles (quantiles (k + 1/2)/n). Throws for n outside
// 1..most_fitted_components(model) or a histogram without bins.
MIXFIT_API std::vector<double> pick_means(const Histogram &histogram, std::size_t n, const Model &model = Model());

// How many starts fit_components tries unless told otherwise.
constexpr int32_t default_starts = 10;

struct StartOptions {
  Method method = Method::scaled_likelihood;
  int32_t maxiter = 500;          // per start, as in Options
  int32_t starts = default_starts;  // most starts tried; 1: the picked means alone
  Model model;                    // the rules every start is fitted by
};

// Where a start came from, in the order the candidates are tried.
enum class StartSource : int32_t {
  picked = 0,    // pick_means
  quantiles,     // quantiles (k + 1/2)/n of the counts
  peaks,         // maxima of the histogram smoothed wider (two widths)
  em,            // a few rounds of EM on the binned counts (full start)
  spread,        // EM from seeds spread in the manner of k-means++ (fixed seed), likeliest first
  split,         // the likeliest such EM mixture of one component fewer, one component split in two
  added,         // that mixture of one component fewer, one added on a bump of counts it leaves unexplained
};

// A short English name of a start source; never null.
MIXFIT_API const char *start_source_name(StartSource source);

// The fit fit_components chose, with what it tried.
struct ComponentsFit {
  Result fit;                      // the chosen start's result, as fit() returns it
  std::vector<double> start_means;  // the chosen start's means (its sigmas and areas
                                   // too were given when repaired or source is em)
  int32_t tried = 0;               // distinct starts fitted
  int32_t succeeded = 0;           // of those, how many gave a usable fit (not flagged)
  int32_t winner = -1;             // 0-based index of the chosen start among those tried
  StartSource source = StartSource::picked;  // where the chosen start came from
  bool repaired = false;  // its means left a share empty or in one bin: the start
                          // was given whole (mixfit_ex_from) with floored sigmas
};

// Fits n components from several starts and returns the best usable fit.
//
// A fit is usable when every parameter is finite and every sigma and area
// positive, no component is unresolved (a sigma below a quarter of the bin
// width or half the histogram's recording step) and none lies outside the
// histogram (status ok or no_errors as fit() judges it). Unresolved and
// outside fits are flagged: one is returned, the lowest in measure, only
// when no start gives a usable fit, and its status says so; so a spike,
// whose measure can fall without limit at the bin centres, never wins over
// a fit that describes the histogram.
// The winner has the lowest measure among usable fits, except that fits
// whose measure lies within a tie of the lowest count as tied: 1e-6 of it in
// single precision (the float measure's own rounding), 1e-9 in double, or
// the model's tolerance where that is larger;
// among tied fits one whose standard errors are all determined (status ok) is
// preferred, then the lower measure, then the earlier start. When no start
// gives a usable or flagged fit, the first start's result is returned (its
// status says why) and winner is -1. The first start is always the picked
// means, so the result is never worse, in its own measure, than the single
// fit from them.
//
// Throws for n outside 1..most_fitted_components(options.model), more than
// most_bins(options.model) bins,
// fewer than 3 n + 1 bins, x0 not finite, dx not finite and positive, no
// positive count, options.starts below 1.
MIXFIT_API ComponentsFit fit_components(const Histogram &histogram, int32_t n,
                                        const StartOptions &options = StartOptions());

// One row of choose_components' table.
struct ChoiceRow {
  int32_t n;        // components
  Status status;    // of the fit fit_components chose for n (ok, no_errors: usable; outside,
                    // unresolved and the rest: left out of the choice, bic and aic NaN)
  double loglik;    // Poisson log-likelihood of the counts (report.loglik)
  double bic;       // -2 loglik + p ln(total count), p the fit's free parameters
                    // (report.nfree: 3 n - 1 under the classic likelihoods); NaN when not usable
  double aic;       // -2 loglik + 2 p; NaN when not usable
  int32_t tried;    // starts fitted for n
  int32_t succeeded;
  bool usable;      // the fit counts for the choice (bic and aic are numbers)
};

struct Choice {
  int32_t chosen = 0;           // n with the lowest BIC among usable fits; 0: none
  std::vector<ChoiceRow> table;  // every n tried, ascending
  ComponentsFit fit;            // the chosen n's fit (of the last n when none)
};

// Fits every n from min_n to max_n with fit_components and chooses the one
// with the lowest BIC (ties to the smaller n). max_n is lowered to
// most_components(bins). Throws when min_n is below 1, min_n > max_n after
// that lowering, or for the reasons fit_components gives.
MIXFIT_API Choice choose_components(const Histogram &histogram, int32_t min_n = 1, int32_t max_n = 6,
                                    const StartOptions &options = StartOptions());

// Raw measurements binned into equal bins over [lo, hi]: bin j covers
// lo + j dx to lo + (j + 1) dx, closed below and open above except the last,
// which also holds hi. Measurements outside [lo, hi] are counted, not binned.
struct SampleBins {
  double lo = 0.0;
  double hi = 0.0;
  double dx = 0.0;             // (hi - lo) / bins
  std::vector<double> counts;  // one per bin
  std::vector<double> variances;  // with weights: the sum of their squares in each bin; empty without
  std::size_t inside = 0;      // measurements binned
  std::size_t outside = 0;     // measurements outside [lo, hi]
  // Of those, the count (or weight) below lo and above hi, when the range
  // was given; 0 under the default range, which is the data's own, the far
  // values it leaves out being no part of the fit.
  double below = 0.0;
  double above = 0.0;
  // The recording step q: every value lies, within the rounding of its
  // decimal text, a whole number of steps from the smallest. 0: none found.
  double step = 0.0;
  // The bins make a comb: neighbouring bins can hold different numbers of
  // the possible values (a range or a number of bins given can do that).
  bool comb = false;
  std::size_t comb_free_bins = 0;  // with comb: a number of bins that makes none; 0: none found

  // The histogram fit() takes: x0 at the centre of bin 0, where its model is
  // evaluated, so that a fitted mean is not shifted by half a bin; the
  // values below and above the range its known counts outside (0 when the
  // range is the data's own); the values' recording step.
  Histogram histogram() const {
    Histogram h;
    h.x0 = lo + 0.5 * dx;
    h.dx = dx;
    h.counts = counts;
    h.variances = variances;
    h.underflow = below;
    h.overflow = above;
    h.step = step;
    return h;
  }
};

struct BinOptions {
  std::optional<std::size_t> bins;  // number of bins, 1..most_bins(model); default: the rule below
  // [lo, hi], lo < hi. Default: smallest to largest value, except far
  // outliers: at either end, at most 1 % of the values that lie beyond a gap
  // wider than twice the interquartile range are left out (and counted).
  // When the values have a recording step (SampleBins::step), the default
  // range runs from half a step below the smallest value and the bins are a
  // whole number of steps wide, so that every bin holds as many possible
  // values; a number of bins given stays, and so does a range given, over
  // which the default count is the nearest to the rule's that makes no comb.
  std::optional<std::pair<double, double>> range;
  int32_t components = 1;  // the default rule leaves at least 3 components + 2 bins
  Method method = Method::scaled_likelihood;  // the measure the bins are for
  // One weight per value, which the value's bin counts in place of 1
  // (finite, not negative); empty: every value counts 1. The range and the
  // default number of bins are those of the values alone.
  std::vector<double> weights;
  // The rules the bins are for: their capacity bounds a number of bins
  // given. The default rule's counts stay within MIXFIT_MAX_BINS whatever
  // the rules: finer bins are a choice to make, not a default.
  Model model = {};
};

// The default number of bins for the measurements inside [lo, hi], n of them.
// Chi-square and least squares: the larger of twice the Freedman-Diaconis
// count (twice range over 2 IQR n^(-1/3), rounded up; left out when the
// interquartile range is 0: a fitted model supplies the smoothness, and
// narrow parts need narrow bins) and Sturges' (log2 n + 1, rounded up), kept
// within 10..MIXFIT_MAX_BINS. The likelihoods: MIXFIT_MAX_BINS, the finest
// bins there may be: a Poisson likelihood loses nothing on empty bins, while
// coarse bins hide a narrow component inside one. Either is then raised to
// 3 components + 2 when that is larger (at most MIXFIT_MAX_BINS). With a
// recording step, the count nearest to that which makes no comb over
// [lo, hi], unless that is below half of it.
MIXFIT_API std::size_t default_bin_count(const std::vector<double> &values, double lo, double hi,
                                         int32_t components = 1,
                                         Method method = Method::scaled_likelihood);

// Bins the measurements. They are taken by value and reordered there (the
// quartiles and the far values are found by selection): move them in to
// spare a copy. Throws when a value is not finite, no value is given, all
// are equal and no range is given, the range is not finite or not
// increasing, the range (given or the default) spans more than the largest
// double or too little for the bins to have a width, bins is outside 1..most_bins(options.model), no measurement lies
// inside the range, or the weights are not one per value, finite and not
// negative.
MIXFIT_API SampleBins bin_samples(std::vector<double> values, const BinOptions &options = BinOptions());

// Empty bins between the given edges, one more edge than bins: lo is the
// first edge, hi the last, and every step between neighbours lies within
// 1 % of dx = (hi - lo) / bins, since the fit knows equal bins alone. Throws
// when an edge is not finite, there are fewer than 2 edges or more than
// most_bins(model) + 1, or the steps are not positive and equal.
MIXFIT_API SampleBins bins_from_edges(const std::vector<double> &edges, const Model &model = Model());

// ---------------------------------------------------------------------------
// Many fits of several starts at once.

// One histogram's outcome in fit_components_batch.
struct BatchComponentsFit {
  ComponentsFit fit;    // as fit_components returns it
  std::string refused;  // fit_components' message when it refused the histogram; empty when fitted
};

// Fits n components to every histogram as fit_components does, on up to
// threads threads (the calling thread included; below 1 means 1), each
// thread taking the next histogram when it is done with one; the outcomes
// come back in the order of the histograms. A histogram fit_components
// refuses (std::invalid_argument) is marked so and the others are fitted.
MIXFIT_API std::vector<BatchComponentsFit> fit_components_batch(const std::vector<Histogram> &histograms,
                                                                int32_t n, const StartOptions &options,
                                                                int32_t threads);

// ---------------------------------------------------------------------------
// A fit as text for people: the table the command-line tool prints, which
// the Python package shows too.

// What the several starts of fit_components tried, as the table shows it.
struct StartsSummary {
  int32_t tried = 0;
  int32_t succeeded = 0;
  int32_t winner = 0;  // 1-based; 0 when no start gave a usable fit
  std::string source;  // where the winning start came from (start_source_name)
  bool repaired = false;
};

// The choice of the number of components: one row per number tried.
struct ChoiceSummary {
  int32_t chosen = 0;  // 0: no number gave a usable fit
  std::vector<ChoiceRow> table;
};

// Everything the table shows of one fit.
struct FitTable {
  std::string name;           // what was fitted, such as a file name; empty: not shown
  double first_center = 0.0;  // the histogram's x0, the centre of bin 0
  double dx = 1.0;
  std::vector<double> counts;
  std::size_t samples = 0;  // measurements binned into the counts; 0 when counts were given
  std::size_t outside = 0;  // of those, how many lay outside the range
  std::optional<double> underflow = std::nullopt;  // counts below and above the bins, when known
  std::optional<double> overflow = std::nullopt;
  Method method_asked = Method::scaled_likelihood;
  std::vector<double> start_means;
  bool means_picked = false;  // chosen by the library rather than given
  int32_t status = MIXFIT_OK;
  mixfit_report report{};
  std::vector<CountedComponent> components;
  std::vector<Undetermined> undetermined;  // errors the bins do not determine (undetermined_errors)
  Model model;               // the rules fitted by, with what it held, shared and added
  BackgroundFit background;  // shown when the model has a background
  std::optional<StartsSummary> starts;  // when the library chose the starts
  std::optional<ChoiceSummary> choice;  // when it chose the number of components
};

// The whole table: the histogram, the method, the choice of the number of
// components when there was one, the starting means, one row per component
// and the fit's report, line by line, each line ending in a newline.
MIXFIT_API std::string fit_table(const FitTable &table);

// The rows of the components alone: mean, sigma and count each to the
// decimals its standard error warrants, and the fraction. held: the
// report's mask; a held value shows "held" in place of its error, one that
// ended on a bound "(at lower bound 0.5)" or "(at upper bound ...)". An
// error that is NaN shows "not determined" where errors were computed,
// "± n/a" where they were not (errors false).
MIXFIT_API std::string components_table(const std::vector<CountedComponent> &components, uint32_t held = 0,
                                        bool errors = true);

// The model's name: "classic" for the classic rules, "precise" for
// Model::precise()'s (whatever is held, shared or added), "custom" for any
// other.
MIXFIT_API const char *model_name(const Model &model);

// The model in words: its rules, what it holds and shares, its background.
MIXFIT_API std::string model_text(const Model &model);

// The rows of the choice alone: one per number of components, the chosen
// one marked, and the rule.
MIXFIT_API std::string choice_table(const ChoiceSummary &choice);

// A value to the decimals that show two significant digits of its standard
// error, and "± error" to as many; a value smaller than its error to at
// least three significant digits of its own; six significant digits and
// "± n/a" when the error is unknown.
MIXFIT_API std::pair<std::string, std::string> with_error(double value, double se);

// Why the iteration ended (a MIXFIT_STOP_* code), in words; never null.
MIXFIT_API const char *stop_text(int32_t stop);

// Why a fit ended, as its table says it: "converged: estimated distance
// 3e-09" for a fit that converged, else stop_text followed by the estimated
// distance to the minimum where the fit estimated one.
MIXFIT_API std::string stopped_text(const mixfit_report &report);

// ---------------------------------------------------------------------------
// How well a fit describes its histogram, and the quantities a fit's
// components give (widths, heights, separations), with their errors.

// The expected counts of a fit, as a histogram with the bins of the one
// fitted (x0, dx and step as given): each bin's expected count under the
// fitted components and background and, where the model reads the counts
// outside (integrated bins and the histogram's underflow or overflow given),
// the components' tails beyond the outer edges as underflow and overflow.
// The counts of a result without components are empty.
MIXFIT_API Histogram expected_histogram(const Histogram &histogram, const Result &result,
                                        const Model &model = Model());

// The Poisson deviance of observed counts y under expected counts m,
// 2 sum [m - y + y ln(y / m)] (the logarithm's term 0 where y is 0), over the
// bins and the regions outside that both histograms know: -2 times the log
// of the likelihood ratio of the fit to a model that expects every count
// exactly. Infinite where m is 0 and y is not. Throws std::invalid_argument
// when the two have different numbers of bins.
MIXFIT_API double poisson_deviance(const Histogram &observed, const Histogram &expected);

// Pearson's chi-square sum (y - m)^2 / m over the same regions, those where
// m is above 0.
MIXFIT_API double pearson_chi_square(const Histogram &observed, const Histogram &expected);

// The upper tail P(X >= statistic) of the chi-square distribution with dof
// degrees of freedom: 1 at a statistic of 0 or below, 0 at +inf; NaN for a
// NaN statistic or dof below 1.
MIXFIT_API double chi_square_p_value(double statistic, int32_t dof);

// Independent Poisson counts whose expectations are expected's counts, then
// its underflow and overflow where given (the same regions given, the others
// not). The draws come from one std::mt19937_64 seeded with seed, through
// this library's own sampler, so that the same seed gives the same counts on
// every platform: inversion by sequential search from 0 on a uniform of the
// generator's top 53 bits, in parts of at most 500 (a sum of Poisson counts
// is one), one uniform a part. An expectation that is not above 0 draws 0.
MIXFIT_API Histogram draw_histogram(const Histogram &expected, uint64_t seed);

// The parametric bootstrap of gof(): replicates histograms drawn from the
// fit, each refitted.
struct Bootstrap {
  static constexpr uint64_t default_seed = 20270103;
  int32_t replicates = 0;  // histograms drawn; 0: no bootstrap
  // Replicate r is drawn by draw_histogram with the seed of the splitmix64
  // sequence started at seed, its (r + 1)-th value: every replicate its own
  // generator, so the draws do not depend on the threads.
  uint64_t seed = default_seed;
  int32_t threads = 1;  // replicates refitted on up to this many threads (the calling one included)
};

// How well a fit describes its histogram.
struct GoodnessOfFit {
  // "deviance" under the likelihoods (methods 3 and 4): poisson_deviance;
  // "chi2" under chi-square: pearson_chi_square; "none" under least
  // squares, whose sum of squares has no known distribution (its counts'
  // variance is not the measure's), and for a result without a fit.
  const char *statistic_name = "none";
  double statistic = NAN;   // of the histogram under the fit's expected counts; NaN: none
  int32_t dof = -1;         // the report's degrees of freedom (the regions outside counted as bins)
  double p_value = NAN;     // chi_square_p_value(statistic, dof); NaN without a statistic
  // (k + 1) / (replicates + 1), k the replicates whose statistic under their
  // own refit is at least statistic; NaN without a bootstrap.
  double bootstrap_p_value = NAN;
  // Replicates that counted: those whose refit (fit_from the fitted result,
  // by the same options and model) ran and gave a statistic that is a number.
  int32_t replicates = 0;
};

// The goodness of fit of result, the fit of histogram by options and model,
// with the bootstrap's p-value when replicates are asked for. The statistic
// follows the method in force (the report's method).
MIXFIT_API GoodnessOfFit gof(const Histogram &histogram, const Result &result, const Model &model = Model(),
                             const Options &options = Options(), const Bootstrap &bootstrap = Bootstrap());

// A derived quantity and its standard error by the delta method, NaN where
// undetermined.
struct Estimate {
  double value = NAN;
  double error = NAN;
};

// What one component gives.
struct ComponentQuantities {
  Estimate fwhm;        // full width at half maximum, 2 sqrt(2 ln 2) sigma
  Estimate height;      // counts per unit of x at the mean, count / (sigma sqrt(2 pi))
  Estimate resolution;  // fwhm / mean
  Estimate fraction;    // count over the sum of the components' counts
};

// What two components give, first and second 0-based.
struct PairQuantities {
  int32_t first = 0;
  int32_t second = 0;
  Estimate separation;        // mean of second less mean of first
  double significance = NAN;  // separation over its error
  Estimate area_ratio;        // area of second over area of first
};

struct DerivedQuantities {
  std::vector<ComponentQuantities> components;  // one per component
  std::vector<PairQuantities> pairs;            // every pair first < second, or those asked for
};

// The rows of a covariance that hold each component's sigma, mean and area;
// -1: the parameter has none (it is then taken as exactly known).
struct ParameterRows {
  std::vector<int32_t> sigma;
  std::vector<int32_t> mean;
  std::vector<int32_t> area;

  // The rows of mixfit_report's covariance for ncomp components: sigma k at
  // k, mean k at ncomp + k, area k at 2 ncomp + k.
  static ParameterRows of_report(int32_t ncomp);
};

// The derivative of a quantity along the parameter in one row of a
// covariance.
struct Partial {
  int32_t row;
  double derivative;
};

// The delta method's standard error sqrt(g' C g), g the partials and C the
// npar x npar covariance cov (entry (i, l) at i * npar + l). A partial of 0
// or of row -1 adds nothing, whatever its row holds; NaN where the partials
// meet a NaN entry.
MIXFIT_API double delta_method_error(const std::vector<double> &cov, int32_t npar,
                                     const std::vector<Partial> &partials);

// The derived quantities of components with areas in units of
// area_per_count per count (area_per_count), their errors from the
// covariance cov (npar x npar, rows as rows say). pairs: the pairs asked
// for (first != second, both components); empty: every pair first < second.
// Throws std::invalid_argument for a pair outside the components, or rows
// that are not one per component.
MIXFIT_API DerivedQuantities derived_quantities(const std::vector<Component> &components, double area_per_count,
                                                const std::vector<double> &cov, int32_t npar,
                                                const ParameterRows &rows,
                                                const std::vector<std::pair<int32_t, int32_t>> &pairs = {});

// The derived quantities of a fit of bins of width dx by model, its errors
// from the report's covariance.
MIXFIT_API DerivedQuantities derived_quantities(const Result &result, double dx, const Model &model = Model(),
                                                const std::vector<std::pair<int32_t, int32_t>> &pairs = {});

}  // namespace mixfit_cpp

#endif  // MIXFIT_HPP
