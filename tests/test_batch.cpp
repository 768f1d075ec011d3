// mixfit_batch: the same results as one mixfit_ex call after another, on
// any number of threads, through the C and the C++ interface. Built into the
// threads test, which CI also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "mixfit.h"
#include "mixfit.hpp"

namespace {

using mixfit_cpp::Blocks;

// Calls of every size and method, some of them invalid, from a fixed seed.
std::vector<Blocks> make_calls(int32_t count) {
  // The standard fixes the output sequence of mt19937, so a given count yields the same calls on
  // each run and a failing index can be reproduced.
  std::mt19937 gen(4242u);
  // A 32-bit draw times 2^-32 lies in [0, 1) and is exact in double.
  const auto unit = [&gen] { return static_cast<double>(gen()) * (1.0 / 4294967296.0); };
  std::vector<Blocks> calls(static_cast<size_t>(count));
  for (Blocks &b : calls) {
    // The bins below are filled with +=, so they must start at zero. Clearing the whole struct
    // also gives unused words a fixed value, which the later byte comparisons of entire Blocks
    // rely on.
    std::memset(&b, 0, sizeof b);
    const int32_t ncomp = 1 + static_cast<int32_t>(gen() % MIXFIT_MAX_COMP);
    // The remainder runs from 0 to MIXFIT_MAX_BINS - 10, so nbins covers 10 to MIXFIT_MAX_BINS
    // inclusive.
    const int32_t nbins = 10 + static_cast<int32_t>(gen() % (MIXFIT_MAX_BINS - 9));
    b.ctl[MIXFIT_CTL_NCOMP] = ncomp;
    b.ctl[MIXFIT_CTL_NBINS] = nbins;
    b.ctl[MIXFIT_CTL_METHOD] = static_cast<int32_t>(gen() % 5);  // 0 is invalid
    b.ctl[MIXFIT_CTL_MAXITER] = 50;
    b.dat[MIXFIT_DAT_X0] = 0.0f;
    b.dat[MIXFIT_DAT_DX] = 1.0f;
    for (int32_t k = 0; k < ncomp; ++k) {
      // Each component sits in the middle of an equal share of the bins: with nbins 40 and ncomp 2
      // the means are 10 and 30.
      const double mean = nbins * (k + 0.5) / ncomp;
      // The starting mean is shifted by up to half a bin either way, so the fit does not begin
      // exactly at the centre the counts are drawn around.
      b.dat[MIXFIT_DAT_PAR + ncomp + k] = static_cast<float>(mean + unit() - 0.5);
      for (int i = 0; i < 400; ++i) {
        // Twelve uniform draws sum to mean 6 and variance 1, so s - 6 is roughly standard normal.
        // The scale is a quarter of the spacing between means: nbins 40 and ncomp 2 give a spread
        // of 5 bins.
        double s = 0.0;
        for (int u = 0; u < 12; ++u) s += unit();
        const double bin = std::floor(mean + (s - 6.0) * nbins / (4.0 * ncomp));
        // Draws outside the histogram are dropped before the index is formed, so a component may
        // hold fewer than 400 counts.
        if (bin >= 0.0 && bin < nbins) b.dat[MIXFIT_DAT_Y + static_cast<int32_t>(bin)] += 1.0f;
      }
    }
  }
  return calls;
}

// Results of one run over a list of calls, matched by index. The fits write into calls in place,
// so it holds the fitted blocks rather than the input.
struct Outcome {
  std::vector<Blocks> calls;
  std::vector<int32_t> status;
  std::vector<mixfit_report> reports;
};

// Reference run. It works on a copy of the input, so the caller can pass the same unfitted blocks
// to another run afterwards.
Outcome one_by_one(const std::vector<Blocks> &input) {
  Outcome o{input, std::vector<int32_t>(input.size()), std::vector<mixfit_report>(input.size())};
  for (size_t i = 0; i < input.size(); ++i) o.status[i] = mixfit_ex(o.calls[i].ctl, o.calls[i].dat, &o.reports[i]);
  return o;
}

Outcome batched(const std::vector<Blocks> &input, int32_t threads) {
  // Status starts at -1 here, so an entry the batch never writes is not mistaken for a zero
  // status.
  Outcome o{input, std::vector<int32_t>(input.size(), -1), std::vector<mixfit_report>(input.size())};
  std::vector<const int32_t *> ctl;
  std::vector<float *> dat;
  // The pointers refer into o.calls, which must not grow or be reassigned until the batch has
  // returned.
  for (Blocks &b : o.calls) {
    ctl.push_back(b.ctl);
    dat.push_back(b.dat);
  }
  const int32_t used = mixfit_batch(static_cast<int32_t>(input.size()), ctl.data(), dat.data(),
                                    o.status.data(), o.reports.data(), threads);
  EXPECT_GE(used, 1);
  // A thread count below 1 must be reported as exactly one thread used.
  EXPECT_LE(used, threads < 1 ? 1 : threads);
  return o;
}

// Compares raw bytes rather than float values: identical NaN results count as equal, while 0.0 and
// -0.0 differ.
void expect_same(const Outcome &a, const Outcome &b) {
  ASSERT_EQ(a.calls.size(), b.calls.size());
  for (size_t i = 0; i < a.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(&a.calls[i], &b.calls[i], sizeof(Blocks)), 0);
    EXPECT_EQ(a.status[i], b.status[i]);
    EXPECT_EQ(std::memcmp(&a.reports[i], &b.reports[i], sizeof(mixfit_report)), 0);
  }
}

TEST(Batch, SameBitsAsOneCallAfterAnotherOnAnyNumberOfThreads) {
  const std::vector<Blocks> input = make_calls(60);
  const Outcome expected = one_by_one(input);
  // Besides ordinary counts, this covers zero, a negative count and far more threads than the 60
  // calls.
  for (int32_t threads : {1, 2, 3, 0, -5, 500}) {
    SCOPED_TRACE(threads);
    expect_same(expected, batched(input, threads));
  }
}

TEST(Batch, StatusAndReportsMayBeLeftOut) {
  std::vector<Blocks> calls = make_calls(8);
  // This must run before the batch, which overwrites calls with its results.
  const Outcome expected = one_by_one(calls);
  std::vector<const int32_t *> ctl;
  std::vector<float *> dat;
  for (Blocks &b : calls) {
    ctl.push_back(b.ctl);
    dat.push_back(b.dat);
  }
  EXPECT_GE(mixfit_batch(8, ctl.data(), dat.data(), nullptr, nullptr, 2), 1);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(std::memcmp(&calls[i], &expected.calls[i], sizeof(Blocks)), 0) << i;
  }
}

TEST(Batch, RefusedArgumentsWriteNothing) {
  std::vector<Blocks> calls = make_calls(2);
  const std::vector<Blocks> before = calls;
  const int32_t *ctl[2] = {calls[0].ctl, calls[1].ctl};
  float *dat[2] = {calls[0].dat, calls[1].dat};
  // The value -7 marks untouched entries, so a write by a refused batch shows up below.
  int32_t status[2] = {-7, -7};
  EXPECT_EQ(mixfit_batch(0, ctl, dat, status, nullptr, 2), 0);
  EXPECT_EQ(mixfit_batch(-1, ctl, dat, status, nullptr, 2), 0);
  EXPECT_EQ(mixfit_batch(2, nullptr, dat, status, nullptr, 2), 0);
  EXPECT_EQ(mixfit_batch(2, ctl, nullptr, status, nullptr, 2), 0);
  EXPECT_EQ(status[0], -7);
  EXPECT_EQ(status[1], -7);
  EXPECT_EQ(std::memcmp(calls.data(), before.data(), 2 * sizeof(Blocks)), 0);
}

TEST(Batch, NullBlocksOfOneCallAreThatCallsStatus) {
  std::vector<Blocks> calls = make_calls(2);
  const int32_t *ctl[2] = {calls[0].ctl, nullptr};
  float *dat[2] = {calls[0].dat, calls[1].dat};
  int32_t status[2] = {-7, -7};
  // One null control block must not stop its neighbour: the first call still has to receive a
  // status, whichever one it is.
  mixfit_batch(2, ctl, dat, status, nullptr, 2);
  EXPECT_NE(status[0], -7);
  EXPECT_EQ(status[1], MIXFIT_BAD_POINTER);
}

TEST(Batch, CppFormMatchesTheCFunction) {
  const std::vector<Blocks> input = make_calls(20);
  const Outcome expected = one_by_one(input);
  std::vector<Blocks> calls = input;
  // Passed in empty, so the size check below shows that fit_batch sizes it to the number of calls.
  std::vector<mixfit_report> reports;
  const std::vector<mixfit_cpp::Status> status = mixfit_cpp::fit_batch(calls, 2, &reports);
  ASSERT_EQ(status.size(), input.size());
  ASSERT_EQ(reports.size(), input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<int32_t>(status[i]), expected.status[i]);
    EXPECT_EQ(std::memcmp(&calls[i], &expected.calls[i], sizeof(Blocks)), 0);
    EXPECT_EQ(std::memcmp(&reports[i], &expected.reports[i], sizeof(mixfit_report)), 0);
  }
}

// The double blocks of the same calls, for mixfit_fit_batch.
struct DoubleCall {
  int32_t ctl[MIXFIT_CTL_WORDS];
  double dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS];
};

std::vector<DoubleCall> widened(const std::vector<Blocks> &calls) {
  std::vector<DoubleCall> out(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    std::memcpy(out[i].ctl, calls[i].ctl, sizeof out[i].ctl);
    // Widening float to double is exact, so both forms hold the same input values.
    for (size_t w = 0; w < std::size(out[i].dat); ++w) out[i].dat[w] = calls[i].dat[w];
  }
  return out;
}

// mixfit_fit_batch under one model (here the precise rules with a
// background, some calls refused by it): the bits of one mixfit_fit after
// another, on any number of threads; nothing at all for a refused batch.
TEST(FitBatch, SameBitsAsOneMixfitFitAfterAnother) {
  mixfit_model m;
  // Initialise first, then override: the fields not set below keep the library defaults.
  mixfit_model_init(&m);
  m.precision = MIXFIT_DOUBLE;
  m.bins = MIXFIT_BINS_INTEGRATED;
  m.mean_steps = MIXFIT_STEPS_SIGMA;
  m.background = MIXFIT_BACKGROUND_CONSTANT;
  const std::vector<DoubleCall> input = widened(make_calls(40));
  std::vector<DoubleCall> expected = input;
  std::vector<int32_t> expected_status(input.size());
  std::vector<mixfit_report> expected_reports(input.size());
  for (size_t i = 0; i < input.size(); ++i)
    expected_status[i] = mixfit_fit(expected[i].ctl, expected[i].dat, &m, &expected_reports[i]);
  for (int32_t threads : {1, 3, 500}) {
    SCOPED_TRACE(threads);
    // Each thread count needs fresh input, because the previous round left fitted values in its
    // blocks.
    std::vector<DoubleCall> calls = input;
    std::vector<const int32_t *> ctl;
    std::vector<double *> dat;
    for (DoubleCall &c : calls) {
      ctl.push_back(c.ctl);
      dat.push_back(c.dat);
    }
    std::vector<int32_t> status(input.size(), -1);
    std::vector<mixfit_report> reports(input.size());
    // The refused batch goes first, while status still holds -1; after the real batch an unwanted
    // write could go unnoticed.
    EXPECT_EQ(mixfit_fit_batch(0, ctl.data(), dat.data(), &m, status.data(), reports.data(), threads), 0);
    EXPECT_EQ(status[0], -1);
    EXPECT_GE(mixfit_fit_batch(static_cast<int32_t>(calls.size()), ctl.data(), dat.data(), &m, status.data(),
                               reports.data(), threads),
              1);
    for (size_t i = 0; i < input.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(status[i], expected_status[i]);
      EXPECT_EQ(std::memcmp(&calls[i], &expected[i], sizeof(DoubleCall)), 0);
      EXPECT_EQ(std::memcmp(&reports[i], &expected_reports[i], sizeof(mixfit_report)), 0);
    }
  }
}

}  // namespace
