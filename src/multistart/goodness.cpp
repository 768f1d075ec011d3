// How well a fit describes its histogram: the deviance or chi-square of the
// counts under the fit's expected counts, its chi-square p-value, and a
// parametric bootstrap's p-value from histograms drawn from the fit.
#include <boost/math/distributions/chi_squared.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "../engine/dmath.hpp"
#include "counts.hpp"
#include "mixfit.hpp"
#include "threads.hpp"

namespace mixfit_cpp {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// The largest expectation one sequential search draws: exp(-500) is still a
// normal double, so the search's first probability keeps its digits.
constexpr double largest_part = 500.0;

// The splitmix64 sequence's increment, the odd integer nearest 2^64 over the
// golden ratio.
constexpr uint64_t golden_gamma = 0x9E3779B97F4A7C15ull;

// The observed and expected counts of every region both histograms know:
// the bins, then the two regions outside where the expected counts have
// them (an observed region not given holds 0, as a histogram says).
struct Regions {
  std::vector<double> y;
  std::vector<double> m;
};

Regions regions_of(const Histogram &observed, const Histogram &expected) {
  if (observed.counts.size() != expected.counts.size())
    throw std::invalid_argument("the observed and expected histograms have different numbers of bins");
  Regions r{observed.counts, expected.counts};
  if (expected.outside_known()) {
    r.y.push_back(observed.underflow.value_or(0.0));
    r.y.push_back(observed.overflow.value_or(0.0));
    r.m.push_back(expected.underflow.value_or(0.0));
    r.m.push_back(expected.overflow.value_or(0.0));
  }
  return r;
}

// One region's term of the deviance.
double deviance_term(double y, double m) {
  if (y == 0.0) return m;
  return m - y + y * std::log(y / m);
}

// e^x in this library's own exponential, the same bits on every platform.
double exp_portable_one(double x) {
  double out = 0.0;
  mixfit_core::exp_array(&x, &out, 1);
  return out;
}

// A Poisson count of mean at most largest_part, by inversion: the smallest
// k whose cumulative probability exceeds a uniform u in [0, 1). Rounding can
// leave the cumulative sum short of 1: the search then ends where the
// probabilities vanish.
int64_t poisson_part(std::mt19937_64 &gen, double mean) {
  const double u = static_cast<double>(gen() >> 11) * 0x1p-53;
  double p = exp_portable_one(-mean);
  double cdf = p;
  int64_t k = 0;
  while (u >= cdf && p > 0.0) {
    ++k;
    p *= mean / static_cast<double>(k);
    cdf += p;
  }
  return k;
}

double poisson_count(std::mt19937_64 &gen, double mean) {
  int64_t total = 0;
  while (mean > 0.0) {
    const double part = std::min(mean, largest_part);
    mean -= part;
    total += poisson_part(gen, part);
  }
  return static_cast<double>(total);
}

// The (index + 1)-th value of the splitmix64 sequence started at seed.
uint64_t splitmix64(uint64_t seed, uint64_t index) {
  uint64_t z = seed + (index + 1) * golden_gamma;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A fit whose parameters the statistic can be taken of: one that ran, even
// where fit() judges it outside or unresolved.
bool fit_ran(const Result &result) {
  switch (result.status) {
    case Status::ok:
    case Status::no_errors:
    case Status::outside:
    case Status::unresolved:
      return !result.components.empty();
    default:
      return false;
  }
}

// The statistic a measure is judged by.
struct Statistic {
  const char *name;
  double (*of)(const Histogram &observed, const Histogram &expected);  // null: none
};

Statistic statistic_of(int32_t method_in_force) {
  switch (method_in_force) {
    case MIXFIT_METHOD_ML:
    case MIXFIT_METHOD_ML_SCALED:
      return {"deviance", poisson_deviance};
    case MIXFIT_METHOD_CHI2:
      return {"chi2", pearson_chi_square};
    default:
      return {"none", nullptr};
  }
}

// Where the refit of a replicate starts its background: the fitted one.
std::optional<std::array<double, 2>> background_start(const Result &result, const Model &model) {
  if (model.background == Background::none) return std::nullopt;
  return std::array<double, 2>{result.background.b0, result.background.b1};
}

// The statistic of one replicate drawn from the fit's expected counts and
// refitted from the fit; NaN where the refit did not run.
double replicate_statistic(const Histogram &expected, const Result &result, const Model &model,
                           const Options &options, Statistic statistic, uint64_t seed) {
  const Histogram drawn = draw_histogram(expected, seed);
  const Result refit = fit_from(drawn, result.components, options, model, background_start(result, model));
  if (!fit_ran(refit)) return not_a_number;
  return statistic.of(drawn, expected_histogram(drawn, refit, model));
}

}  // namespace

Histogram expected_histogram(const Histogram &histogram, const Result &result, const Model &model) {
  Histogram expected = as_read_by(histogram, model);
  expected.counts.clear();
  const bool outside = expected.outside_known();
  expected.underflow = expected.overflow = std::nullopt;
  if (result.components.empty()) return expected;

  const double dx = histogram.dx;
  const std::vector<CountedComponent> counted =
      counted_components(result.components, static_cast<Method>(result.report.method), dx, model.bins);
  const std::size_t nbins = histogram.counts.size();
  // The background's centre, as the fit places it.
  const double centre = histogram.x0 + 0.5 * static_cast<double>(nbins - 1) * dx;
  for (std::size_t j = 0; j < nbins; ++j) {
    const double x = histogram.x0 + static_cast<double>(j) * dx;
    double m = result.background.b0 + result.background.b1 * (x - centre);
    for (const CountedComponent &c : counted) m += expected_count(c, dx, x, model.bins);
    expected.counts.push_back(m);
  }
  if (outside) {
    const double first_edge = histogram.x0 - 0.5 * dx;
    const double last_edge = first_edge + static_cast<double>(nbins) * dx;
    double below = 0.0, above = 0.0;
    for (const CountedComponent &c : counted) {
      below += c.count * probability_between(c, -infinity, first_edge);
      above += c.count * probability_between(c, last_edge, infinity);
    }
    expected.underflow = below;
    expected.overflow = above;
  }
  return expected;
}

double poisson_deviance(const Histogram &observed, const Histogram &expected) {
  const Regions r = regions_of(observed, expected);
  double sum = 0.0;
  for (std::size_t j = 0; j < r.y.size(); ++j) sum += deviance_term(r.y[j], r.m[j]);
  return 2.0 * sum;
}

double pearson_chi_square(const Histogram &observed, const Histogram &expected) {
  const Regions r = regions_of(observed, expected);
  double sum = 0.0;
  for (std::size_t j = 0; j < r.y.size(); ++j)
    if (r.m[j] > 0.0) sum += (r.y[j] - r.m[j]) * (r.y[j] - r.m[j]) / r.m[j];
  return sum;
}

double chi_square_p_value(double statistic, int32_t dof) {
  if (std::isnan(statistic) || dof < 1) return not_a_number;
  if (statistic <= 0.0) return 1.0;
  if (std::isinf(statistic)) return 0.0;
  const boost::math::chi_squared_distribution<double> chi2(static_cast<double>(dof));
  return boost::math::cdf(boost::math::complement(chi2, statistic));
}

Histogram draw_histogram(const Histogram &expected, uint64_t seed) {
  std::mt19937_64 gen(seed);
  Histogram drawn = expected;
  for (double &y : drawn.counts) y = poisson_count(gen, y);
  if (drawn.underflow) drawn.underflow = poisson_count(gen, *drawn.underflow);
  if (drawn.overflow) drawn.overflow = poisson_count(gen, *drawn.overflow);
  return drawn;
}

GoodnessOfFit gof(const Histogram &histogram, const Result &result, const Model &model, const Options &options,
                  const Bootstrap &bootstrap) {
  GoodnessOfFit g;
  if (!fit_ran(result)) return g;
  g.dof = result.report.dof;
  const Statistic statistic = statistic_of(result.report.method);
  if (statistic.of == nullptr) return g;

  const Histogram read = as_read_by(histogram, model);
  const Histogram expected = expected_histogram(read, result, model);
  g.statistic_name = statistic.name;
  g.statistic = statistic.of(read, expected);
  g.p_value = chi_square_p_value(g.statistic, g.dof);
  if (bootstrap.replicates < 1 || std::isnan(g.statistic)) return g;

  std::vector<double> replicate(static_cast<std::size_t>(bootstrap.replicates));
  for_each_on_threads(replicate.size(), bootstrap.threads, [&](std::size_t r) {
    replicate[r] = replicate_statistic(expected, result, model, options, statistic, splitmix64(bootstrap.seed, r));
  });
  int32_t at_least = 0;
  for (double s : replicate) {
    if (std::isnan(s)) continue;
    ++g.replicates;
    if (s >= g.statistic) ++at_least;
  }
  g.bootstrap_p_value = (at_least + 1.0) / (g.replicates + 1.0);
  return g;
}

}  // namespace mixfit_cpp
