// Raw measurements into equal bins, and how many bins they get by default.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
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

// The likelihoods take as many bins as leave this many counts a bin on
// average: their measures lose nothing on sparse bins, and the fits only
// get better at telling a narrow component from a spike.
constexpr std::size_t counts_per_likelihood_bin = 5;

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

std::size_t rule_bin_count(Ranks &ranks, RankRange inside, double lo, double hi, int32_t components,
                           Method method) {
  std::size_t bins = spread_bin_count(ranks, inside, lo, hi);
  if (is_likelihood(method))
    bins = std::max(bins, std::min<std::size_t>((inside.last - inside.first) / counts_per_likelihood_bin,
                                                MIXFIT_MAX_BINS));
  const auto needed = static_cast<std::size_t>(3 * std::max(components, 1) + 2);
  return std::min<std::size_t>(std::max(bins, needed), MIXFIT_MAX_BINS);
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

// The range and the number of bins, given or by the default rules; the
// values are reordered on the way.
BinPlan plan_bins(std::vector<double> &values, const BinOptions &options) {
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
  return plan;
}

}  // namespace

std::size_t default_bin_count(const std::vector<double> &values, double lo, double hi, int32_t components,
                              Method method) {
  std::vector<double> in;
  std::copy_if(values.begin(), values.end(), std::back_inserter(in),
               [lo, hi](double x) { return is_inside(x, lo, hi); });
  Ranks ranks(in.data(), in.data() + in.size());
  return rule_bin_count(ranks, {0, in.size()}, lo, hi, components, method);
}

SampleBins bin_samples(std::vector<double> values, const BinOptions &options) {
  check_values(values);
  const std::vector<double> &weights = options.weights;
  check_weights(weights, values.size());
  // The rules reorder the values they rank: with weights they rank a copy,
  // so that each weight stays with its value.
  std::vector<double> ranked;
  if (!weights.empty()) ranked = values;
  const BinPlan plan = plan_bins(weights.empty() ? values : ranked, options);
  if (plan.bins < 1 || plan.bins > MIXFIT_MAX_BINS)
    refuse("bins: " + std::to_string(plan.bins) + "; give 1 to " + std::to_string(MIXFIT_MAX_BINS));
  SampleBins b;
  b.lo = plan.lo;
  b.hi = plan.hi;
  b.counts.assign(plan.bins, 0.0);
  const auto width = static_cast<double>(plan.bins);
  b.dx = (b.hi - b.lo) / width;
  check_width(b, options.range.has_value());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = values[i];
    if (!is_inside(x, b.lo, b.hi)) {
      ++b.outside;
      continue;
    }
    const double j = std::min(std::floor((x - b.lo) / (b.hi - b.lo) * width), width - 1.0);
    b.counts[static_cast<std::size_t>(j)] += weights.empty() ? 1.0 : weights[i];
    ++b.inside;
  }
  if (b.inside == 0) refuse("no measurement lies inside " + shown(b.lo) + ":" + shown(b.hi));
  return b;
}

}  // namespace mixfit_cpp
