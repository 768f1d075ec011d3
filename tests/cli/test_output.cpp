// The result's formats on fits made up for them: parameters on their
// bounds, and more bins and components than the classic rules hold, which
// every format must show whatever the engine in use can fit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "fit_output.hpp"
#include "svg_plot.hpp"

namespace mixfit_cli {
namespace {

using nlohmann::json;

// A precise fit of n components 10 apart (sigma 2, 500 counts each) to
// nbins bins of width 1 from 0.
RunSummary made_up_fit(std::size_t n, std::size_t nbins) {
  RunSummary s;
  s.input_name = "in.txt";
  s.histogram.counts.assign(nbins, 5.0);
  s.histogram.first_center = 0.5;
  s.settings.model = mixfit_cpp::Model::precise();
  s.fit.report.method = MIXFIT_METHOD_ML_SCALED;
  for (std::size_t k = 0; k < n; ++k) {
    mixfit_cpp::CountedComponent c{};
    c.sigma = 2.0;
    c.mean = 10.0 * static_cast<double>(k + 1);
    c.area = c.count = 500.0;
    c.sigma_error = c.mean_error = 0.1;
    c.area_error = c.count_error = 20.0;
    c.fraction = 1.0 / static_cast<double>(n);
    s.fit.components.push_back(c);
    s.start_means.push_back(c.mean);
  }
  return s;
}

// Two components, the first's sigma on its lower bound 2.5, the second's
// mean on its upper bound 24.
RunSummary fit_on_bounds() {
  RunSummary s = made_up_fit(2, 40);
  mixfit_cpp::bound(s.settings.model, "sigma1", 2.5, std::nullopt);
  mixfit_cpp::bound(s.settings.model, "mean2", 20.0, 24.0);
  s.fit.components[0].sigma = 2.5;
  s.fit.components[0].sigma_at_bound = MIXFIT_AT_LOWER;
  s.fit.components[1].mean = 24.0;
  s.fit.components[1].mean_at_bound = MIXFIT_AT_UPPER;
  return s;
}

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

TEST(Output, ParametersOnTheirBoundsAreMarkedInEveryFormat) {
  const RunSummary s = fit_on_bounds();

  const json doc = json::parse(json_text(s));
  const json &comps = doc.at("components");
  EXPECT_EQ(comps[0].at("sigma_at_bound"), "lower");
  EXPECT_EQ(comps[1].at("mean_at_bound"), "upper");
  for (const char *field : {"mean_at_bound", "area_at_bound"}) EXPECT_TRUE(comps[0].at(field).is_null()) << field;
  for (const char *field : {"sigma_at_bound", "area_at_bound"}) EXPECT_TRUE(comps[1].at(field).is_null()) << field;

  const std::vector<std::string> lines = split(csv_text(s), '\n');
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> header = split(lines[0], ',');
  const auto column = [&](const char *name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  // A row that ends in empty cells splits into fewer fields.
  const auto cell = [&](std::size_t row, const char *name) {
    const std::vector<std::string> cells = split(lines[row], ',');
    return column(name) < cells.size() ? cells[column(name)] : std::string();
  };
  EXPECT_EQ(cell(1, "sigma_at_bound"), "lower");
  EXPECT_EQ(cell(1, "mean_at_bound"), "");
  EXPECT_EQ(cell(2, "mean_at_bound"), "upper");
  EXPECT_EQ(cell(2, "area_at_bound"), "");
  EXPECT_LT(column("area_at_bound"), header.size());

  const std::string table = table_text(s);
  EXPECT_NE(table.find("(at lower bound 2.5)"), std::string::npos) << table;
  EXPECT_NE(table.find("(at upper bound 24)"), std::string::npos) << table;

  const std::string svg = plot_svg(s);
  EXPECT_NE(svg.find(">sigma at lower bound<"), std::string::npos);
  EXPECT_NE(svg.find(">mean at upper bound<"), std::string::npos);
}

// The JSON's input gives the variances the fit took, when there were any.
TEST(Output, JsonGivesTheVariancesOfTheBins) {
  RunSummary s = made_up_fit(1, 4);
  EXPECT_FALSE(json::parse(json_text(s)).at("input").contains("variances"));
  s.histogram.variances = {1.5, 2, 0, 4};
  EXPECT_EQ(json::parse(json_text(s)).at("input").at("variances"), json::array({1.5, 2, 0, 4}));
}

// The report's mask of held parameters has room for 32: the held marks
// come from the model, so that the area of a twelfth component (parameter
// 35) shows held, and none beside it.
TEST(Output, HeldMarksHoldForEveryComponent) {
  RunSummary s = made_up_fit(12, 100);
  mixfit_cpp::hold(s.settings.model, "area12", 500.0);
  const json comps = json::parse(json_text(s)).at("components");
  for (std::size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(comps[k].at("area_held").get<bool>(), k == 11) << k;
    EXPECT_FALSE(comps[k].at("sigma_held").get<bool>()) << k;
  }
  const std::vector<std::string> lines = split(csv_text(s), '\n');
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(split(lines[12], ',').back(), "1");  // area_held, the last column
  EXPECT_EQ(split(lines[11], ',').back(), "0");
}

// Without bounds the CSV has no bound columns and the table no marks.
TEST(Output, AFitWithoutBoundsShowsNoMarks) {
  const RunSummary s = made_up_fit(2, 40);
  EXPECT_EQ(csv_text(s).find("at_bound"), std::string::npos);
  EXPECT_EQ(table_text(s).find("bound"), std::string::npos);
  EXPECT_TRUE(json::parse(json_text(s)).at("components")[0].at("mean_at_bound").is_null());
}

std::size_t occurrences(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One bar a bin made the picture grow with the bins, and a component past
// the tenth read beyond the palette: bins beyond the plot's 560 pixels are
// drawn in groups at their mean count, the colours repeat, and the legend
// names the components beyond its tenth by number.
TEST(Output, APlotOfManyBinsAndComponentsKeepsItsSize) {
  const struct {
    std::size_t bins, bars;
  } cases[] = {{100, 100}, {560, 560}, {561, 281}, {1000, 500}, {1000000, 560}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bins);
    const std::string svg = plot_svg(made_up_fit(14, c.bins));
    EXPECT_EQ(occurrences(svg, "<rect x="), c.bars + 1);  // and the legend's swatch
    EXPECT_EQ(occurrences(svg, "<g class=\"component\">"), 14u);
    EXPECT_NE(svg.find(">components 11 to 14: see the table<"), std::string::npos);
    EXPECT_EQ(svg.find(">component 11<"), std::string::npos);
  }
}

}  // namespace
}  // namespace mixfit_cli
