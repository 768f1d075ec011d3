// The areas the library returns, turned into counts: checked against the
// histogram itself for every method, so that a wrong factor dx shows.
#include <gtest/gtest.h>

#include "fit_run.hpp"

namespace mixfit_cli {
namespace {

// Bins of width 0.5, so that areas in count-times-width units differ from
// counts by a factor of 2.
Histogram bins(std::vector<double> counts) {
  Histogram h;
  h.first_center = 2.25;
  h.dx = 0.5;
  h.counts = std::move(counts);
  return h;
}

// About 600 counts near 7 and 300 near 12.
const Histogram two_peaks = bins({0,  0,  0,  1,  3,  10, 26, 55, 90, 116, 116, 91, 57, 30, 17,
                                  16, 21, 28, 35, 39, 39, 35, 28, 20, 13,  7,   4,  2,  1,  0});
// About 600 counts near 7.
const Histogram one_peak = bins({0, 0, 0, 1, 3, 10, 26, 55, 90, 116, 116, 91, 57, 30, 14, 6, 2, 0});

double total(const Histogram &h) {
  double sum = 0.0;
  for (double c : h.counts) sum += c;
  return sum;
}

struct CountCase {
  const char *name;
  const Histogram &h;
  mixfit_cpp::Method method;
  std::vector<double> means;
};

// One component raises methods 1 to 3 by one, so the convention must follow
// the method in force, not the one asked for.
const CountCase count_cases[] = {
    {"chi2, two components", two_peaks, mixfit_cpp::Method::chi_square, {6.75, 12.25}},
    {"lsq, two components", two_peaks, mixfit_cpp::Method::least_squares, {6.75, 12.25}},
    {"ml, two components", two_peaks, mixfit_cpp::Method::fraction_likelihood, {6.75, 12.25}},
    {"ml-scaled, two components", two_peaks, mixfit_cpp::Method::scaled_likelihood, {6.75, 12.25}},
    {"chi2 with one component: fitted by lsq", one_peak, mixfit_cpp::Method::chi_square, {8.0}},
    {"lsq with one component: fitted by ml", one_peak, mixfit_cpp::Method::least_squares, {8.0}},
    {"ml with one component: fitted by ml-scaled", one_peak, mixfit_cpp::Method::fraction_likelihood,
     {8.0}},
};

// Under the classic rules chi-square and least squares return areas of dx
// times a count and the model is the density at each bin's centre; under
// the precise rules every area is a count and the model integrates each bin.
TEST(FitCounts, ComponentCountsAndExpectedBinCountsAddUpToTheHistogram) {
  const struct {
    const char *name;
    mixfit_cpp::Model model;
  } models[] = {{"classic", mixfit_cpp::Model::classic()}, {"precise", mixfit_cpp::Model::precise()}};
  for (const auto &m : models) {
    for (const CountCase &c : count_cases) {
      SCOPED_TRACE(std::string(m.name) + ": " + c.name);
      const Histogram &h = c.h;
      const double n = total(h);
      const FitOutcome f = run_fit(h, c.means, {c.method, 200, m.model});
      ASSERT_EQ(f.status, MIXFIT_OK) << mixfit_status_text(f.status);
      double counts = 0.0, fractions = 0.0, expected = 0.0;
      for (const mixfit_cpp::CountedComponent &k : f.components) {
        counts += k.count;
        fractions += k.fraction;
        for (std::size_t j = 0; j < h.counts.size(); ++j)
          expected += mixfit_cpp::expected_count(k, h.dx, h.first_center + static_cast<double>(j) * h.dx,
                                                 m.model.bins);
      }
      // A fit of some 600 or 900 counts misses their total by a few per cent at most
      // (chi-square fits run low); a wrong factor dx would miss it by half.
      EXPECT_NEAR(counts / n, 1.0, 0.03);
      EXPECT_NEAR(expected / n, 1.0, 0.03);
      EXPECT_NEAR(fractions, 1.0, 1e-12);
    }
  }
}

}  // namespace
}  // namespace mixfit_cli
