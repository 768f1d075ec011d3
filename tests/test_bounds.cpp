// Bounds on the parameters of the model path: the parameter table they live
// in, fits that end on a bound, bounds that change nothing, the bounds that
// are refused, and the background's own bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "boundary/fit.hpp"
#include "boundary/report.hpp"
#include "mixfit.h"
#include "model_fit_support.hpp"

namespace mixfit_ex_test {
namespace {

using mixfit_core::Constraints;
using mixfit_core::max_par;
using mixfit_core::Problem;
using mixfit_core::Settings;
using mixfit_core::Start;

constexpr double inf = std::numeric_limits<double>::infinity();

// ---- The table against parameterisations written out by hand ----

struct Record {
  const char *name;
  mixfit_core::Role role;
  int32_t component;
  mixfit_core::Step step;
  bool held;
  int32_t group;
  int32_t coord;  // the coordinate that moves it, -1: none
};

TEST(ParameterTable, RecordsAndMapOfThreeComponentsAndALinearBackground) {
  using mixfit_core::Role;
  using mixfit_core::Step;
  // Sigmas 1 and 3 share one sigma, mean 2 is held, means move in sigmas.
  Constraints c;
  c.sigma_group[0] = c.sigma_group[2] = 4;
  c.held[4] = true;
  c.background = 2;
  c.lower[1] = 0.5;
  c.upper[10] = 3.0;
  const Record expected[] = {
      {"sigma1", Role::sigma, 0, Step::relative, false, 4, 0},
      {"sigma2", Role::sigma, 1, Step::relative, false, 0, 1},
      {"sigma3", Role::sigma, 2, Step::relative, false, 4, 0},
      {"mean1", Role::mean, 0, Step::sigma_units, false, 0, 2},
      {"mean2", Role::mean, 1, Step::sigma_units, true, 0, -1},
      {"mean3", Role::mean, 2, Step::sigma_units, false, 0, 3},
      {"area1", Role::area, 0, Step::relative, false, 0, 4},
      {"area2", Role::area, 1, Step::relative, false, 0, 5},
      {"area3", Role::area, 2, Step::relative, false, 0, 6},
      {"b0", Role::b0, -1, Step::absolute, false, 0, 7},
      {"b1", Role::b1, -1, Step::absolute, false, 0, 8},
  };
  const mixfit_core::ParameterTable t = mixfit_core::make_table(3, true, c);
  ASSERT_EQ(t.npar, 11);
  EXPECT_TRUE(t.bounded);
  const mixfit_core::ParameterMap map = mixfit_core::make_map(t, false);
  EXPECT_EQ(map.nfree, 9);
  for (int32_t f = 0; f < t.npar; ++f) {
    const Record &e = expected[f];
    SCOPED_TRACE(e.name);
    const mixfit_core::Parameter &q = t.par[f];
    EXPECT_STREQ(q.name, e.name);
    EXPECT_EQ(q.role, e.role);
    EXPECT_EQ(q.component, e.component);
    EXPECT_EQ(q.block, e.component < 0 ? mixfit_core::Block::background : mixfit_core::Block::component);
    EXPECT_EQ(q.step, e.step);
    EXPECT_EQ(q.held, e.held);
    EXPECT_EQ(q.group, e.group);
    EXPECT_EQ(q.lower, f == 1 ? 0.5 : -inf);
    EXPECT_EQ(q.upper, f == 10 ? 3.0 : inf);
    EXPECT_EQ(map.coord[f], e.coord);
    EXPECT_EQ(mixfit_core::index_of(e.role, e.component, 3), f);
    EXPECT_EQ(mixfit_core::role_of(f, 3), e.role);
    EXPECT_EQ(mixfit_core::component_of(f, 3), e.component);
  }
  // Under fractions the last free area follows the others.
  const mixfit_core::ParameterMap fractions = mixfit_core::make_map(t, true);
  EXPECT_EQ(fractions.dependent, 8);
  EXPECT_EQ(fractions.coord[8], -1);
  EXPECT_EQ(fractions.coord[9], 6);
  EXPECT_EQ(fractions.nfree, 8);
}

TEST(ParameterTable, TwoDigitComponentsAndNoBounds) {
  const mixfit_core::ParameterTable t = mixfit_core::make_table(10, false, Constraints());
  EXPECT_STREQ(t.par[9].name, "sigma10");
  EXPECT_STREQ(t.par[19].name, "mean10");
  EXPECT_STREQ(t.par[29].name, "area10");
  EXPECT_FALSE(t.bounded);
}

// ---- Fits through the engine's internal API ----

// The settings mixfit_fit gives the precise model of a method and bins.
Settings precise_settings(mixfit_core::Bins bins, const Constraints &c) {
  Settings s;
  s.bins = bins;
  s.sigma_steps = true;
  s.estimates_distance = true;
  s.goal = MIXFIT_DEFAULT_GOAL;
  s.refined_start = true;
  s.constraints = c;
  return s;
}

struct Outcome {
  int32_t status = -1;
  DoubleBlocks blocks;
  mixfit_report report{};
  int32_t at_bound[max_par] = {};
  Problem problem;
};

Outcome fit(const DoubleBlocks &in, mixfit_core::Bins bins, const Constraints &c, Start start = Start::moments) {
  Outcome o;
  o.blocks = in;
  mixfit_core::clear_report(o.report);
  const Settings s = precise_settings(bins, c);
  EXPECT_EQ(mixfit_core::read_problem<double>(o.blocks.ctl.data(), o.blocks.dat.data(), o.problem, s),
            mixfit_core::Invalid::none);
  o.status = mixfit_core::fit_and_report<double>(o.blocks.ctl.data(), o.problem, o.blocks.dat.data(), o.report,
                                                 start, true, o.at_bound);
  return o;
}

// Word f of the parameter vector in dat: a component's, or a background term.
size_t word_index(const DoubleBlocks &b, int32_t f) {
  const int32_t n = b.ctl[MIXFIT_CTL_NCOMP];
  return static_cast<size_t>(f < 3 * n ? MIXFIT_DAT_PAR + f : MIXFIT_DAT_B0 + f - 3 * n);
}
double &word(DoubleBlocks &b, int32_t f) { return b.dat[word_index(b, f)]; }
double word(const Outcome &o, int32_t f) { return o.blocks.dat[word_index(o.blocks, f)]; }

// The standard error the report gives parameter f.
double error_of(const Outcome &o, int32_t f) {
  const int32_t n = o.blocks.ctl[MIXFIT_CTL_NCOMP];
  if (f < n) return o.report.se_sigma[f];
  if (f < 2 * n) return o.report.se_mean[f - n];
  if (f < 3 * n) return o.report.se_area[f - 2 * n];
  return o.report.se_background[f - 3 * n];
}

// The measure of the unbounded problem at the parameters of blocks b, the
// start taken whole and not moved: central differences of it are the
// gradient, computed apart from the engine's own.
double measure_at(const DoubleBlocks &b, mixfit_core::Bins bins, const Constraints &free) {
  DoubleBlocks there = b;
  there.ctl[MIXFIT_CTL_MAXITER] = -1;
  return fit(there, bins, free, Start::given).report.measure;
}

// Two peaks of the shared histogram, fitted by the extended Poisson
// likelihood of integrated bins: areas in counts.
const DoubleBlocks two_peak_blocks = double_blocks(MIXFIT_METHOD_ML_SCALED, {8.0, 22.0}, two_peaks);
constexpr auto integrated = mixfit_core::Bins::integrated;

// A bound set from the free fit: where the free optimum lies beyond it.
struct ActiveCase {
  const char *name;
  int32_t method;
  mixfit_core::Bins bins;
  int32_t f;           // the bounded parameter (two components)
  int32_t side;        // -1: a lower bound above the free optimum; +1: an upper bound below it
  double shift_in_se;  // how far inside the free optimum the bound lies, in its standard errors
  bool one_sigma;      // the two components share one sigma
};

// The parameters a case's bound holds: its own, and a sigma group's.
bool moved_by_bound(const ActiveCase &c, int32_t f) { return f == c.f || (c.one_sigma && f < 2); }

// Parameters that end on a bound: the result lies on it, exactly the
// bound's value, marked on the right side, and the fit stops by converging
// there. Where the words are the measure's own parameters (no fractions),
// the result is the optimum along the other directions: the gradient of the
// measure, by central differences apart from the engine, is about 0 there,
// while along the bounded one it points beyond the bound. The errors are
// those of the fit held on the bound.
TEST(Bounds, AFitWhoseOptimumLiesBeyondABoundEndsOnIt) {
  using mixfit_core::Bins;
  const int32_t poisson = MIXFIT_METHOD_ML_SCALED;
  const ActiveCase cases[] = {
      {"a mean held back by an upper bound", poisson, Bins::integrated, 3, 1, 3.0, false},
      {"a sigma held up by the detector's resolution", poisson, Bins::integrated, 0, -1, 4.0, false},
      {"an area held up by its lower bound", poisson, Bins::integrated, 4, -1, 3.0, false},
      {"one sigma of two components, one of them bounded", poisson, Bins::integrated, 1, -1, 3.0, true},
      {"a fraction's area held up by its lower bound", MIXFIT_METHOD_ML, Bins::centre, 4, -1, 3.0, false},
  };
  for (const ActiveCase &c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleBlocks in = double_blocks(c.method, {8.0, 22.0}, two_peaks);
    Constraints free;
    if (c.one_sigma) free.sigma_group[0] = free.sigma_group[1] = 1;
    const Outcome loose = fit(in, c.bins, free);
    ASSERT_EQ(loose.status, MIXFIT_OK);
    const double bound = word(loose, c.f) - c.side * c.shift_in_se * error_of(loose, c.f);
    Constraints bounded = free;
    (c.side < 0 ? bounded.lower : bounded.upper)[c.f] = bound;
    const Outcome o = fit(in, c.bins, bounded);
    ASSERT_EQ(o.status, MIXFIT_OK);
    EXPECT_EQ(o.report.stop, MIXFIT_STOP_CONVERGED);
    for (int32_t f = 0; f < 6; ++f) {
      EXPECT_EQ(o.at_bound[f], moved_by_bound(c, f) ? c.side : 0) << f;
      if (moved_by_bound(c, f)) {
        EXPECT_EQ(word(o, f), bound) << f;  // exact: the bound as given
      }
    }
    EXPECT_GT(o.report.measure, loose.report.measure);

    // The projected gradient: steps of a thousandth of each error.
    const bool fractions = mixfit_core::rules_of(o.problem.measure).fractions;
    for (int32_t f = 0; f < 6 && !fractions && !c.one_sigma; ++f) {
      const double se = f == c.f ? error_of(loose, f) : error_of(o, f);
      DoubleBlocks up = o.blocks, down = o.blocks;
      word(up, f) += 1e-3 * se;
      word(down, f) -= 1e-3 * se;
      // The measure's change over one standard error of f.
      const double slope = (measure_at(up, c.bins, free) - measure_at(down, c.bins, free)) / 2e-3;
      if (f == c.f) {
        // Downhill beyond the bound: the measure falls outward.
        EXPECT_LT(c.side * slope, -1.0) << f;
      } else {
        EXPECT_LT(std::fabs(slope), 1e-3) << f;
      }
    }

    // The errors: those of the fit held on the bound, whose held
    // parameters have none but, where a returned area is a share of the
    // total count, the Poisson variance of that total. Tolerant: each fit
    // stops within the goal of the optimum, a distance that moves an error
    // by about 1e-5 of itself.
    Constraints held = free;
    DoubleBlocks held_blocks = in;
    for (int32_t f = 0; f < 6; ++f) {
      held.held[f] = moved_by_bound(c, f);
      if (held.held[f]) word(held_blocks, f) = bound;
    }
    const Outcome h = fit(held_blocks, c.bins, held);
    ASSERT_EQ(h.status, MIXFIT_OK);
    const bool tied = mixfit_core::rules_of(o.problem.measure).total_tied;
    for (int32_t f = 0; f < 6; ++f) {
      EXPECT_NEAR(error_of(o, f), error_of(h, f), 1e-4 * error_of(h, f)) << f;
      if (!moved_by_bound(c, f) || tied) continue;
      EXPECT_EQ(error_of(o, f), 0.0) << f;
      for (int32_t l = 0; l < 6; ++l) EXPECT_EQ(o.report.covariance[f * MIXFIT_MAX_MODEL_PAR + l], 0.0) << f << l;
    }
  }
}

// What a bound may say and still change nothing.
struct InactiveCase {
  const char *name;
  int32_t method;
  mixfit_core::Bins bins;
  int32_t background;
  bool area_bounds;  // the measure has areas of a size to bound
};

// Bounds the fit never meets (the areas' at 0 among them) leave every bit
// of the fit as it is without bounds: the parameters, the measure, the
// steps and the errors.
TEST(Bounds, BoundsTheFitNeverMeetsChangeNoBit) {
  using mixfit_core::Bins;
  const InactiveCase cases[] = {
      {"chi-square, centre", MIXFIT_METHOD_CHI2, Bins::centre, 0, true},
      {"least squares, centre", MIXFIT_METHOD_LSQ, Bins::centre, 0, true},
      {"fraction likelihood, centre", MIXFIT_METHOD_ML, Bins::centre, 0, true},
      {"scaled likelihood, centre", MIXFIT_METHOD_ML_SCALED, Bins::centre, 0, false},
      {"multinomial, integrated", MIXFIT_METHOD_ML, Bins::integrated, 0, true},
      {"extended Poisson, integrated", MIXFIT_METHOD_ML_SCALED, Bins::integrated, 0, true},
      {"extended Poisson, linear background", MIXFIT_METHOD_ML_SCALED, Bins::integrated, 2, true},
      {"chi-square, integrated, constant background", MIXFIT_METHOD_CHI2, Bins::integrated, 1, true},
  };
  for (const InactiveCase &c : cases) {
    SCOPED_TRACE(c.name);
    const DoubleBlocks in = double_blocks(c.method, {8.0, 22.0}, two_peaks);
    Constraints none;
    none.background = c.background;
    Constraints wide = none;
    for (int32_t k = 0; k < 2; ++k) {
      wide.lower[k] = 1e-3;
      wide.upper[k] = 1e3;
      wide.lower[2 + k] = -1e3;
      wide.upper[2 + k] = 1e3;
    }
    const Outcome plain = fit(in, c.bins, none);
    // Under fractions the last area follows the others and takes no bound.
    const bool fractions = mixfit_core::rules_of(plain.problem.measure).fractions;
    for (int32_t k = 0; c.area_bounds && k < (fractions ? 1 : 2); ++k) {
      wide.lower[4 + k] = 0.0;
      wide.upper[4 + k] = 1e9;
    }
    for (int32_t t = 0; t < c.background; ++t) {
      wide.lower[6 + t] = -1e6;
      wide.upper[6 + t] = 1e6;
    }
    const Outcome bounded = fit(in, c.bins, wide);
    ASSERT_TRUE(bounded.problem.bounded());
    EXPECT_EQ(mixfit_core::check_bounds(bounded.problem, &in.dat[MIXFIT_DAT_PAR], Start::moments), MIXFIT_OK);
    EXPECT_EQ(bounded.status, plain.status);
    EXPECT_EQ(std::memcmp(bounded.blocks.dat.data(), plain.blocks.dat.data(), plain.blocks.dat.size() * sizeof(double)),
              0);
    EXPECT_EQ(std::memcmp(&bounded.report, &plain.report, sizeof plain.report), 0);
    for (int32_t f = 0; f < bounded.problem.npar(); ++f) EXPECT_EQ(bounded.at_bound[f], 0) << f;
  }
}

// A call check_bounds refuses, and one it lets through.
struct RefusalCase {
  const char *name;
  int32_t method;
  Start start;
  int32_t f;
  double lower, upper;
  bool held;
  int32_t status;
};

TEST(Bounds, WhatCannotBeBoundedIsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two components, means 8 and 22, sigmas 2 and 3, areas 600 and 400.
  const std::vector<double> start = {2.0, 3.0, 8.0, 22.0, 600.0, 400.0};
  const RefusalCase cases[] = {
      {"a NaN lower bound", MIXFIT_METHOD_CHI2, Start::moments, 3, nan, inf, false, MIXFIT_BAD_BOUND},
      {"a NaN upper bound", MIXFIT_METHOD_CHI2, Start::moments, 0, 1.0, nan, false, MIXFIT_BAD_BOUND},
      {"a lower bound equal to the upper", MIXFIT_METHOD_CHI2, Start::moments, 2, 8.0, 8.0, false, MIXFIT_BAD_BOUND},
      {"a lower bound above the upper", MIXFIT_METHOD_CHI2, Start::moments, 2, 9.0, 7.0, false, MIXFIT_BAD_BOUND},
      {"a starting mean below its bound", MIXFIT_METHOD_CHI2, Start::moments, 3, 22.5, inf, false, MIXFIT_BAD_BOUND},
      {"a starting sigma above its bound", MIXFIT_METHOD_CHI2, Start::given, 1, 0.1, 2.5, false, MIXFIT_BAD_BOUND},
      {"a held area outside its bound", MIXFIT_METHOD_CHI2, Start::moments, 4, 700.0, inf, true, MIXFIT_BAD_BOUND},
      {"an area bound on a free common scale", MIXFIT_METHOD_ML_SCALED, Start::given, 4, 0.0, inf, false,
       MIXFIT_BAD_BOUND},
      {"a bound on the dependent fraction", MIXFIT_METHOD_ML, Start::given, 5, 0.0, inf, false, MIXFIT_BAD_BOUND},
      {"a start on its bound", MIXFIT_METHOD_CHI2, Start::moments, 3, 22.0, 30.0, false, MIXFIT_OK},
      {"a sigma the moments start does not read", MIXFIT_METHOD_CHI2, Start::moments, 1, 0.1, 2.5, false, MIXFIT_OK},
      {"a bound on a fraction that has a step", MIXFIT_METHOD_ML, Start::given, 4, 0.0, inf, false, MIXFIT_OK},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    Constraints k;
    k.lower[c.f] = c.lower;
    k.upper[c.f] = c.upper;
    k.held[c.f] = c.held;
    const Problem p = mixfit_core::make_problem(2, 30, c.method, 100, 0.5, 1.0,
                                                precise_settings(mixfit_core::Bins::centre, k));
    EXPECT_EQ(mixfit_core::check_bounds(p, start.data(), c.start), c.status);
  }
}

// The background's own bound: a fit of peaks without a background, given
// one, ends with the background at 0 and stops because it has converged
// there. (Were a background exactly on its bound not taken for on it, no
// iteration would hold it, every Newton step would be cut back, and the fit
// would run to its step limit with status ok.)
TEST(Bounds, AFitOnTheBackgroundsBoundStopsByConverging) {
  for (const int32_t kind : {1, 2}) {
    SCOPED_TRACE(kind);
    Constraints c;
    c.background = kind;
    const Outcome o = fit(two_peak_blocks, integrated, c);
    ASSERT_EQ(o.status, MIXFIT_OK);
    EXPECT_LE(o.blocks.dat[MIXFIT_DAT_B0], 1e-9);
    EXPECT_EQ(o.report.stop, MIXFIT_STOP_CONVERGED);
    EXPECT_LT(o.report.accepted, 100);
  }
}

}  // namespace
}  // namespace mixfit_ex_test
