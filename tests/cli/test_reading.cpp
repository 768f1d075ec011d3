// Reading the three input forms into bins: separators, headers, comments,
// and the binning of raw measurements.
#include <gtest/gtest.h>

#include <sstream>

#include "histogram_input.hpp"
#include "mixfit.hpp"

namespace mixfit_cli {
namespace {

// One input text with the options it is read under and the bins that must come out. The text
// carries its own line ends, so a case can mix LF, CRLF and a last line of either kind.
struct ReadCase {
  const char *name;
  const char *text;
  InputOptions options;
  InputForm form;
  // The centre of bin 0, not its lower edge: counts with x0 = 10 and dx = 0.5 expect 10 + 0.25 =
  // 10.25.
  double first_center;
  double dx;
  std::vector<double> counts;
};

// Options for raw measurements. An empty bins or range is passed on as empty, which leaves that
// choice to the reader.
InputOptions samples(std::optional<std::size_t> bins,
                     std::optional<std::pair<double, double>> range) {
  InputOptions o;
  o.samples = true;
  o.bins = bins;
  o.range = range;
  return o;
}

// Options for a bare column of counts, where x0 is the lower edge of bin 0 and the file itself
// holds no abscissae.
InputOptions counts_at(double x0, double dx) {
  InputOptions o;
  o.x0 = x0;
  o.dx = dx;
  return o;
}

// Options for pairs whose first column is each bin's lower edge, so that the reader has to add
// half a bin: edges 0, 2, 4 give a first centre of 1.
InputOptions lower_edges() {
  InputOptions o;
  o.x_is = XIs::lower;
  return o;
}

// Two cases need their arithmetic. The rounded abscissae differ by 0.334 at first, yet dx must be
// 1/3, which is the whole span (1.333 - 0.333) over 3 steps. With the range taken from the data, 2
// to 4 in 4 bins has width 0.5, so 2 falls in bin 0, both 3s in bin 2, and 4, the upper end, in
// bin 3: {1, 0, 2, 1}.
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
    // Centres and widths come out of decimal text and divisions, so they get a tolerance; the
    // counts below are exact in a double and are compared for equality.
    EXPECT_NEAR(h.first_center, c.first_center, 1e-12);
    EXPECT_NEAR(h.dx, c.dx, 1e-12);
    EXPECT_EQ(h.counts, c.counts);
  }
}

TEST(Reading, SamplesCountWhatWasLeftOut) {
  std::istringstream in("0\n1\n2\n3\n9\n");
  const Histogram h = read_histogram(in, "in.txt", samples(3, std::make_pair(0.0, 3.0)));
  // All five values read are counted, including the 9 that is left out. The 3 sits on the upper
  // end of the range and belongs to the last bin, so only one value is outside.
  EXPECT_EQ(h.samples, 5u);
  EXPECT_EQ(h.outside, 1u);
}

// Without --bins the reader takes the library's default count, which leaves
// room for the components asked for and is made for the method asked for.
TEST(Reading, SamplesWithoutBinsTakeTheLibrarysDefaultCount) {
  // The same 400 whole numbers are kept as doubles for the library and as text for the reader.
  // They print without rounding, so both sides bin identical values.
  std::vector<double> values;
  std::ostringstream text;
  for (int i = 0; i < 400; ++i) {
    values.push_back(i);
    text << i << '\n';
  }
  const struct {
    int32_t components;
    mixfit_cpp::Method method;
  } cases[] = {{1, mixfit_cpp::Method::least_squares},
               {6, mixfit_cpp::Method::least_squares},
               {1, mixfit_cpp::Method::scaled_likelihood}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.components) + " components, " + mixfit_cpp::method_name(c.method));
    InputOptions o = samples(std::nullopt, std::nullopt);
    o.components = c.components;
    o.method = c.method;
    std::istringstream in(text.str());
    mixfit_cpp::BinOptions library;
    library.components = c.components;
    library.method = c.method;
    // The expected count is asked of the library and not written as a number, so a change to its
    // default rule does not break this test; a reader that drops the components or the method on
    // the way can.
    EXPECT_EQ(read_histogram(in, "in.txt", o).counts.size(), mixfit_cpp::bin_samples(values, library).counts.size());
  }
}

// Far more than one block of text, in lines of every kind: each value lands
// in its bin whether or not its line straddles a block's end.
TEST(Reading, LongFilesAcrossBlocks) {
  std::string text = "value\n";
  const std::size_t n = 300000;
  // The digits repeat every 10 lines and the line ends every 3, so over 30 lines each digit meets
  // each kind of end: CRLF, a trailing comment, and a blank line after it.
  for (std::size_t i = 0; i < n; ++i)
    text += std::to_string(i % 10) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "  # note\n" : "\n\n");
  std::istringstream in(text);
  const Histogram h = read_histogram(in, "in.txt", samples(10, std::make_pair(0.0, 10.0)));
  EXPECT_EQ(h.samples, n);
  // Each digit d occurs 300000 / 10 = 30000 times and falls in the bin from d to d + 1. A value
  // cut in two at a block's end would change the number read or move a count to another bin.
  EXPECT_EQ(h.counts, std::vector<double>(10, n / 10));
}

// Samples with a second column of weights. Bins and range are both required here, so the expected
// sums do not depend on defaults.
InputOptions weighted(std::size_t bins, std::pair<double, double> range) {
  InputOptions o = samples(bins, range);
  o.weights = true;
  return o;
}

// An input with the counts and variances it must give. For the weights 2 and 3 in one bin the
// count is 2 + 3 = 5 and the variance 4 + 9 = 13.
struct VarianceCase {
  const char *name;
  const char *text;
  InputOptions options;
  std::vector<double> counts;
  std::vector<double> variances;  // empty: none known, the counts are counts
};

// A bin's variance comes from a third column, or as the sum of the squared
// weights of the measurements in it, whose count is the sum of the weights.
const VarianceCase variance_cases[] = {
    {"pairs: no variances", "1,4\n2,6\n", {}, {4, 6}, {}},
    {"pairs: a third column of variances", "x count variance\n1 4 5.5\n2 6 6\n3 0 0\n", {}, {4, 6, 0}, {5.5, 6, 0}},
    {"samples: no weights", "0.2\n0.7\n0.8\n", samples(2, std::make_pair(0.0, 1.0)), {1, 2}, {}},
    {"samples: weights summed and their squares summed", "value weight\n0.2 0.5\n0.7 2\n0.8 3\n1.5 4\n",
     weighted(2, std::make_pair(0.0, 1.0)), {0.5, 5}, {0.25, 13}},
    {"samples: weights after a comma, with a header", "x,w\n0.2,2\n0.7,0.5\n", weighted(2, std::make_pair(0.0, 1.0)),
     {2, 0.5}, {4, 0.25}},
    {"samples: a weight of 0 counts nothing", "0.2 0\n0.7 1\n", weighted(2, std::make_pair(0.0, 1.0)), {0, 1},
     {0, 1}},
};

TEST(Reading, VariancesComeFromAColumnOrFromTheWeights) {
  for (const VarianceCase &c : variance_cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    const Histogram h = read_histogram(in, "in.txt", c.options);
    EXPECT_EQ(h.counts, c.counts);
    // The whole vectors are compared, so an input without variances must leave the vector empty;
    // one filled with zeros would fail.
    EXPECT_EQ(h.variances, c.variances);
  }
}

// An input that must be refused, with the exact message. The text is a std::string because some
// cases are built at run time, from thousands of repeated characters or a loop.
struct RefusedCase {
  const char *name;
  std::string text;
  bool samples;
  const char *message;  // the whole message
};

const RefusedCase refused_cases[] = {
    {"a line beyond the limit, with a short prefix quoted", "1\n" + std::string(4097, '7') + "\n",
     true, "in.txt:2: line longer than 4096 characters, starting '777777777777777777777777'"},
    {"the last line without a line end", "1\n2\n\x01" + std::string(5000, ' '), false,
     "in.txt:3: line longer than 4096 characters, starting '\\x01                       '"},
    {"a ragged row after a bad measurement comes first", "1\nabc\n2\n3 4\n", true,
     "in.txt:4: 2 fields, expected 1"},
    {"the first bad measurement", "1\nabc\n2\ninf\n", true,
     "in.txt:2: measurement 'abc' is not a number"},
    {"a ragged row beyond the bin limit comes before the limit",
     [] {
       std::string s;
       for (int i = 0; i < 150; ++i) s += i == 140 ? "1,2\n" : "1\n";
       return s;
     }(),
     false, "in.txt:141: 2 fields, expected 1"},
    {"a negative variance", "1 4 1\n2 6 -2\n", false, "in.txt:2: variance -2 is negative"},
    {"a variance of 0 beside a count", "1 4 1\n2 6 0\n", false,
     "in.txt:2: variance 0 of the count 6: a count above 0 has a variance above 0"},
    {"a variance not a number", "1 4 1\n2 6 v\n", false, "in.txt:2: variance 'v' is not a number"},
    {"four columns", "1 4 1 1\n", false,
     "in.txt:1: 4 fields: expected a count, an abscissa and a count, or an abscissa, a count and its variance"},
};

// Reads the case and compares the whole message. Only InputError is caught, so an exception of
// another type escapes and fails the test.
void expect_refused(const RefusedCase &c, const InputOptions &o) {
  SCOPED_TRACE(c.name);
  std::istringstream in(c.text);
  try {
    read_histogram(in, "in.txt", o);
    // Without this, an input read with no complaint would pass the test.
    ADD_FAILURE() << "not refused";
  } catch (const InputError &e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

TEST(Reading, RefusalsNameTheLineAndTheFault) {
  for (const RefusedCase &c : refused_cases) {
    InputOptions o;
    o.samples = c.samples;
    expect_refused(c, o);
  }
}

// Weights are finite and not negative: a bin's count is the sum of its
// weights, and no measure takes a negative count.
const RefusedCase refused_weights[] = {
    {"a negative weight", "1 2\n2 -0.5\n", true, "in.txt:2: weight -0.5 is negative"},
    {"a weight not a number", "1 2\n2 w\n", true, "in.txt:2: weight 'w' is not a number"},
    {"an infinite weight", "1 inf\n", true, "in.txt:1: weight 'inf' is not finite"},
    {"a measurement without its weight", "1 2\n2\n", true, "in.txt:2: 1 fields, expected 2"},
    {"a bad measurement before its weight", "x 2\n", true, "in.txt:1: measurement 'x' is not a number"},
};

TEST(Reading, WeightsRefusedNameTheLine) {
  // Both the bins and the range are valid, so the refusal can come only from the text.
  for (const RefusedCase &c : refused_weights) expect_refused(c, weighted(2, std::make_pair(0.0, 3.0)));
}

// The rows a file may hold are the bins the rules take: one more is
// refused on its line, 100 under the classic rules, a million under the
// precise ones.
TEST(Reading, CountsBeyondTheRulesBinsAreRefused) {
  // The limit comes from the library for each model, so the test follows it if it changes.
  for (const mixfit_cpp::Model &model : {mixfit_cpp::Model::classic(), mixfit_cpp::Model::precise()}) {
    const std::size_t most = mixfit_cpp::most_bins(model);
    SCOPED_TRACE(most);
    InputOptions o;
    o.model = model;
    std::string text;
    for (std::size_t j = 0; j < most; ++j) text += "1\n";
    std::istringstream fits(text);
    EXPECT_EQ(read_histogram(fits, "in.txt", o).counts.size(), most);
    // One row more than the limit, so the line named must be most + 1.
    std::istringstream beyond(text + "1\n");
    try {
      read_histogram(beyond, "in.txt", o);
      ADD_FAILURE() << "not refused";
    } catch (const InputError &e) {
      // Only the line and the limit are matched here; the rest of the message is left open.
      EXPECT_NE(std::string(e.what()).find("in.txt:" + std::to_string(most + 1) + ": more than " +
                                           std::to_string(most) + " bins"),
                std::string::npos)
          << e.what();
    }
  }
}

// A line of exactly the limit is read.
TEST(Reading, ALineAtTheLimitIsRead) {
  // One digit and 4095 spaces make 4096 characters, the longest line allowed. Trailing spaces
  // count towards the limit although they add nothing to the value.
  std::string line = "5";
  line += std::string(4095, ' ');
  std::istringstream in("1\n" + line + "\n");
  EXPECT_EQ(read_histogram(in, "in.txt", {}).counts, (std::vector<double>{1, 5}));
}

}  // namespace
}  // namespace mixfit_cli
