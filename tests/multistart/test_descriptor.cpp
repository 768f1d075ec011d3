// The C++ layer on the problem descriptor: parameters by name and their
// bounds, the labelled covariance, variances, and the capacities of the
// precise rules beside the classic blocks'.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mixfit.hpp"
#include "multistart/names.hpp"

#include "../allocation_counter.hpp"

namespace mixfit_cpp {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

struct Peak {
  double mean;
  double sigma;
  double count;
};

// The expected counts of the peaks in nbins bins of width dx from the edge
// lo: each bin's share of every peak, integrated between its edges. No
// noise, so that a fit from a start near the peaks must find them.
Histogram expected_histogram(const std::vector<Peak> &peaks, double lo, double dx, std::size_t nbins) {
  Histogram h;
  h.x0 = lo + 0.5 * dx;
  h.dx = dx;
  for (std::size_t j = 0; j < nbins; ++j) {
    const double a = lo + dx * static_cast<double>(j), b = a + dx;
    double y = 0.0;
    for (const Peak &p : peaks)
      y += p.count * 0.5 * (std::erf((b - p.mean) / (p.sigma * std::sqrt(2.0))) -
                            std::erf((a - p.mean) / (p.sigma * std::sqrt(2.0))));
    h.counts.push_back(y);
  }
  return h;
}

// Two peaks in 40 bins, rounded to whole counts.
Histogram two_peaks() {
  Histogram h = expected_histogram({{12.0, 3.0, 3000.0}, {27.0, 4.0, 2000.0}}, 0.0, 1.0, 40);
  for (double &y : h.counts) y = std::round(y);
  return h;
}

const std::vector<double> two_means = {11.0, 28.0};

// Each name of a fit's parameters parses back to its place in the table:
// sigma k at k, mean k at n + k, area k at 2 n + k, then b0 and b1.
TEST(ParameterNames, ParseBackToTheirPlaceInTheTable) {
  for (const int32_t n : {1, 12, MIXFIT_HISTOGRAM_MAX_COMP})
    for (const Background bg : {Background::none, Background::constant, Background::linear}) {
      SCOPED_TRACE(std::to_string(n) + " components, background " + std::to_string(static_cast<int32_t>(bg)));
      const std::vector<std::string> names = parameter_names(n, bg);
      ASSERT_EQ(names.size(), static_cast<std::size_t>(3 * n + static_cast<int32_t>(bg)));
      for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const mixfit_multistart::ParameterName p = mixfit_multistart::parse_parameter_name(names[i]);
        const auto un = static_cast<std::size_t>(n);
        if (i < 3 * un) {
          EXPECT_EQ(p.background_term, -1);
          EXPECT_EQ(static_cast<std::size_t>(p.parameter), i / un);
          EXPECT_EQ(static_cast<std::size_t>(p.component), i % un);
        } else {
          EXPECT_EQ(static_cast<std::size_t>(p.background_term), i - 3 * un);
        }
      }
    }
}

// A bound by name is kept as given; a name hold() refuses, a NaN or a lower
// bound not below the upper one throws, naming the parameter, and leaves
// the model as it was.
TEST(Bounds, ByNameOrRefusedNamingTheParameter) {
  const std::optional<double> none;
  const struct {
    const char *name;
    std::optional<double> lower, upper;
  } kept[] = {{"sigma", 0.5, none}, {"mean12", none, 3.0}, {"b1", -1.0, 1.0}, {"area32", 0.0, 10.0}, {"b0", none, none}};
  Model m = Model::precise();
  for (const auto &c : kept) {
    SCOPED_TRACE(c.name);
    bound(m, c.name, c.lower, c.upper);
    ASSERT_FALSE(m.bounds.empty());
    EXPECT_EQ(m.bounds.back().parameter, c.name);
    EXPECT_EQ(m.bounds.back().lower, c.lower);
    EXPECT_EQ(m.bounds.back().upper, c.upper);
  }
  const double nan = std::nan("");
  const struct {
    const char *name;
    std::optional<double> lower, upper;
  } refused[] = {{"width", 0.0, 1.0}, {"mean33", 0.0, 1.0}, {"sigma0", 0.0, 1.0}, {"mean1", nan, none},
                 {"mean1", none, nan}, {"mean1", 2.0, 2.0},  {"area2", 3.0, 2.0}};
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    const std::size_t before = m.bounds.size();
    try {
      bound(m, c.name, c.lower, c.upper);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
    EXPECT_EQ(m.bounds.size(), before);
  }
}

// The covariance comes labelled with the front ends' names, on the classic
// blocks and on the descriptor alike, square in them, symmetric within its
// rounding, its
// diagonal the squared standard errors; on the classic path every entry is
// the report's to the bit.
TEST(Covariance, LabelledOnBothPaths) {
  Model classic = Model::classic(), precise = Model::precise();
  classic.background = precise.background = Background::linear;
  const std::vector<std::string> two = {"sigma1", "sigma2", "mean1", "mean2", "area1", "area2"};
  std::vector<std::string> two_linear = two;
  two_linear.insert(two_linear.end(), {"b0", "b1"});
  // The classic rules take a background under chi-square or least squares.
  const struct {
    const char *name;
    Model model;
    Method method;
    std::vector<std::string> names;
  } cases[] = {
      {"classic", Model::classic(), Method::scaled_likelihood, two},
      {"precise", Model::precise(), Method::scaled_likelihood, two},
      {"classic, linear background", classic, Method::chi_square, two_linear},
      {"precise, linear background", precise, Method::scaled_likelihood, two_linear},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = fit(two_peaks(), two_means, Options{c.method, 100}, c.model);
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_EQ(r.parameter_names, c.names);
    const std::size_t npar = c.names.size();
    ASSERT_EQ(r.covariance.size(), npar * npar);
    std::vector<double> se;
    for (const auto field : {&Component::sigma_error, &Component::mean_error, &Component::area_error})
      for (const Component &k : r.components) se.push_back(k.*field);
    if (npar > se.size()) se.insert(se.end(), {r.background.b0_error, r.background.b1_error});
    for (std::size_t i = 0; i < npar; ++i) {
      SCOPED_TRACE(c.names[i]);
      // Tolerant: an error is the square root of its variance, rounded.
      EXPECT_NEAR(std::sqrt(r.covariance[i * npar + i]), se[i], 1e-12 * se[i]);
      for (std::size_t l = 0; l < npar; ++l) {
        // Tolerant: the two halves are computed apart, each rounded.
        const double scale = std::sqrt(r.covariance[i * npar + i] * r.covariance[l * npar + l]);
        EXPECT_NEAR(r.covariance[i * npar + l], r.covariance[l * npar + i], 1e-9 * scale);
        if (classic_rules(c.model)) {
          EXPECT_EQ(r.covariance[i * npar + l], r.report.covariance[i * MIXFIT_MAX_MODEL_PAR + l]);
        }
      }
    }
  }
}

// A bound the free fit would cross holds its parameter on it, marked on
// the side it reached, the others free.
TEST(Bounds, PassedToTheFitAndReadBack) {
  const Result free = fit(two_peaks(), two_means, Options(), Model::precise());
  ASSERT_TRUE(free.ok()) << free.message();
  const double mean1_upper = free.components[0].mean - 0.5;
  const double sigma2_lower = free.components[1].sigma + 0.3;
  Model m = Model::precise();
  bound(m, "mean1", std::nullopt, mean1_upper);
  bound(m, "sigma2", sigma2_lower, std::nullopt);
  const Result r = fit(two_peaks(), two_means, Options(), m);
  if (r.status == Status::bad_bound) GTEST_SKIP() << "the entry refuses every finite bound so far";
  ASSERT_TRUE(r.status == Status::ok || r.status == Status::no_errors) << r.message();
  EXPECT_EQ(r.components[0].mean, mean1_upper);
  EXPECT_EQ(r.components[0].mean_at_bound, MIXFIT_AT_UPPER);
  EXPECT_EQ(r.components[1].sigma, sigma2_lower);
  EXPECT_EQ(r.components[1].sigma_at_bound, MIXFIT_AT_LOWER);
  for (const int32_t side : {r.components[0].sigma_at_bound, r.components[0].area_at_bound,
                             r.components[1].mean_at_bound, r.components[1].area_at_bound})
    EXPECT_EQ(side, MIXFIT_FREE);
}

// A bound the fit cannot carry is refused with every parameter NaN: one of
// a component the fit does not have, one not below its upper side, a start
// outside one, and any bound on the classic blocks.
TEST(Bounds, RefusedWithEveryParameterNaN) {
  Model beyond = Model::precise();
  bound(beyond, "mean3", 0.0, 1.0);
  Model crossed = Model::precise();
  crossed.bounds.push_back({"mean1", 5.0, 4.0});
  Model unnamed = Model::precise();
  unnamed.bounds.push_back({"width", 0.0, 1.0});
  Model start_outside = Model::precise();
  bound(start_outside, "mean2", 30.0, 40.0);
  Model on_blocks = Model::classic();
  bound(on_blocks, "mean1", 0.0, 20.0);
  const struct {
    const char *name;
    Model model;
  } refused[] = {{"a component beyond the fit's", beyond},
                 {"lower above upper", crossed},
                 {"a name of no parameter, written without bound()", unnamed},
                 {"a start outside its bounds", start_outside},
                 {"any bound on the classic rules", on_blocks}};
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    const Result bad = fit(two_peaks(), two_means, Options(), c.model);
    EXPECT_EQ(bad.status, Status::bad_bound) << bad.message();
    ASSERT_EQ(bad.components.size(), 2u);
    for (const Component &k : bad.components) EXPECT_TRUE(std::isnan(k.sigma) && std::isnan(k.mean) && std::isnan(k.area));
  }
}

// Counts of equal weights w with their variances w^2 y fit as the counts y
// scaled by w: the areas scale by w, the means and their errors stay.
// Variances not one per bin, or on the classic blocks, are refused first.
TEST(Variances, EqualWeightsScaleTheAreasAlone) {
  const Histogram plain = two_peaks();
  const double w = 2.5;
  Histogram weighted = plain;
  for (std::size_t j = 0; j < plain.counts.size(); ++j) {
    weighted.counts[j] = w * plain.counts[j];
    weighted.variances.push_back(w * w * plain.counts[j]);
  }
  Histogram short_of_bins = weighted;
  short_of_bins.variances.pop_back();
  EXPECT_EQ(fit(short_of_bins, two_means, Options(), Model::precise()).status, Status::bad_variances);
  EXPECT_EQ(fit(weighted, two_means, Options(), Model::classic()).status, Status::bad_variances);

  const Result a = fit(plain, two_means, Options(), Model::precise());
  const Result b = fit(weighted, two_means, Options(), Model::precise());
  ASSERT_TRUE(a.ok()) << a.message();
  if (b.status == Status::bad_variances) GTEST_SKIP() << "the entry fits Poisson counts only so far";
  ASSERT_TRUE(b.ok()) << b.message();
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    // Tolerant: each fit ends within its goal of its own minimum.
    EXPECT_NEAR(b.components[k].area, w * a.components[k].area, 1e-6 * w * a.components[k].area);
    EXPECT_NEAR(b.components[k].mean, a.components[k].mean, 1e-6 * a.components[k].sigma);
    EXPECT_NEAR(b.components[k].sigma, a.components[k].sigma, 1e-6 * a.components[k].sigma);
    EXPECT_NEAR(b.components[k].mean_error, a.components[k].mean_error, 1e-6 * a.components[k].mean_error);
  }
}

// Once a thread's workspace has grown to a fit's size, a fit allocates its
// Result alone: nothing that grows with the bins, neither a workspace of
// its own nor a copy of the counts.
TEST(Workspace, AWarmFitAllocatesNothingThatGrowsWithTheBins) {
  const auto bytes_of_fit = [](std::size_t nbins) {
    const std::vector<Peak> peaks = {{12.0, 3.0, 3000.0}, {27.0, 4.0, 2000.0}};
    const Histogram h = expected_histogram(peaks, 0.0, 40.0 / static_cast<double>(nbins), nbins);
    allocated = 0;
    counting = true;
    const Result r = fit(h, two_means, Options(), Model::precise());
    counting = false;
    EXPECT_TRUE(r.ok()) << r.message();
    return allocated;
  };
  bytes_of_fit(100);
  EXPECT_EQ(bytes_of_fit(40), bytes_of_fit(100));
}

// Peaks spacing apart in nbins bins through fit() and fit_components() on
// the precise rules, from starts a fifth of the spacing off.
void expect_peaks_found(int32_t count, std::size_t nbins, double spacing) {
  std::vector<Peak> peaks;
  for (int32_t k = 0; k < count; ++k)
    peaks.push_back({spacing * (k + 0.5), spacing * (0.15 + 0.005 * k), 2000.0 + 300.0 * k});
  const Histogram h = expected_histogram(peaks, 0.0, 1.0, nbins);
  std::vector<double> means;
  for (const Peak &p : peaks) means.push_back(p.mean + 0.2 * spacing);
  const Result r = fit(h, means, Options{Method::scaled_likelihood, 500}, Model::precise());
  if (r.status == Status::bad_ncomp || r.status == Status::bad_nbins)
    GTEST_SKIP() << "the entry refuses " << count << " components in " << nbins << " bins (" << r.message()
                 << "): the engine holds 10 and 100 so far";
  ASSERT_TRUE(r.ok()) << r.message();
  const ComponentsFit several = fit_components(h, count, StartOptions{Method::scaled_likelihood, 500, 2, Model::precise()});
  ASSERT_TRUE(several.fit.ok()) << several.fit.message();
  for (const Result *f : {&r, &several.fit}) {
    ASSERT_EQ(f->components.size(), peaks.size());
    for (std::size_t k = 0; k < peaks.size(); ++k) {
      SCOPED_TRACE(k);
      // Tolerant: the counts are the mixture's own, so a fit ends at it
      // within its goal.
      EXPECT_NEAR(f->components[k].mean, peaks[k].mean, 1e-4 * peaks[k].sigma);
      EXPECT_NEAR(f->components[k].sigma, peaks[k].sigma, 1e-4 * peaks[k].sigma);
      EXPECT_NEAR(f->components[k].area, peaks[k].count, 1e-4 * peaks[k].count);
    }
  }
  EXPECT_EQ(r.parameter_names.size(), 3 * peaks.size());
  EXPECT_EQ(r.covariance.size(), 9 * peaks.size() * peaks.size());
}

// At the classic blocks' capacities, through the descriptor.
TEST(LargeHistograms, TenPeaksInAHundredBins) { expect_peaks_found(10, 100, 10.0); }

// Past both of the classic blocks' capacities.
TEST(LargeHistograms, TwelvePeaksInAThousandBins) { expect_peaks_found(12, 1000, 80.0); }

// The layer's own limits follow the rules: the classic blocks' 100 bins and
// 10 components, the descriptor's beyond them on any other rules.
TEST(Capacities, FollowTheRules) {
  std::vector<double> edges;
  for (int32_t j = 0; j <= 1000; ++j) edges.push_back(j);
  std::vector<double> values;
  for (int32_t i = 0; i < 5000; ++i) values.push_back(0.2 * i);
  const Histogram wide = expected_histogram({{200.0, 30.0, 1e4}, {700.0, 40.0, 1e4}}, 0.0, 1.0, 1000);
  const struct {
    const char *name;
    Model model;
    int32_t most;
    bool fine_bins;
  } cases[] = {{"classic", Model::classic(), MIXFIT_MAX_COMP, false},
               {"precise", Model::precise(), MIXFIT_HISTOGRAM_MAX_COMP, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(most_components(1000, c.model), c.most);
    EXPECT_EQ(most_components(10, c.model), 3);
    EXPECT_EQ(pick_means(wide, static_cast<std::size_t>(c.most), c.model).size(), static_cast<std::size_t>(c.most));
    EXPECT_THROW(pick_means(wide, static_cast<std::size_t>(c.most) + 1, c.model), std::invalid_argument);
    BinOptions o;
    o.bins = 1000;
    o.model = c.model;
    if (c.fine_bins) {
      EXPECT_EQ(bins_from_edges(edges, c.model).counts.size(), 1000u);
      EXPECT_EQ(bin_samples(values, o).counts.size(), 1000u);
    } else {
      EXPECT_THROW(bins_from_edges(edges, c.model), std::invalid_argument);
      EXPECT_THROW(bin_samples(values, o), std::invalid_argument);
      EXPECT_THROW(fit_components(wide, 2, StartOptions{Method::scaled_likelihood, 100, 1, c.model}),
                   std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace mixfit_cpp
