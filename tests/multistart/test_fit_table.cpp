// The table of a fit: each value to the decimals its standard error
// warrants, and the error columns lined up.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

// A value to the decimals of two digits of its error, and at least three
// significant digits of its own when the error is larger than the value.
TEST(FitTable, AValueShowsTheDecimalsOfTwoDigitsOfItsError) {
  const struct {
    double value, se;
    const char *shown, *error;
  } cases[] = {
      {7.01234, 0.0937, "7.012", "± 0.094"},
      {602.4, 25.2, "602", "± 25"},
      {1368.0, 211596289.0, "1368", "± 211596289"},  // no decimals below 0
      {12.5, 0.15, "12.50", "± 0.15"},
      {3.0, NAN, "3", "± n/a"},
      {-NAN, 0.0, "nan", "± n/a"},  // no sign on a NaN
      {1.0 / 3.0, INFINITY, "0.333333", "± n/a"},
      // A value smaller than its error keeps three significant digits.
      {0.0265, 134.0, "0.0265", "± 134"},
      {61.3, 167.0, "61.3", "± 167"},
      {-0.00123456, 0.5, "-0.00123", "± 0.50"},
      {4.96, 6.1, "4.96", "± 6.1"},
      {0.0, 3.0, "0.0", "± 3.0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    const auto [shown, error] = with_error(c.value, c.se);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(error, c.error);
  }
}

// An error the fit could not determine says so in its cell.
TEST(FitTable, ComponentRowsLineUpWhateverTheirWidths) {
  std::vector<CountedComponent> components(2);
  components[0] = {{1.5f, 10.118f, 606.0f, 0.064, 0.086, 28.0}, 606.0, 28.0, 0.606};
  components[1] = {{1.9f, 16.14f, 394.0f, NAN, NAN, NAN}, 394.0, NAN, 0.394};
  const std::string text = components_table(components);
  EXPECT_EQ(text,
            "  component    mean                  sigma                  count                  fraction\n"
            "          1  10.118 ± 0.086          1.500 ± 0.064            606 ± 28                0.606\n"
            "          2   16.14 not determined     1.9 not determined     394 not determined      0.394\n");
  // Errors not computed are not undetermined ones.
  EXPECT_EQ(components_table(components, 0, false),
            "  component    mean           sigma           count         fraction\n"
            "          1  10.118 ± 0.086   1.500 ± 0.064     606 ± 28       0.606\n"
            "          2   16.14 ± n/a       1.9 ± n/a       394 ± n/a      0.394\n");
}

}  // namespace
}  // namespace mixfit_cpp
