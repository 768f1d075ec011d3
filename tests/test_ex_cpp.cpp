// The C++ interface: the same fit as mixfit_ex, and bad input told by the
// status, without exceptions.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mixfit.hpp"
#include "test_ex_support.hpp"

namespace mixfit_ex_test {
namespace {

// Thirty whole-number counts with maxima in bins 9 and 10 (116) and bins 19 and 20 (39). With the
// first bin at 0.5 and a width of 1.0, the peaks lie near 10 and 20, so the starting means 8 and
// 22 used below are each about 2 off and the fits have real work to do.
const std::vector<double> two_peaks = {0,  0,  0,  1,  3,  10, 26, 55, 90, 116, 116, 91, 57, 30, 17,
                                      16, 21, 28, 35, 39, 39, 35, 28, 20, 13, 7,  4,  2,  1,  0};

// Runs each method through both interfaces on equal input and compares the results bit for bit, so
// even a rounding difference between the two paths fails.
TEST(CppInterface, FitsLikeMixfitEx) {
  const mixfit_cpp::Method methods[] = {mixfit_cpp::Method::chi_square, mixfit_cpp::Method::least_squares,
                                        mixfit_cpp::Method::fraction_likelihood,
                                        mixfit_cpp::Method::scaled_likelihood};
  const mixfit_cpp::Histogram h{0.5f, 1.0f, two_peaks};
  for (mixfit_cpp::Method method : methods) {
    // The enumerator's number is passed on as the method code of the C call, so the enumerators
    // must keep the values of the C interface.
    const int32_t code = static_cast<int32_t>(method);
    SCOPED_TRACE(code);
    const mixfit_cpp::Result result = mixfit_cpp::fit(h, {8.0f, 22.0f}, {method, 50});

    // The counts narrow to float without loss, being small whole numbers. The 50 must match the
    // one in the options above, or the two fits could stop at different points.
    Blocks b = make_blocks(2, 30, code, 50, 0.5f, 1.0f, {8.0f, 22.0f}, std::vector<float>(two_peaks.begin(), two_peaks.end()));
    mixfit_report r;
    const int32_t status = mixfit_ex(b.ctl.data(), b.dat.data(), &r);
    EXPECT_EQ(static_cast<int32_t>(result.status), status);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.report.method, code);
    EXPECT_EQ(result.report.accepted, r.accepted);
    // An assertion rather than an expectation, because the loop below indexes both components.
    ASSERT_EQ(result.components.size(), 2u);
    for (int32_t k = 0; k < 2; ++k) {
      const mixfit_cpp::Component &c = result.components[k];
      // The classic rules' float results, widened.
      EXPECT_EQ(bits(c.sigma), bits(static_cast<double>(b.dat[MIXFIT_DAT_PAR + k])));
      // Parameters are stored by kind, not by component: with two components the sigmas take
      // offsets 0 and 1, the means 2 and 3, the areas 4 and 5.
      EXPECT_EQ(bits(c.mean), bits(static_cast<double>(b.dat[MIXFIT_DAT_PAR + 2 + k])));
      EXPECT_EQ(bits(c.area), bits(static_cast<double>(b.dat[MIXFIT_DAT_PAR + 4 + k])));
      EXPECT_EQ(bits(c.sigma_error), bits(r.se_sigma[k]));
      EXPECT_EQ(bits(c.mean_error), bits(r.se_mean[k]));
      EXPECT_EQ(bits(c.area_error), bits(r.se_area[k]));
    }
  }
}

// A Model's options reach mixfit_fit as its fields: the precise model's
// result is mixfit_fit's on the same blocks, whole start and all.
TEST(CppInterface, ModelsFitThroughMixfitFit) {
  const mixfit_cpp::Histogram h{0.5, 1.0, two_peaks};
  mixfit_cpp::Model model = mixfit_cpp::Model::precise();
  model.tolerance = 1e-9;
  const mixfit_cpp::Result plain = mixfit_cpp::fit(h, {8.0, 22.0}, {mixfit_cpp::Method::scaled_likelihood, 50}, model);
  // This fit starts from every value of the first one, not from means alone. Its empty options
  // stand for the scaled likelihood and 100 tries, which the hand-made control block below spells
  // out.
  const mixfit_cpp::Result whole = mixfit_cpp::fit_from(h, plain.components, {}, model);
  for (const bool from : {false, true}) {
    SCOPED_TRACE(from ? "fit_from" : "fit");
    mixfit_model m;
    // The struct is a plain local with no values of its own, so it is initialised first and the
    // fields that differ are set afterwards.
    mixfit_model_init(&m);
    m.precision = MIXFIT_DOUBLE;
    m.bins = MIXFIT_BINS_INTEGRATED;
    m.mean_steps = MIXFIT_STEPS_SIGMA;
    m.tolerance = 1e-9;
    m.whole_start = from ? 1 : 0;
    int32_t ctl[MIXFIT_CTL_WORDS] = {2, 30, MIXFIT_METHOD_ML_SCALED, from ? 100 : 50};
    // The blocks are built anew in each pass, since the fit writes its results into them. The
    // zeros matter for the plain start, where only the means are filled in and the sigmas and
    // areas stay 0.
    std::vector<double> dat(MIXFIT_DAT_Y + 30, 0.0);
    dat[MIXFIT_DAT_X0] = 0.5;
    dat[MIXFIT_DAT_DX] = 1.0;
    // Reorders the values from component by component to the block's order: both sigmas, both
    // means, both areas.
    const double start[] = {plain.components[0].sigma, plain.components[1].sigma, plain.components[0].mean,
                            plain.components[1].mean,  plain.components[0].area,  plain.components[1].area};
    if (from) {
      std::copy(std::begin(start), std::end(start), dat.begin() + MIXFIT_DAT_PAR);
    } else {
      dat[MIXFIT_DAT_PAR + 2] = 8.0;
      dat[MIXFIT_DAT_PAR + 3] = 22.0;
    }
    std::copy(two_peaks.begin(), two_peaks.end(), dat.begin() + MIXFIT_DAT_Y);
    mixfit_report r;
    const int32_t status = mixfit_fit(ctl, dat.data(), &m, &r);
    const mixfit_cpp::Result &result = from ? whole : plain;
    EXPECT_EQ(static_cast<int32_t>(result.status), status);
    // Equal stop reasons and an equal measure show that the two fits ended alike, not merely at
    // similar parameters.
    EXPECT_EQ(result.report.stop, r.stop);
    EXPECT_EQ(bits(result.report.measure), bits(r.measure));
    for (int32_t k = 0; k < 2; ++k) {
      EXPECT_EQ(bits(result.components[k].sigma), bits(dat[MIXFIT_DAT_PAR + k]));
      EXPECT_EQ(bits(result.components[k].mean), bits(dat[MIXFIT_DAT_PAR + 2 + k]));
      EXPECT_EQ(bits(result.components[k].area), bits(dat[MIXFIT_DAT_PAR + 4 + k]));
      EXPECT_EQ(bits(result.components[k].area_error), bits(r.se_area[k]));
    }
  }
}

// Held values, a shared sigma and a background go through as the mask,
// groups and words of mixfit_fit's model: the same bits as the call made by
// hand, the background read back from its words.
TEST(CppInterface, HeldSharedAndBackgroundReachMixfitFit) {
  std::vector<double> counts = two_peaks;
  // Raises every bin by 5 so that there is a floor under the peaks for the background to describe.
  for (double &y : counts) y += 5.0;
  mixfit_cpp::Model model = mixfit_cpp::Model::precise();
  // The held value replaces the starting mean 22.0 given for component 1, which is why the
  // hand-made block below starts that mean at 20.5.
  model.held = {{mixfit_cpp::Parameter::mean, 1, 20.5}};
  model.sigma_group = {2, 2};
  model.background = mixfit_cpp::Background::linear;
  // Only the slope is held; the constant term stays free and is fitted.
  model.held_background[1] = 0.1;
  const mixfit_cpp::Result result = mixfit_cpp::fit({0.5, 1.0, counts}, {8.0, 22.0}, {}, model);
  ASSERT_TRUE(result.ok()) << result.message();

  mixfit_model m;
  mixfit_model_init(&m);
  m.precision = MIXFIT_DOUBLE;
  m.bins = MIXFIT_BINS_INTEGRATED;
  m.mean_steps = MIXFIT_STEPS_SIGMA;
  // The mask follows the parameter order, so the mean of component 1 of 2 is entry 2 + 1 = 3.
  m.fixed[3] = 1;
  m.sigma_group[0] = m.sigma_group[1] = 2;
  m.background = MIXFIT_BACKGROUND_LINEAR;
  m.fixed_background[1] = 1;
  int32_t ctl[MIXFIT_CTL_WORDS] = {2, 30, MIXFIT_METHOD_ML_SCALED, 100};
  std::vector<double> dat(MIXFIT_DAT_Y + 30, 0.0);
  dat[MIXFIT_DAT_X0] = 0.5;
  dat[MIXFIT_DAT_DX] = 1.0;
  // The mask only says that the slope is held; the value it is held at is read from this word.
  dat[MIXFIT_DAT_B1] = 0.1;
  dat[MIXFIT_DAT_PAR + 2] = 8.0;
  dat[MIXFIT_DAT_PAR + 3] = 20.5;
  std::copy(counts.begin(), counts.end(), dat.begin() + MIXFIT_DAT_Y);
  mixfit_report r;
  ASSERT_EQ(mixfit_fit(ctl, dat.data(), &m, &r), MIXFIT_OK);
  for (int32_t k = 0; k < 2; ++k) {
    EXPECT_EQ(bits(result.components[k].sigma), bits(dat[MIXFIT_DAT_PAR + k]));
    EXPECT_EQ(bits(result.components[k].mean), bits(dat[MIXFIT_DAT_PAR + 2 + k]));
    EXPECT_EQ(bits(result.components[k].area), bits(dat[MIXFIT_DAT_PAR + 4 + k]));
  }
  // Exact comparison is intended: a held value must come back untouched, not merely close.
  EXPECT_EQ(result.components[1].mean, 20.5);
  EXPECT_EQ(result.components[0].sigma, result.components[1].sigma);
  EXPECT_EQ(bits(result.background.b0), bits(dat[MIXFIT_DAT_B0]));
  EXPECT_EQ(result.background.b1, 0.1);
  EXPECT_EQ(bits(result.background.b0_error), bits(r.se_background[0]));
  EXPECT_EQ(result.report.held, r.held);
}

// same_sigma ties every component, however many, and its one sigma may be
// held, at one value; a held parameter of a component the fit does not have
// is refused as a held value the library cannot fit by, like any other.
TEST(CppInterface, SameSigmaTiesEveryComponentAndAHeldOneMustExist) {
  mixfit_cpp::Model model = mixfit_cpp::Model::precise();
  model.same_sigma = true;
  const std::vector<double> peaks = expected_counts({{0.3, 8.0, 2.0}, {0.3, 16.0, 2.0}, {0.4, 24.0, 2.0}}, 3000.0, 0.5, 1.0, 32);
  const mixfit_cpp::Result three = mixfit_cpp::fit({0.5, 1.0, peaks}, {7.0, 15.0, 25.0}, {}, model);
  ASSERT_TRUE(three.ok()) << three.message();
  EXPECT_NEAR(three.components[0].sigma, 2.0, 1e-6);
  EXPECT_EQ(three.components[0].sigma, three.components[1].sigma);
  EXPECT_EQ(three.components[0].sigma, three.components[2].sigma);
  // Three components have 9 parameters; tying three sigmas into one removes 2, leaving 7. Holding
  // that one sigma below leaves 6.
  EXPECT_EQ(three.report.nfree, 7);

  model.held = {{mixfit_cpp::Parameter::sigma, mixfit_cpp::Held::every, 2.0}};
  const mixfit_cpp::Result held = mixfit_cpp::fit({0.5, 1.0, peaks}, {7.0, 15.0, 25.0}, {}, model);
  ASSERT_TRUE(held.ok()) << held.message();
  EXPECT_EQ(held.components[2].sigma, 2.0);
  EXPECT_EQ(held.report.nfree, 6);
  // Tied sigmas cannot be held at different values, so the 2.5 among the 2.0s makes the group
  // itself invalid.
  model.held = {{mixfit_cpp::Parameter::sigma, 0, 2.0}, {mixfit_cpp::Parameter::sigma, 1, 2.5},
                {mixfit_cpp::Parameter::sigma, 2, 2.0}};
  EXPECT_EQ(mixfit_cpp::fit({0.5, 1.0, peaks}, {7.0, 15.0, 25.0}, {}, model).status, mixfit_cpp::Status::bad_group);

  // The sigma entry is acceptable here, but area 2 names a third component while only two means
  // are given.
  model.held = {{mixfit_cpp::Parameter::sigma, 0, 2.5}, {mixfit_cpp::Parameter::area, 2, 100.0}};
  const mixfit_cpp::Result beyond = mixfit_cpp::fit({0.5, 1.0, two_peaks}, {8.0, 22.0}, {}, model);
  EXPECT_EQ(beyond.status, mixfit_cpp::Status::bad_fixed);
  ASSERT_EQ(beyond.components.size(), 2u);
  EXPECT_TRUE(std::isnan(beyond.components[0].sigma) && std::isnan(beyond.components[1].area));
}

// Leaves out both options and model. Ending by the number of tries still counts as success.
TEST(CppInterface, DefaultsToTheScaledLikelihood) {
  const mixfit_cpp::Result result = mixfit_cpp::fit({0.5f, 1.0f, two_peaks}, {8.0f, 22.0f});
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.report.method, MIXFIT_METHOD_ML_SCALED);
  EXPECT_EQ(result.report.stop, MIXFIT_STOP_TRIES);
}

// Holds sizes instead of vectors, and the method as a plain number so that a code without an
// enumerator can be expressed.
struct BadInput {
  const char *name;
  float x0, dx;
  size_t nbins;
  size_t nmeans;
  int32_t method;
  mixfit_cpp::Status status;
};

TEST(CppInterface, TellsBadInputByItsStatus) {
  const float inf = std::numeric_limits<float>::infinity();
  // Each case departs from one valid set (0.5, 1.0, 30 counts, 2 means, method 4) in a single
  // field, so the status can only come from that field.
  const BadInput cases[] = {
      {"no means", 0.5f, 1.0f, 30, 0, 4, mixfit_cpp::Status::bad_ncomp},
      {"eleven means", 0.5f, 1.0f, 30, 11, 4, mixfit_cpp::Status::bad_ncomp},
      {"no counts", 0.5f, 1.0f, 0, 2, 4, mixfit_cpp::Status::bad_nbins},
      {"101 counts", 0.5f, 1.0f, 101, 2, 4, mixfit_cpp::Status::bad_nbins},
      {"no such method", 0.5f, 1.0f, 30, 2, 9, mixfit_cpp::Status::bad_method},
      {"x0 infinite", inf, 1.0f, 30, 2, 4, mixfit_cpp::Status::bad_x0},
      {"dx zero", 0.5f, 0.0f, 30, 2, 4, mixfit_cpp::Status::bad_dx},
  };
  for (const BadInput &c : cases) {
    SCOPED_TRACE(c.name);
    const mixfit_cpp::Histogram h{c.x0, c.dx, std::vector<double>(c.nbins, 5.0)};
    const std::vector<double> means(c.nmeans, 10.0);
    const mixfit_cpp::Options options{static_cast<mixfit_cpp::Method>(c.method), 100};
    // Declared outside the macro so that the checks after it can read the result.
    mixfit_cpp::Result result;
    EXPECT_NO_THROW(result = mixfit_cpp::fit(h, means, options));
    EXPECT_EQ(result.status, c.status);
    EXPECT_FALSE(result.ok());
    EXPECT_STREQ(result.message(), mixfit_status_text(static_cast<int32_t>(c.status)));
    // One NaN component per mean whenever their number is valid.
    const size_t components = c.nmeans >= 1 && c.nmeans <= MIXFIT_MAX_COMP ? c.nmeans : 0;
    ASSERT_EQ(result.components.size(), components);
    for (const mixfit_cpp::Component &comp : result.components) {
      EXPECT_TRUE(std::isnan(comp.sigma) && std::isnan(comp.mean) && std::isnan(comp.area));
      EXPECT_TRUE(std::isnan(comp.sigma_error));
    }
    // The report keeps -1 even in the cases that asked for the valid method 4, so a refused call
    // cannot be mistaken for a fit.
    EXPECT_EQ(result.report.method, -1);
  }
}

}  // namespace
}  // namespace mixfit_ex_test
