// mixfit_fit_histogram and mixfit_workspace_size: every refusal with nothing
// written, the fit against mixfit_fit's on the same problem bit for bit, and
// the workspace: the caller's at any alignment, too small, allocated by the
// call, and never anything more.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "mixfit.h"
#include "windows/histogram_call.hpp"
#include "windows/model_case_maker.hpp"

#include "allocation_counter.hpp"

namespace {

using mixfit_histogram_calls::first_difference;
using mixfit_histogram_calls::histogram_call;
using mixfit_histogram_calls::HistogramCall;
using mixfit_histogram_calls::HistogramResult;
using mixfit_histogram_calls::run_histogram_call;
using mixfit_model_cases::Case;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double covariance_marker = -3.0;
constexpr unsigned char report_marker = 0xA5;

mixfit_model precise(int32_t bins, int32_t background = MIXFIT_BACKGROUND_NONE) {
  mixfit_model m = mixfit_model_cases::precise_model();
  m.bins = bins;
  m.background = background;
  return m;
}

// A mixfit_fit call of two components on 40 bins from the edge 0 (centre
// 0.5) in steps of 1, every start word near the mixture.
Case two_peak_case(const mixfit_model &m, int32_t method, uint32_t seed = 7u) {
  std::mt19937 gen(seed);
  Case c = mixfit_model_cases::make_case("two peaks", mixfit_model_cases::spread(2, 40, 0.0, 1.0), 40, method, 200, 0.5,
                                         1.0, m, gen, true);
  if (m.background != MIXFIT_BACKGROUND_NONE) mixfit_model_cases::add_background(c, m.background, 6.0, 0.1);
  return c;
}

// mixfit_fit on the case, and the histogram call of the same problem.
struct Pair {
  int32_t status;
  std::vector<double> dat;
  mixfit_report report;
  HistogramCall call;
  HistogramResult result;
};

Pair fit_both(const Case &c) {
  Pair p{};
  p.dat.assign(std::begin(c.in), std::end(c.in));
  std::memset(&p.report, report_marker, sizeof p.report);
  p.call = histogram_call(c.ctl, c.in, c.model);
  EXPECT_TRUE(p.call.exact);
  p.status = mixfit_fit(c.ctl, p.dat.data(), &c.model, &p.report);
  p.result = run_histogram_call(p.call, mixfit_fit_histogram);
  return p;
}

// A call as a test makes it: every argument a field to spoil.
struct Call {
  HistogramCall c;
  std::vector<double> variances;
  int32_t npar = 0;
  bool pass_histogram = true, pass_table = true, pass_model = true, pass_report = true;
  std::vector<unsigned char> workspace;  // empty: NULL
  size_t workspace_offset = 0;           // where in it the memory passed starts
  size_t workspace_size = 0;
  std::vector<double> covariance;
  bool pass_covariance = true;
  int32_t report_size = static_cast<int32_t>(sizeof(mixfit_histogram_report));
  mixfit_histogram_report report{};

  explicit Call(const Case &from) : c(histogram_call(from.ctl, from.in, from.model)) {
    npar = static_cast<int32_t>(c.table.size());
    covariance.assign(c.table.size() * c.table.size(), covariance_marker);
  }

  int32_t run() {
    std::memset(&report, report_marker, sizeof report);
    report.size = report_size;
    report.covariance = pass_covariance ? covariance.data() : nullptr;
    c.histogram.counts = c.counts.data();
    if (!variances.empty()) c.histogram.variances = variances.data();
    return mixfit_fit_histogram(pass_histogram ? &c.histogram : nullptr, c.ncomp, c.method, c.maxiter,
                                pass_model ? &c.model : nullptr, pass_table ? c.table.data() : nullptr, npar,
                                pass_report ? &report : nullptr,
                                workspace.empty() ? nullptr : workspace.data() + workspace_offset, workspace_size);
  }
};

// The table and covariance as the call left them: untouched.
void expect_nothing_written(const Call &call, const std::vector<mixfit_parameter> &table) {
  EXPECT_EQ(std::memcmp(call.c.table.data(), table.data(), table.size() * sizeof table[0]), 0);
  for (double v : call.covariance) EXPECT_EQ(v, covariance_marker);
}

// Every field of a report at its sentinel, its size and covariance as the
// caller set them.
void expect_sentinels(const mixfit_histogram_report &r, const double *covariance) {
  EXPECT_EQ(r.covariance, covariance);
  for (int32_t v : {r.method, r.stop, r.accepted, r.tries, r.nfree, r.dof}) EXPECT_EQ(v, -1);
  for (double v : {r.start_measure, r.measure, r.lambda, r.edm, r.chi2, r.loglik}) EXPECT_TRUE(std::isnan(v));
}

struct Refusal {
  const char *name;
  void (*spoil)(Call &);
  int32_t status;
  bool sentinels;  // the report holds its sentinels; otherwise it is not written at all
};

const Refusal refusals[] = {
    {"histogram NULL", [](Call &c) { c.pass_histogram = false; }, MIXFIT_BAD_POINTER, false},
    {"table NULL", [](Call &c) { c.pass_table = false; }, MIXFIT_BAD_POINTER, false},
    {"histogram size one less", [](Call &c) { c.c.histogram.size -= 1; }, MIXFIT_BAD_SIZE, false},
    {"report size one more", [](Call &c) { c.report_size += 1; }, MIXFIT_BAD_SIZE, false},
    {"counts NULL", [](Call &c) { c.c.counts.clear(); c.c.counts.shrink_to_fit(); }, MIXFIT_BAD_POINTER, true},
    {"model size 4", [](Call &c) { c.c.model.size = 4; }, MIXFIT_BAD_MODEL_SIZE, true},
    {"bins 7", [](Call &c) { c.c.model.bins = 7; }, MIXFIT_BAD_MODEL_CODE, true},
    {"precision 2, though the fit is in double whatever it says", [](Call &c) { c.c.model.precision = 2; },
     MIXFIT_BAD_MODEL_CODE, true},
    {"outside with centre bins", [](Call &c) { c.c.model.bins = MIXFIT_BINS_CENTRE; c.c.histogram.outside = 1; },
     MIXFIT_BAD_MODEL_CODE, true},
    {"underflow negative", [](Call &c) { c.c.histogram.outside = 1; c.c.histogram.underflow = -1.0; },
     MIXFIT_BAD_MODEL_CODE, true},
    {"tolerance NaN", [](Call &c) { c.c.model.tolerance = nan; }, MIXFIT_BAD_TOLERANCE, true},
    {"ncomp 0", [](Call &c) { c.c.ncomp = 0; }, MIXFIT_BAD_NCOMP, true},
    {"ncomp beyond the engine", [](Call &c) { c.c.ncomp = MIXFIT_MAX_COMP + 1; }, MIXFIT_BAD_NCOMP, true},
    {"nbins 0", [](Call &c) { c.c.histogram.nbins = 0; }, MIXFIT_BAD_NBINS, true},
    {"nbins beyond the engine", [](Call &c) { c.c.histogram.nbins = MIXFIT_HISTOGRAM_MAX_BINS + 1; }, MIXFIT_BAD_NBINS, true},
    {"method 5", [](Call &c) { c.c.method = 5; }, MIXFIT_BAD_METHOD, true},
    {"x0 NaN", [](Call &c) { c.c.histogram.x0 = nan; }, MIXFIT_BAD_X0, true},
    {"first centre beyond the largest double", [](Call &c) { c.c.histogram.x0 = 1.7e308; c.c.histogram.dx = 1e308; },
     MIXFIT_BAD_X0, true},
    {"dx 0", [](Call &c) { c.c.histogram.dx = 0.0; }, MIXFIT_BAD_DX, true},
    {"dx infinite", [](Call &c) { c.c.histogram.dx = inf; }, MIXFIT_BAD_DX, true},
    {"npar one less", [](Call &c) { c.npar -= 1; }, MIXFIT_BAD_TABLE, true},
    {"npar without the background's terms", [](Call &c) { c.c.model.background = MIXFIT_BACKGROUND_LINEAR; },
     MIXFIT_BAD_TABLE, true},
    {"a count negative", [](Call &c) { c.c.counts[3] = -1.0; }, MIXFIT_BAD_COUNTS, true},
    {"a count NaN", [](Call &c) { c.c.counts[3] = nan; }, MIXFIT_BAD_COUNTS, true},
    {"a variance negative", [](Call &c) { c.variances.assign(c.c.counts.begin(), c.c.counts.end()); c.variances[5] = -1; },
     MIXFIT_BAD_VARIANCES, true},
    {"a variance NaN", [](Call &c) { c.variances.assign(c.c.counts.begin(), c.c.counts.end()); c.variances[5] = nan; },
     MIXFIT_BAD_VARIANCES, true},
    {"a count with a zero variance",
     [](Call &c) { c.variances.assign(c.c.counts.size(), 1.0); c.c.counts[9] = 2.0; c.variances[9] = 0.0; },
     MIXFIT_BAD_VARIANCES, true},
    {"variances under the centre bins' scaled likelihood, which has no weighted form",
     [](Call &c) {
       c.variances.assign(c.c.counts.begin(), c.c.counts.end());
       c.c.model.bins = MIXFIT_BINS_CENTRE;
       c.c.method = MIXFIT_METHOD_ML_SCALED;
     },
     MIXFIT_BAD_VARIANCES, true},
    {"a lower bound NaN", [](Call &c) { c.c.table[1].lower = nan; }, MIXFIT_BAD_BOUND, true},
    {"bounds crossed", [](Call &c) { c.c.table[4].lower = 10.0; c.c.table[4].upper = 5.0; }, MIXFIT_BAD_BOUND, true},
    {"a mean starting below its bound", [](Call &c) { c.c.table[2].lower = c.c.table[2].value + 1.0; },
     MIXFIT_BAD_BOUND, true},
    {"an area bound on the free scale of the centre bins' scaled likelihood",
     [](Call &c) {
       c.c.model.bins = MIXFIT_BINS_CENTRE;
       c.c.method = MIXFIT_METHOD_ML_SCALED;
       c.c.table[2 * c.c.ncomp].lower = 1.0;
     },
     MIXFIT_BAD_BOUND, true},
    {"a held sigma at 0", [](Call &c) { c.c.table[0].held = 1; c.c.table[0].value = 0.0; }, MIXFIT_BAD_FIXED, true},
    {"a held area NaN", [](Call &c) { c.c.table[5].held = 1; c.c.table[5].value = nan; }, MIXFIT_BAD_FIXED, true},
    {"a group half held", [](Call &c) { c.c.table[0].group = c.c.table[1].group = 1; c.c.table[0].held = 1; },
     MIXFIT_BAD_GROUP, true},
    {"group 11", [](Call &c) { c.c.table[1].group = 11; }, MIXFIT_BAD_GROUP, true},
    {"everything held", [](Call &c) { for (auto &t : c.c.table) t.held = 1; }, MIXFIT_NOTHING_FREE, true},
    {"workspace one byte short",
     [](Call &c) {
       c.workspace_size = mixfit_workspace_size(c.c.histogram.nbins, c.c.ncomp, &c.c.model) - 1;
       c.workspace.assign(c.workspace_size, 0);
     },
     MIXFIT_SMALL_WORKSPACE, true},
    {"no memory for a workspace", [](Call &) { refusing = true; }, MIXFIT_NO_MEMORY, true},
};

TEST(FitHistogramRefusals, EachIsReturnedWithNothingWritten) {
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    Call call(two_peak_case(precise(MIXFIT_BINS_INTEGRATED), MIXFIT_METHOD_ML_SCALED));
    r.spoil(call);
    const std::vector<mixfit_parameter> before = call.c.table;
    const int32_t status = call.run();
    refusing = false;
    EXPECT_EQ(status, r.status) << mixfit_status_text(status);
    expect_nothing_written(call, before);
    if (r.sentinels) {
      expect_sentinels(call.report, call.covariance.data());
    } else {
      EXPECT_EQ(call.report.method, static_cast<int32_t>(0xA5A5A5A5u));
    }
  }
}

// A background whose start leaves the model at or below 0 in a bin with
// counts is refused once the start is formed: after the workspace is
// written, before the table is.
TEST(FitHistogramRefusals, ABackgroundStartBelowTheCountsWritesNothing) {
  mixfit_model m = precise(MIXFIT_BINS_INTEGRATED, MIXFIT_BACKGROUND_CONSTANT);
  m.whole_start = MIXFIT_START_WHOLE;
  Call call(two_peak_case(m, MIXFIT_METHOD_CHI2));
  call.c.table.back().value = -1e6;
  const std::vector<mixfit_parameter> before = call.c.table;
  EXPECT_EQ(call.run(), MIXFIT_BAD_BACKGROUND);
  expect_nothing_written(call, before);
  expect_sentinels(call.report, call.covariance.data());
}

struct Agreement {
  const char *name;
  int32_t bins;
  int32_t method;
  int32_t background;
  int32_t start;
  int32_t held;   // a parameter held, or -1
  bool grouped;   // the two sigmas one
};

// The two-peak histogram under each measure and bin rule, with a
// background, a held parameter and a shared sigma: the entry gives every bit
// mixfit_fit gives on the model path.
TEST(FitHistogramAgreement, TwoPeaksGiveMixfitFitsBits) {
  const Agreement cases[] = {
      {"chi-square, centre bins", MIXFIT_BINS_CENTRE, 1, 0, MIXFIT_START_MEANS, -1, false},
      {"least squares, centre bins", MIXFIT_BINS_CENTRE, 2, 0, MIXFIT_START_MEANS, -1, false},
      {"fraction likelihood", MIXFIT_BINS_CENTRE, 3, 0, MIXFIT_START_MEANS, -1, false},
      {"scaled likelihood", MIXFIT_BINS_CENTRE, 4, 0, MIXFIT_START_WHOLE, -1, false},
      {"chi-square, integrated", MIXFIT_BINS_INTEGRATED, 1, 0, MIXFIT_START_WHOLE, -1, false},
      {"multinomial", MIXFIT_BINS_INTEGRATED, 3, 0, MIXFIT_START_MEANS, -1, false},
      {"extended Poisson", MIXFIT_BINS_INTEGRATED, 4, 0, MIXFIT_START_COMPONENTS, -1, false},
      {"a held area under fractions", MIXFIT_BINS_INTEGRATED, 3, 0, MIXFIT_START_MEANS, 5, false},
      {"a held mean", MIXFIT_BINS_CENTRE, 2, 0, MIXFIT_START_MEANS, 3, false},
      {"one sigma", MIXFIT_BINS_INTEGRATED, 4, 0, MIXFIT_START_WHOLE, -1, true},
      {"a linear background", MIXFIT_BINS_INTEGRATED, 4, MIXFIT_BACKGROUND_LINEAR, MIXFIT_START_MEANS, -1, false},
      {"a held b1", MIXFIT_BINS_CENTRE, 1, MIXFIT_BACKGROUND_LINEAR, MIXFIT_START_WHOLE, 7, false},
  };
  for (const Agreement &a : cases) {
    SCOPED_TRACE(a.name);
    mixfit_model m = precise(a.bins);
    m.whole_start = a.start;
    m.background = a.background;
    if (a.held >= 6) m.fixed_background[a.held - 6] = 1;
    if (a.held >= 0 && a.held < 6) m.fixed[a.held] = 1;
    if (a.grouped) m.sigma_group[0] = m.sigma_group[1] = 2;
    const Pair p = fit_both(two_peak_case(m, a.method));
    EXPECT_EQ(p.status, MIXFIT_OK) << mixfit_status_text(p.status);
    EXPECT_EQ(first_difference(p.status, p.dat.data(), p.report, p.result), "");
  }
}

// Random mixtures up to 100 bins and 10 components under random rules (the
// generator of the Windows hosts' cases), their axis made of small dyadic
// numbers so that the lower edge and the centre convert exactly: the entry
// agrees with mixfit_fit on the model path in every word, refusals by
// their status.
TEST(FitHistogramAgreement, RandomCallsGiveMixfitFitsBits) {
  std::mt19937 gen(20270103u);
  int32_t fitted = 0;
  for (int32_t i = 0; i < 400; ++i) {
    Case c = mixfit_model_cases::random_case(gen, i);
    c.model.precision = MIXFIT_DOUBLE;
    if (c.model.bins == MIXFIT_BINS_INTEGRATED && i % 5 == 0) {
      c.model.outside = 1;
      c.model.underflow = 3.0 * (i % 7);
      c.model.overflow = 2.0 * (i % 3);
    }
    const double dx = std::exp2(std::round(std::log2(c.in[MIXFIT_DAT_DX])));
    c.in[MIXFIT_DAT_DX] = dx;
    c.in[MIXFIT_DAT_X0] = std::round(c.in[MIXFIT_DAT_X0] / dx) * dx;
    SCOPED_TRACE(c.name);
    const Pair p = fit_both(c);
    EXPECT_EQ(first_difference(p.status, p.dat.data(), p.report, p.result), "");
    if (p.status == MIXFIT_OK || p.status == MIXFIT_NO_ERRORS) ++fitted;
  }
  EXPECT_GT(fitted, 250);  // the comparison is mostly of fits, not of refusals
}

// The results of one call, every byte the caller can see.
struct Seen {
  int32_t status;
  std::vector<mixfit_parameter> table;
  std::vector<double> covariance;
  mixfit_histogram_report report;
};

Seen run_seen(Call call) {
  Seen s{call.run(), call.c.table, call.covariance, call.report};
  s.report.covariance = nullptr;
  return s;
}

void expect_same(const Seen &a, const Seen &b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(std::memcmp(a.table.data(), b.table.data(), a.table.size() * sizeof a.table[0]), 0);
  EXPECT_EQ(std::memcmp(a.covariance.data(), b.covariance.data(), a.covariance.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&a.report, &b.report, sizeof a.report), 0);
}

// A NULL model is mixfit_model_init's in double: the classic rules' model
// but for the precision, which the entry never reads as single.
TEST(FitHistogramAgreement, ANullModelIsTheDefaultsInDouble) {
  mixfit_model defaults;
  mixfit_model_init(&defaults);
  defaults.precision = MIXFIT_DOUBLE;
  const Call given(two_peak_case(defaults, MIXFIT_METHOD_CHI2));
  Call without = given;
  without.pass_model = false;
  const Seen a = run_seen(given);
  EXPECT_EQ(a.status, MIXFIT_OK);
  expect_same(run_seen(without), a);
  Call single = given;
  single.c.model.precision = MIXFIT_FLOAT;
  expect_same(run_seen(single), a);
}

// The caller's workspace at any alignment, filled with NaN bytes before the
// call, gives the bits of the one the call allocates: a fit reads nothing
// of its workspace it has not written.
TEST(FitHistogramWorkspace, TheCallersAtAnyAlignmentGivesTheAllocatedOnesBits) {
  const Call base(two_peak_case(precise(MIXFIT_BINS_INTEGRATED, MIXFIT_BACKGROUND_CONSTANT), 4));
  const Seen allocated = run_seen(base);
  ASSERT_EQ(allocated.status, MIXFIT_OK);
  const size_t bytes = mixfit_workspace_size(base.c.histogram.nbins, base.c.ncomp, &base.c.model);
  ASSERT_GT(bytes, 0u);
  for (const size_t offset : {0u, 1u, 3u, 7u, 12u}) {
    SCOPED_TRACE(offset);
    Call call = base;
    call.workspace.assign(bytes + offset, 0xFF);
    call.workspace_offset = offset;
    call.workspace_size = bytes;
    expect_same(run_seen(call), allocated);
  }
}

// The call allocates its workspace once when given none, and nothing when
// given one.
TEST(FitHistogramWorkspace, AllocatesOnlyWithoutOne) {
  Call call(two_peak_case(precise(MIXFIT_BINS_CENTRE), 2));
  allocations = 0;
  counting = true;
  const int32_t without = call.run();
  counting = false;
  EXPECT_EQ(without, MIXFIT_OK);
  EXPECT_EQ(allocations, 1);

  Call given(two_peak_case(precise(MIXFIT_BINS_CENTRE), 2));
  given.workspace_size = mixfit_workspace_size(given.c.histogram.nbins, given.c.ncomp, &given.c.model);
  given.workspace.assign(given.workspace_size, 0);
  allocations = 0;
  counting = true;
  const int32_t with = given.run();
  counting = false;
  EXPECT_EQ(with, MIXFIT_OK);
  EXPECT_EQ(allocations, 0);
}

TEST(FitHistogramWorkspace, SizeIsZeroOutsideTheCapacitiesOrForARefusedModel) {
  mixfit_model bad;
  mixfit_model_init(&bad);
  bad.bins = 9;
  const size_t smallest = mixfit_workspace_size(1, 1, nullptr);
  EXPECT_GT(smallest, 0u);
  // A workspace is sized for its problem: more bins or components need more.
  EXPECT_GT(mixfit_workspace_size(MIXFIT_MAX_BINS, 1, nullptr), smallest);
  EXPECT_GT(mixfit_workspace_size(1, MIXFIT_MAX_COMP, nullptr), smallest);
  EXPECT_GT(mixfit_workspace_size(MIXFIT_HISTOGRAM_MAX_BINS, 2, nullptr), 0u);
  EXPECT_EQ(mixfit_workspace_size(0, 2, nullptr), 0u);
  EXPECT_EQ(mixfit_workspace_size(MIXFIT_HISTOGRAM_MAX_BINS + 1, 2, nullptr), 0u);
  EXPECT_EQ(mixfit_workspace_size(30, 0, nullptr), 0u);
  EXPECT_EQ(mixfit_workspace_size(30, MIXFIT_MAX_COMP + 1, nullptr), 0u);
  EXPECT_EQ(mixfit_workspace_size(30, 2, &bad), 0u);
}

// Without a covariance the table is the same; with one it is symmetric, its
// diagonal the squared errors, and a held parameter's row and column 0.
TEST(FitHistogramReport, CovarianceIsTheCallersChoice) {
  mixfit_model m = precise(MIXFIT_BINS_INTEGRATED);
  m.fixed[2] = 1;  // mean 0 held
  const Call with(two_peak_case(m, 4));
  Call without = with;
  without.pass_covariance = false;
  const Seen given = run_seen(with);
  const Seen none = run_seen(without);
  ASSERT_EQ(given.status, MIXFIT_OK);
  EXPECT_EQ(none.status, MIXFIT_OK);
  EXPECT_EQ(std::memcmp(given.table.data(), none.table.data(), given.table.size() * sizeof given.table[0]), 0);
  for (double v : none.covariance) EXPECT_EQ(v, covariance_marker);
  const int32_t npar = with.npar;
  for (int32_t i = 0; i < npar; ++i) {
    const double error = given.table[i].error;
    // The errors come from the same covariance by a square root, and the
    // two halves of the covariance by sums in different orders: tolerant
    // to their rounding.
    EXPECT_NEAR(given.covariance[i * npar + i], error * error, 1e-12 * error * error) << i;
    for (int32_t l = 0; l < npar; ++l) {
      const double c = given.covariance[i * npar + l];
      EXPECT_NEAR(c, given.covariance[l * npar + i], 1e-12 * std::fabs(c));
      if (i == 2 || l == 2) {
        EXPECT_EQ(given.covariance[i * npar + l], 0.0);
      }
    }
  }
  EXPECT_EQ(given.table[2].error, 0.0);
}

}  // namespace
