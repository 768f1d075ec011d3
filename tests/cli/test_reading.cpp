// Reading the three input forms into bins: separators, headers, comments,
// and the binning of raw measurements.
#include <gtest/gtest.h>

#include <sstream>

#include "histogram_input.hpp"
#include "mixfit.hpp"

namespace mixfit_cli {
namespace {

struct ReadCase {
  const char *name;
  const char *text;
  InputOptions options;
  InputForm form;
  double first_center;
  double dx;
  std::vector<double> counts;
};

InputOptions samples(std::optional<std::size_t> bins,
                     std::optional<std::pair<double, double>> range) {
  InputOptions o;
  o.samples = true;
  o.bins = bins;
  o.range = range;
  return o;
}

InputOptions counts_at(double x0, double dx) {
  InputOptions o;
  o.x0 = x0;
  o.dx = dx;
  return o;
}

InputOptions lower_edges() {
  InputOptions o;
  o.x_is = XIs::lower;
  return o;
}

const ReadCase read_cases[] = {
    {"counts: bin 0 from 0 to 1 by default", "3\n5\n2\n", {}, InputForm::counts, 0.5, 1.0,
     {3, 5, 2}},
    {"counts: --x0 is the lower edge", "3\n5\n", counts_at(10.0, 0.5), InputForm::counts, 10.25,
     0.5, {3, 5}},
    {"counts: comments, blank lines, CRLF, a plus sign", "# made by hand\n3\r\n\n+5  # peak\n2.5\n",
     {}, InputForm::counts, 0.5, 1.0, {3, 5, 2.5}},
    {"pairs: comma with a header; first column centres", "x,count\n1.5,4\n2.5,6\n3.5,1\n", {},
     InputForm::pairs, 1.5, 1.0, {4, 6, 1}},
    {"pairs: tabs", "0.1\t4\n0.3\t6\n", {}, InputForm::pairs, 0.1, 0.2, {4, 6}},
    {"pairs: spaces, and a comma with spaces around it", "  -1   4\n1 , 6\n", {}, InputForm::pairs,
     -1.0, 2.0, {4, 6}},
    {"pairs: lower edges moved to the centres", "0,4\n2,6\n4,1\n", lower_edges(), InputForm::pairs,
     1.0, 2.0, {4, 6, 1}},
    {"pairs: abscissae rounded to three digits pass the spacing check",
     "0.333,1\n0.667,1\n1.000,1\n1.333,1\n", {}, InputForm::pairs, 0.333, 1.0 / 3, {1, 1, 1, 1}},
    {"samples: the upper end of the range lands in the last bin; outside values dropped",
     "0\n0.49\n0.5\n1\n-0.1\n1.2\n", samples(2, std::make_pair(0.0, 1.0)), InputForm::samples, 0.25,
     0.5, {2, 2}},
    {"samples: the range defaults to the smallest and largest value", "2\n4\n3\n3\n",
     samples(4, std::nullopt), InputForm::samples, 2.25, 0.5, {1, 0, 2, 1}},
};

TEST(Reading, FormsGiveTheirBins) {
  for (const ReadCase &c : read_cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    const Histogram h = read_histogram(in, "in.txt", c.options);
    EXPECT_EQ(h.form, c.form);
    EXPECT_NEAR(h.first_center, c.first_center, 1e-12);
    EXPECT_NEAR(h.dx, c.dx, 1e-12);
    EXPECT_EQ(h.counts, c.counts);
  }
}

TEST(Reading, SamplesCountWhatWasLeftOut) {
  std::istringstream in("0\n1\n2\n3\n9\n");
  const Histogram h = read_histogram(in, "in.txt", samples(3, std::make_pair(0.0, 3.0)));
  EXPECT_EQ(h.samples, 5u);
  EXPECT_EQ(h.outside, 1u);
}

// Without --bins the reader takes the library's default count, which leaves
// room for the components asked for.
TEST(Reading, SamplesWithoutBinsTakeTheLibrarysDefaultCount) {
  std::vector<double> values;
  std::ostringstream text;
  for (int i = 0; i < 400; ++i) {
    values.push_back(i);
    text << i << '\n';
  }
  for (int32_t components : {1, 6}) {
    SCOPED_TRACE(components);
    InputOptions o = samples(std::nullopt, std::nullopt);
    o.components = components;
    std::istringstream in(text.str());
    EXPECT_EQ(read_histogram(in, "in.txt", o).counts.size(),
              mixfit_cpp::default_bin_count(values, 0.0, 399.0, components));
  }
}

}  // namespace
}  // namespace mixfit_cli
