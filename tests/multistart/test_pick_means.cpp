// Starting means picked for --components: separated maxima, else quantiles.
#include <gtest/gtest.h>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

Histogram bins(std::vector<double> counts, double first_center = 0.5, double dx = 1.0) {
  Histogram h;
  h.x0 = first_center;
  h.dx = dx;
  h.counts = std::move(counts);
  return h;
}

TEST(StartMeans, TwoSeparatedPeaksGiveTheirCentresInAscendingOrder) {
  // The right peak is the higher one: the means still come out ascending.
  const Histogram h = bins({0, 2, 10, 30, 12, 3, 1, 4, 20, 45, 22, 5, 0}, 100.0f, 2.0f);
  EXPECT_EQ(pick_means(h, 2), (std::vector<double>{106.0, 118.0}));
  EXPECT_EQ(pick_means(h, 1), (std::vector<double>{118.0}));
}

TEST(StartMeans, ANoiseBumpOnAShoulderIsNotAComponent) {
  // Smoothed, bin 7 is still a maximum (22 against 20 and 19.5), but the dip
  // to the main peak is shallow: asked for two, the picker falls back to the
  // quantiles 1/4 and 3/4 of the 264 counts.
  const Histogram h = bins({0, 10, 40, 80, 40, 20, 18, 24, 22, 10, 0});
  const std::vector<double> means = pick_means(h, 2);
  ASSERT_EQ(means.size(), 2u);
  EXPECT_NEAR(means[0], 3.0 + 16.0 / 80.0, 1e-12);  // 66 counts: 50 before bin 3
  EXPECT_NEAR(means[1], 6.0 + 8.0 / 18.0, 1e-12);   // 198 counts: 190 before bin 6
}

TEST(StartMeans, MoreComponentsThanPeaksSpreadOverTheQuantiles) {
  const Histogram h = bins({0, 0, 10, 10, 10, 10, 10, 10, 0, 0});
  const std::vector<double> means = pick_means(h, 3);
  ASSERT_EQ(means.size(), 3u);
  EXPECT_NEAR(means[0], 3.0, 1e-12);  // 10 of 60 counts lie below
  EXPECT_NEAR(means[1], 5.0, 1e-12);
  EXPECT_NEAR(means[2], 7.0, 1e-12);
}

}  // namespace
}  // namespace mixfit_cpp
