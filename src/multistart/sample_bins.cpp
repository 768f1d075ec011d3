// Raw measurements into equal bins, and how many bins they get by default.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "mixfit.hpp"
#include "ranks.hpp"

namespace mixfit_cpp {
namespace {

using mixfit_multistart::quantile;
using mixfit_multistart::Ranks;

// The default never goes below this many bins: fewer hide the shape of
// most mixtures.
constexpr std::size_t fewest_default_bins = 10;

// Chi-square and least squares take this many times the Freedman-Diaconis
// count. That count suits a histogram read as the density itself; here a
// fitted model supplies the smoothness, and a component evaluated at bin
// centres must be wider than about a quarter bin, so narrower bins serve
// mixtures with narrow parts better.
constexpr double fd_multiple = 2.0;

// A value is a whole number of recording steps from the smallest when it
// lies within this fraction of the largest magnitude of such a point: the
// rounding of decimal text read into double is far below it. Values that
// passed through float32 (7 digits) have no step by this rule, as before.
constexpr double step_rounding = 1e-9;

// A step below this many roundings is no recording step: continuous data
// have none, and the Euclidean search stops there.
constexpr double fewest_roundings_a_step = 100.0;

// Bins wider than this many recording steps hold numbers of possible values
// that differ by at most 1 in this many, a ripple the counts do not show:
// such bins are never called a comb.
constexpr double comb_steps = 50.0;

// The default range leaves out values far out: at either end, at most this
// fraction of them, beyond a gap wider than far_gap_iqr interquartile ranges.
constexpr double far_fraction = 0.01;
constexpr double far_gap_iqr = 2.0;

[[noreturn]] void refuse(const std::string &what) { throw std::invalid_argument(what); }

std::string shown(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

bool is_likelihood(Method method) {
  return method == Method::fraction_likelihood || method == Method::scaled_likelihood;
}

double interquartile_range(Ranks &ranks, std::size_t first, std::size_t last) {
  const double q1 = quantile(ranks, first, last, 0.25);
  return quantile(ranks, first, last, 0.75) - q1;
}

// Of the most + 1 outermost values at one end, sorted ascending in end, how
// many lie beyond the innermost gap wider than far_gap_iqr interquartile
// ranges; 0 when there is none.
std::size_t far_values(const double *end, std::size_t most, double iqr, bool top) {
  std::size_t cut = 0;
  for (std::size_t i = 1; i <= most; ++i) {
    const double gap = top ? end[most + 1 - i] - end[most - i] : end[i] - end[i - 1];
    if (gap > far_gap_iqr * iqr) cut = i;
  }
  return cut;
}

// Ranks first to last - 1: the values inside a range.
struct RankRange {
  std::size_t first, last;
};

// The default range: every value but a few far ones at either end.
RankRange default_range(Ranks &ranks, std::size_t n) {
  // The quartiles come first: the parts they leave make the ends cheap.
  const double iqr = interquartile_range(ranks, 0, n);
  if (!(ranks.at(0) < ranks.at(n - 1)))
    refuse("all " + std::to_string(n) + " measurements equal " + shown(ranks.at(0)) + ": give a range");
  // A few values far out would spread the bins thin over empty space and
  // ask the fit for a component of their own: they are left out. Without a
  // spread in the middle there is no scale to call a gap wide.
  const auto most = static_cast<std::size_t>(far_fraction * static_cast<double>(n));
  if (most == 0 || !(iqr > 0.0)) return {0, n};
  const std::size_t below = far_values(ranks.sorted(0, most + 1), most, iqr, false);
  const std::size_t above = far_values(ranks.sorted(n - 1 - most, n), most, iqr, true);
  return {below, n - above};
}

// The larger of twice the Freedman-Diaconis count and Sturges', at least
// fewest_default_bins, for the values of ranks inside.first to
// inside.last - 1, which lie inside [lo, hi].
std::size_t spread_bin_count(Ranks &ranks, RankRange inside, double lo, double hi) {
  const std::size_t n = inside.last - inside.first;
  if (n == 0) return fewest_default_bins;
  const auto sturges = static_cast<std::size_t>(std::ceil(std::log2(static_cast<double>(n)))) + 1;
  std::size_t bins = std::max(fewest_default_bins, sturges);
  // A wide component beside a narrow one leaves the interquartile range
  // wide enough, while Sturges' count alone would smear the narrow one.
  const double iqr = interquartile_range(ranks, inside.first, inside.last);
  if (iqr > 0.0) {
    const double fd = std::ceil(fd_multiple * (hi - lo) / (2.0 * iqr * std::cbrt(1.0 / static_cast<double>(n))));
    bins = std::max(bins, static_cast<std::size_t>(std::min(fd, static_cast<double>(MIXFIT_MAX_BINS))));
  }
  return bins;
}

// The fewest bins for the components: 3 of them + 2.
std::size_t fewest_bins(int32_t components) { return static_cast<std::size_t>(3 * std::max(components, 1) + 2); }

std::size_t rule_bin_count(Ranks &ranks, RankRange inside, double lo, double hi, int32_t components,
                           Method method) {
  // The likelihoods take the finest bins there may be: their Poisson
  // measures lose nothing on empty bins, and integrated bins narrow against
  // the narrowest cluster lose little of what the values tell.
  const std::size_t bins = is_likelihood(method) ? MIXFIT_MAX_BINS : spread_bin_count(ranks, inside, lo, hi);
  return std::min<std::size_t>(std::max(bins, fewest_bins(components)), MIXFIT_MAX_BINS);
}

bool is_inside(double x, double lo, double hi) { return x >= lo && x <= hi; }

void check_values(const std::vector<double> &values) {
  if (values.empty()) refuse("values: no measurements");
  for (double x : values)
    if (!std::isfinite(x)) refuse("values: " + shown(x) + " is not finite");
}

void check_weights(const std::vector<double> &weights, std::size_t values) {
  if (!weights.empty() && weights.size() != values)
    refuse("weights: " + std::to_string(weights.size()) + " for " + std::to_string(values) + " values");
  for (double w : weights)
    if (!(std::isfinite(w) && w >= 0.0)) refuse("weights: " + shown(w) + " is negative or not finite");
}

void check_range(double lo, double hi) {
  if (!(std::isfinite(lo) && std::isfinite(hi) && lo < hi))
    refuse("range: " + shown(lo) + ":" + shown(hi) + " is not finite with lo < hi");
}

// Every value lies within rounding of origin + k q for a whole k; q is 0
// when the values have no such step.
struct Step {
  double q = 0.0;
  double origin = 0.0;
};

// Whether d lies within rounding of a whole multiple of q.
bool is_multiple(double d, double q, double rounding) {
  return std::fabs(d - std::nearbyint(d / q) * q) <= rounding;
}

// The greatest common step of a and b, both multiples of it within
// rounding: Euclid's algorithm, a remainder within rounding of 0 or of the
// divisor counting as none.
double common_step(double a, double b, double rounding) {
  while (b > rounding) {
    double r = std::fmod(a, b);
    if (b - r <= rounding) r = 0.0;
    a = b;
    b = r;
  }
  return a;
}

// The recording step of the values: the common step of their distances
// from the smallest, accepted only when it explains every value. One pass
// finds it and one checks it; continuous values leave the search at once.
Step recording_step(const std::vector<double> &values) {
  if (values.empty()) return {};
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  Step s;
  s.origin = *low;
  const double span = *high - *low;
  const double rounding = step_rounding * std::max(std::fabs(*low), std::fabs(*high));
  if (!(span > 0.0 && std::isfinite(span))) return {};
  const double shortest = fewest_roundings_a_step * rounding;
  double q = span;
  for (double x : values) {
    const double d = x - s.origin;
    if (is_multiple(d, q, rounding)) continue;
    q = common_step(q, d, rounding);
    if (!(q > shortest)) return {};
  }
  // The span is the longest distance, so the step it gives is the most
  // precise: every value is checked against that one.
  s.q = span / std::nearbyint(span / q);
  for (double x : values)
    if (!is_multiple(x - s.origin, s.q, 2.0 * rounding)) return {};
  return s;
}

// A value's bin comes from (x - lo) / (hi - lo): where hi - lo is beyond
// the largest double, that is infinity over infinity, NaN, and no index.
void check_span(double lo, double hi, bool range_given) {
  if (std::isfinite(hi - lo)) return;
  if (range_given) refuse("range: " + shown(lo) + ":" + shown(hi) + " spans more than the largest double");
  refuse("values: from " + shown(lo) + " to " + shown(hi) + " they span more than the largest double; give a "
         "narrower range");
}

// A span of a few of the smallest doubles leaves the bins no width.
void check_width(const SampleBins &b, bool range_given) {
  if (b.dx > 0.0) return;
  const std::string span = range_given ? "range: " + shown(b.lo) + ":" + shown(b.hi) + " spans"
                                       : "values: from " + shown(b.lo) + " to " + shown(b.hi) + " they span";
  refuse(span + " too little to give " + std::to_string(b.counts.size()) + " bins a width in double");
}

// Where the bins go and how many there are.
struct BinPlan {
  double lo, hi;
  std::size_t bins;
};

// The bin of x in the plan, as bin_samples puts it there.
std::size_t bin_of(double x, const BinPlan &plan) {
  const auto width = static_cast<double>(plan.bins);
  return static_cast<std::size_t>(std::min(std::floor((x - plan.lo) / (plan.hi - plan.lo) * width), width - 1.0));
}

// The whole numbers k of the possible values origin + k q in the plan's
// range, first to last (none when last < first).
struct Possible {
  double first, last;
  // A range can hold more possible values than a size counts (0:1e308 in
  // whole units): past any number of bins the count only says "many".
  std::size_t count() const {
    if (!(last >= first)) return 0;
    return last - first < many ? static_cast<std::size_t>(last - first) + 1 : static_cast<std::size_t>(many);
  }
  static constexpr double many = 1e15;
};

Possible possible_values(const BinPlan &plan, const Step &step) {
  return {std::ceil((plan.lo - step.origin) / step.q - 1e-6), std::floor((plan.hi - step.origin) / step.q + 1e-6)};
}

// Whether neighbouring bins of the plan can hold different numbers of the
// possible values: a comb, whose empty or thin teeth a fit takes for
// narrow components.
bool makes_comb(const BinPlan &plan, const Step &step) {
  if (step.q == 0.0 || (plan.hi - plan.lo) / static_cast<double>(plan.bins) > comb_steps * step.q) return false;
  const Possible k = possible_values(plan, step);
  std::vector<std::size_t> held(plan.bins, 0);
  for (double i = k.first; i <= k.last; ++i) {
    const double x = step.origin + i * step.q;
    if (is_inside(x, plan.lo, plan.hi)) ++held[bin_of(x, plan)];
  }
  for (std::size_t j = 1; j < held.size(); ++j)
    if (held[j] != held[j - 1]) return true;
  return false;
}

// The count nearest to bins (the lower on a tie), within MIXFIT_MAX_BINS of
// it and at most most bins, whose bins over the plan's range make no comb; 0
// when none does.
std::size_t comb_free_count(BinPlan plan, const Step &step, std::size_t most) {
  const std::size_t asked = plan.bins;
  for (std::size_t d = 0; d < MIXFIT_MAX_BINS; ++d)
    for (std::size_t b : {asked - d, asked + d}) {  // asked - d wraps above the limit past 0
      if (b < 1 || b > most) continue;
      plan.bins = b;
      if (!makes_comb(plan, step)) return b;
    }
  return 0;
}

// Bins a whole number of steps wide from half a step below the smallest
// value to past the largest, about bins of them: every bin holds the same
// number of possible values. Fewer when there are fewer possible values.
BinPlan step_plan(double smallest, double largest, std::size_t bins, const Step &step) {
  const auto possible = static_cast<std::size_t>(std::nearbyint((largest - smallest) / step.q)) + 1;
  const std::size_t steps = (possible + bins - 1) / bins;  // per bin
  BinPlan plan{};
  plan.bins = (possible + steps - 1) / steps;
  plan.lo = smallest - 0.5 * step.q;
  plan.hi = plan.lo + static_cast<double>(plan.bins * steps) * step.q;
  return plan;
}

// The range and the number of bins, given or by the default rules; the
// values are reordered on the way. A range given stays, and so does a
// number of bins given; without a range the bins follow the recording step.
BinPlan plan_bins(std::vector<double> &values, const BinOptions &options, const Step &step) {
  double *const first = values.data();
  double *last = first + values.size();
  BinPlan plan{};
  if (options.range) {
    plan.lo = options.range->first;
    plan.hi = options.range->second;
    check_range(plan.lo, plan.hi);
    check_span(plan.lo, plan.hi, true);
    if (options.bins) {
      plan.bins = *options.bins;
      return plan;
    }
    // The values inside go first, so that their ranks are those of a stretch.
    last = std::partition(first, last, [&plan](double x) { return is_inside(x, plan.lo, plan.hi); });
  }
  Ranks ranks(first, last);
  RankRange in{0, static_cast<std::size_t>(last - first)};
  if (!options.range) {
    in = default_range(ranks, in.last);
    plan.lo = ranks.at(in.first);
    plan.hi = ranks.at(in.last - 1);
    check_span(plan.lo, plan.hi, false);
  }
  plan.bins = options.bins ? *options.bins
                           : rule_bin_count(ranks, in, plan.lo, plan.hi, options.components, options.method);
  // A count out of bounds is refused by the caller.
  const std::size_t most = most_bins(options.model);
  if (step.q == 0.0 || plan.bins < 1 || plan.bins > most) return plan;
  if (options.range) {
    // The range stays: of the counts that make no comb there, the nearest,
    // unless it is much coarser than the rule's, or than one bin a value.
    const std::size_t even = comb_free_count(plan, step, most);
    const bool fine_enough = 2 * even >= std::min(plan.bins, possible_values(plan, step).count());
    if (fine_enough && even >= fewest_bins(options.components)) plan.bins = even;
    return plan;
  }
  const BinPlan aligned = step_plan(plan.lo, plan.hi, plan.bins, step);
  // A number of bins given stays: when the possible values do not fill that
  // many whole steps, the bins run from the smallest value to the largest.
  // So they do when too few possible values leave too few bins.
  if (options.bins ? aligned.bins != plan.bins : aligned.bins < fewest_bins(options.components)) return plan;
  return aligned;
}

// A number of bins that would make no comb where the plan makes one: over
// a range given, the nearest comb-free count there; otherwise the count of
// whole-step bins. 0 when no count would help.
std::size_t comb_remedy(const BinPlan &plan, const BinOptions &options, const Step &step) {
  if (options.range) return comb_free_count(plan, step, most_bins(options.model));
  return step_plan(plan.lo, plan.hi, MIXFIT_MAX_BINS, step).bins;
}

}  // namespace

std::size_t default_bin_count(const std::vector<double> &values, double lo, double hi, int32_t components,
                              Method method) {
  BinOptions options;
  options.range = std::make_pair(lo, hi);
  options.components = components;
  options.method = method;
  std::vector<double> reordered = values;
  return plan_bins(reordered, options, recording_step(values)).bins;
}

SampleBins bin_samples(std::vector<double> values, const BinOptions &options) {
  check_values(values);
  const std::vector<double> &weights = options.weights;
  check_weights(weights, values.size());
  // The rules reorder the values they rank: with weights they rank a copy,
  // so that each weight stays with its value.
  std::vector<double> ranked;
  if (!weights.empty()) ranked = values;
  const Step step = recording_step(values);
  const BinPlan plan = plan_bins(weights.empty() ? values : ranked, options, step);
  const std::size_t most = most_bins(options.model);
  if (plan.bins < 1 || plan.bins > most)
    refuse("bins: " + std::to_string(plan.bins) + "; give 1 to " + std::to_string(most));
  SampleBins b;
  b.lo = plan.lo;
  b.hi = plan.hi;
  b.counts.assign(plan.bins, 0.0);
  if (!weights.empty()) b.variances.assign(plan.bins, 0.0);
  const auto width = static_cast<double>(plan.bins);
  b.dx = (b.hi - b.lo) / width;
  // A range the caller gave may cut through the data, and what lies beyond
  // it is known; the default range is the data's own, less the far values
  // it leaves out of the fit.
  const bool given = options.range.has_value();
  check_width(b, given);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = values[i];
    if (!is_inside(x, b.lo, b.hi)) {
      ++b.outside;
      const double w = weights.empty() ? 1.0 : weights[i];
      if (given) (x < b.lo ? b.below : b.above) += w;
      continue;
    }
    const double j = std::min(std::floor((x - b.lo) / (b.hi - b.lo) * width), width - 1.0);
    b.counts[static_cast<std::size_t>(j)] += weights.empty() ? 1.0 : weights[i];
    if (!weights.empty()) b.variances[static_cast<std::size_t>(j)] += weights[i] * weights[i];
    ++b.inside;
  }
  if (b.inside == 0) refuse("no measurement lies inside " + shown(b.lo) + ":" + shown(b.hi));
  b.step = step.q;
  b.comb = makes_comb(plan, step);
  if (b.comb) b.comb_free_bins = comb_remedy(plan, options, step);
  return b;
}

}  // namespace mixfit_cpp
