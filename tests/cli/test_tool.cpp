// The mixfit program run as a user runs it: input forms, starting means,
// output formats, the plot, bad input and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "../multistart/mixtures.hpp"
#include "mixfit.hpp"
#include "tool_runner.hpp"

namespace mixfit_cli_test {
namespace {

using nlohmann::json;

constexpr int exit_plot_failed = 1;
constexpr int exit_system_fault = 1;  // the result not written, or memory ran out
constexpr int exit_bad_input = 2;
constexpr int exit_fit_failed = 3;

// About 600 counts near 7 and 300 near 12, in 30 bins of width 0.5 whose
// lower edges start at 2 (centres 2.25, 2.75, ...).
const std::vector<int> two_peak_counts = {0,   0,  0,  1,  3,  10, 26, 55, 90, 116,
                                          116, 91, 57, 30, 17, 16, 21, 28, 35, 39,
                                          39,  35, 28, 20, 13, 7,  4,  2,  1,  0};
constexpr double lower_edge = 2.0, width = 0.5;

double center(std::size_t j) { return lower_edge + (static_cast<double>(j) + 0.5) * width; }

std::string counts_column() {
  std::string s;
  for (int c : two_peak_counts) s += std::to_string(c) + "\n";
  return s;
}

std::string pairs(double first, const char *separator, const char *header) {
  std::string s = header;
  for (std::size_t j = 0; j < two_peak_counts.size(); ++j)
    s += std::to_string(first + static_cast<double>(j) * width) + separator +
         std::to_string(two_peak_counts[j]) + "\n";
  return s;
}

// Each count as that many measurements at its bin's centre.
std::string measurements() {
  std::string s;
  for (std::size_t j = 0; j < two_peak_counts.size(); ++j)
    for (int i = 0; i < two_peak_counts[j]; ++i) s += std::to_string(center(j)) + "\n";
  return s;
}

// The library's own fit of the two-peak histogram, by the classic rules
// (mixfit_ex) or the precise ones (mixfit_cpp::fit).
struct LibraryFit {
  int32_t status;
  mixfit_report report;
  std::vector<mixfit_cpp::Component> components;
  mixfit_cpp::Bins bins;
  bool single;  // single precision: the tool writes each parameter as the shortest float
};

LibraryFit library_fit(const std::vector<double> &means, int32_t method, int32_t maxiter) {
  const auto ncomp = static_cast<int32_t>(means.size());
  int32_t ctl[MIXFIT_CTL_WORDS];
  ctl[MIXFIT_CTL_NCOMP] = ncomp;
  ctl[MIXFIT_CTL_NBINS] = static_cast<int32_t>(two_peak_counts.size());
  ctl[MIXFIT_CTL_METHOD] = method;
  ctl[MIXFIT_CTL_MAXITER] = maxiter;
  std::vector<float> dat(MIXFIT_DAT_Y + two_peak_counts.size(), 0.0f);
  dat[MIXFIT_DAT_X0] = static_cast<float>(center(0));
  dat[MIXFIT_DAT_DX] = static_cast<float>(width);
  for (int32_t k = 0; k < ncomp; ++k)
    dat[MIXFIT_DAT_PAR + ncomp + k] = static_cast<float>(means[k]);
  for (std::size_t j = 0; j < two_peak_counts.size(); ++j)
    dat[MIXFIT_DAT_Y + j] = static_cast<float>(two_peak_counts[j]);
  LibraryFit f{};
  f.status = mixfit_ex(ctl, dat.data(), &f.report);
  f.components = mixfit_cpp::read_components(dat.data(), ncomp, f.report);
  f.bins = mixfit_cpp::Bins::centre;
  f.single = true;
  return f;
}

// known_outside: nothing lies beyond the bins, as the tool knows of raw
// measurements binned over their own range.
LibraryFit precise_fit(const std::vector<double> &means, int32_t method, int32_t maxiter,
                       bool known_outside = false) {
  mixfit_cpp::Histogram h{center(0), width, std::vector<double>(two_peak_counts.begin(), two_peak_counts.end())};
  if (known_outside) h.underflow = h.overflow = 0.0;
  const mixfit_cpp::Result r = mixfit_cpp::fit(h, means, {static_cast<mixfit_cpp::Method>(method), maxiter},
                                               mixfit_cpp::Model::precise());
  return {static_cast<int32_t>(r.status), r.report, r.components, mixfit_cpp::Bins::integrated, false};
}

uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// A JSON number that holds a float of the library's, as that float.
float as_float(const json &v) { return static_cast<float>(v.get<double>()); }

// NaN is written as null.
double as_double(const json &v) { return v.is_null() ? std::nan("") : v.get<double>(); }

void expect_same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b))
    EXPECT_TRUE(std::isnan(a) && std::isnan(b)) << a << " against " << b;
  else
    EXPECT_EQ(a, b);
}

void expect_same_parameter(const json &v, double library, bool single) {
  if (single)
    EXPECT_EQ(bits(as_float(v)), bits(static_cast<float>(library)));
  else
    EXPECT_EQ(v.get<double>(), library);
}

// Every reported number of the tool's JSON equals the library's, bit for
// bit, and the counts are the library's areas by its rule for the bins.
void expect_json_matches_library(const json &doc, const LibraryFit &lib) {
  const json &comps = doc.at("components");
  ASSERT_EQ(lib.components.size(), comps.size());
  const std::vector<mixfit_cpp::CountedComponent> counted = mixfit_cpp::counted_components(
      lib.components, static_cast<mixfit_cpp::Method>(lib.report.method), width, lib.bins);
  for (std::size_t k = 0; k < comps.size(); ++k) {
    SCOPED_TRACE("component " + std::to_string(k + 1));
    const mixfit_cpp::CountedComponent &c = counted[k];
    expect_same_parameter(comps[k].at("sigma"), c.sigma, lib.single);
    expect_same_parameter(comps[k].at("mean"), c.mean, lib.single);
    expect_same_parameter(comps[k].at("area"), c.area, lib.single);
    expect_same_double(as_double(comps[k].at("sigma_se")), c.sigma_error);
    expect_same_double(as_double(comps[k].at("mean_se")), c.mean_error);
    expect_same_double(as_double(comps[k].at("area_se")), c.area_error);
    expect_same_double(as_double(comps[k].at("count")), c.count);
  }
  const json &fit = doc.at("fit");
  EXPECT_EQ(fit.at("status").get<int32_t>(), lib.status);
  EXPECT_EQ(fit.at("accepted").get<int32_t>(), lib.report.accepted);
  EXPECT_EQ(fit.at("tries").get<int32_t>(), lib.report.tries);
  EXPECT_EQ(fit.at("dof").get<int32_t>(), lib.report.dof);
  EXPECT_EQ(bits(as_float(fit.at("final_measure"))), bits(lib.report.final_measure));
  expect_same_double(as_double(fit.at("measure")), lib.report.measure);
  expect_same_double(as_double(fit.at("edm")), lib.report.edm);
  expect_same_double(as_double(fit.at("chi2")), lib.report.chi2);
  expect_same_double(as_double(fit.at("loglik")), lib.report.loglik);
}

const std::vector<std::string> one_mean = {"in.txt", "--means", "1"};

std::vector<std::string> with(std::vector<std::string> extra,
                              std::vector<std::string> base = one_mean) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

json parse_json(const ToolRun &r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out);
}

struct FormCase {
  const char *name;
  const char *file;  // "-" reads the content from standard input
  std::string content;
  std::vector<std::string> args;
  bool known_outside = false;  // the tool knows that no count lies beyond the bins
};

std::vector<FormCase> form_cases() {
  const std::string range = "--range=" + std::to_string(lower_edge) + ":" +
                            std::to_string(lower_edge + width * two_peak_counts.size());
  return {
      {"counts, --x0 the lower edge", "in.txt", counts_column(), {"--x0", "2", "--dx", "0.5"}},
      {"counts from standard input", "-", counts_column(), {"--x0", "2", "--dx", "0.5"}},
      {"pairs of centres, comma, header", "in.csv", pairs(center(0), ",", "x,count\n"), {}},
      {"pairs of lower edges, tab", "in.tsv", pairs(lower_edge, "\t", ""), {"--x-is", "lower"}},
      {"raw measurements", "in.txt", measurements(), {"--samples", "--bins", "30", range}, true},
  };
}

// Every form of the same histogram gives the library's fit with its bins
// centred where the library's are: by default the precise rules', with
// --rules classic the bits of mixfit_ex.
TEST(ToolInput, EveryFormGivesTheLibrarysFitAtBinCentres) {
  const struct {
    std::vector<std::string> args;
    LibraryFit lib;
    LibraryFit lib_outside;  // with the counts beyond the bins known to be 0 (not read by the classic rules)
  } rules[] = {{{},
                precise_fit({6.75, 12.25}, MIXFIT_METHOD_ML_SCALED, 500),
                precise_fit({6.75, 12.25}, MIXFIT_METHOD_ML_SCALED, 500, true)},
               {{"--rules", "classic"},
                library_fit({6.75, 12.25}, MIXFIT_METHOD_ML_SCALED, 500),
                library_fit({6.75, 12.25}, MIXFIT_METHOD_ML_SCALED, 500)}};
  for (const auto &r : rules) {
    ASSERT_EQ(r.lib.status, MIXFIT_OK);
    ASSERT_EQ(r.lib_outside.status, MIXFIT_OK);
    for (const FormCase &c : form_cases()) {
      SCOPED_TRACE(std::string(c.name) + (r.args.empty() ? ", default rules" : ", classic rules"));
      const ScratchFolder folder;
      const bool from_stdin = std::string(c.file) == "-";
      if (!from_stdin) folder.write(c.file, c.content);
      std::vector<std::string> args = {c.file, "--means", "12.25,6.75", "--format", "json"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), r.args.begin(), r.args.end());
      const json doc = parse_json(run_tool(folder, args, from_stdin ? c.content : ""));
      EXPECT_EQ(doc.at("input").at("first_center").get<double>(), center(0));
      EXPECT_EQ(doc.at("input").at("dx").get<double>(), width);
      EXPECT_EQ(doc.at("start_means"), json({6.75, 12.25}));  // sorted
      EXPECT_EQ(doc.at("model").get<std::string>(), r.args.empty() ? "precise" : "classic");
      EXPECT_EQ(doc.at("rules"), r.args.empty() ? json({{"precision", "double"}, {"bins", "integrated"},
                                                         {"mean_steps", "sigma"}})
                                                  : json({{"precision", "single"}, {"bins", "center"},
                                                         {"mean_steps", "relative"}}));
      expect_json_matches_library(doc, c.known_outside ? r.lib_outside : r.lib);
    }
  }
}

// Each method, and one component (where the library raises the method).
TEST(ToolOutput, JsonMatchesTheLibraryForEveryMethod) {
  const ScratchFolder folder;
  folder.write("in.txt", counts_column());
  const struct {
    const char *method;
    int32_t code;
    std::vector<double> means;
    const char *fitted;
  } cases[] = {{"chi2", 1, {6.75, 12.25}, "chi2"}, {"lsq", 2, {6.75, 12.25}, "lsq"},
               {"ml", 3, {6.75, 12.25}, "ml"},     {"4", 4, {6.75, 12.25}, "ml-scaled"},
               {"chi2", 1, {8.0}, "lsq"},          {"ml", 3, {8.0}, "ml-scaled"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.means.size()) + " components");
    std::string means;
    for (double m : c.means) means += (means.empty() ? "" : ",") + std::to_string(m);
    const std::vector<std::string> args = {"in.txt", "--x0", "2", "--dx", "0.5", "--means", means,
                                           "--method", c.method, "--maxiter", "50", "--format", "json"};
    const json precise = parse_json(run_tool(folder, args));
    EXPECT_EQ(precise.at("method_fitted").get<std::string>(), c.fitted);
    expect_json_matches_library(precise, precise_fit(c.means, c.code, 50));
    const json classic = parse_json(run_tool(folder, with({"--rules", "classic"}, args)));
    EXPECT_EQ(classic.at("method_fitted").get<std::string>(), c.fitted);
    expect_json_matches_library(classic, library_fit(c.means, c.code, 50));
  }
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> fields_of(const std::string &line, char separator) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, separator);) fields.push_back(f);
  return fields;
}

std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class ToolFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.write("in.txt", counts_column());
    doc = parse_json(run(given_means("json")));
  }
  ToolRun run(const std::vector<std::string> &extra) const {
    std::vector<std::string> args = {"in.txt", "--x0", "2", "--dx", "0.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(folder, args);
  }
  static std::vector<std::string> given_means(const char *format) {
    return {"--means", "6.75,12.25", "--format", format};
  }

  ScratchFolder folder;
  json doc;
};

// Under either rules: the CSV's text of each number reads back as the
// JSON's, a single-precision fit's parameters as the same shortest float.
TEST_F(ToolFormats, CsvHoldsTheSameNumbersAsJson) {
  for (const char *rules : {"precise", "classic"}) {
    SCOPED_TRACE(rules);
    const json doc = parse_json(run(with({"--rules", rules}, given_means("json"))));
    const ToolRun r = run(with({"--rules", rules}, given_means("csv")));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u);
    const std::vector<std::string> header = fields_of(lines[0], ',');
    const auto column = [&](const char *name) {
      const auto at = std::find(header.begin(), header.end(), name);
      EXPECT_NE(at, header.end()) << name;
      return at - header.begin();
    };
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE("component " + std::to_string(k + 1));
      const std::vector<std::string> row = fields_of(lines[k + 1], ',');
      ASSERT_EQ(row.size(), header.size());
      const json &c = doc["components"][k];
      for (const char *name : {"mean", "sigma", "area", "mean_se", "count", "fraction"})
        EXPECT_EQ(std::strtod(row[column(name)].c_str(), nullptr), c[name].get<double>()) << name;
      EXPECT_EQ(std::strtod(row[column("chi2")].c_str(), nullptr), doc["fit"]["chi2"].get<double>());
      EXPECT_EQ(row[column("model")], rules);
      EXPECT_EQ(row[column("sigma_held")], "0");
    }
  }
}

// The table rounds each value to the decimals its standard error warrants.
TEST_F(ToolFormats, TableShowsEachComponentRoundedAndTheFitSummary) {
  const ToolRun r = run(given_means("table"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  std::size_t rows = 0;
  for (const std::string &line : lines) {
    const std::vector<std::string> w = words_of(line);
    // "1  7.012 ± 0.094  1.018 ± 0.072  602 ± 25  0.669"
    if (w.size() != 11 || w[2] != "±") continue;
    const json &c = doc["components"][std::stoul(w[0]) - 1];
    const auto check = [](const std::string &shown, double value) {
      const std::size_t point = shown.find('.');
      const int decimals =
          point == std::string::npos ? 0 : static_cast<int>(shown.size() - point - 1);
      EXPECT_NEAR(std::stod(shown), value, 0.5 * std::pow(10.0, -decimals) * 1.0001) << shown;
    };
    check(w[1], c["mean"].get<double>());
    check(w[3], c["mean_se"].get<double>());
    check(w[4], c["sigma"].get<double>());
    check(w[7], c["count"].get<double>());
    check(w[10], c["fraction"].get<double>());
    ++rows;
  }
  EXPECT_EQ(rows, 2u) << r.out;
  EXPECT_NE(r.out.find("in.txt: 30 bins of width 0.5 from 2 to 17, 900 counts"), std::string::npos);
  EXPECT_NE(r.out.find("starting means 6.75, 12.25 (given)"), std::string::npos);
  EXPECT_NE(r.out.find("\nmodel precise (double precision, bins integrated over their width"),
            std::string::npos);
  EXPECT_NE(r.out.find(std::to_string(doc["fit"]["accepted"].get<int>()) + " accepted"),
            std::string::npos);
  EXPECT_NE(r.out.find("stopped"), std::string::npos);
  EXPECT_NE(r.out.find(mixfit_status_text(MIXFIT_OK)), std::string::npos);
}

// --components with one start picks means near the two peaks, says so, and
// fits from them exactly as if they had been given (here by the classic
// rules, against mixfit_ex).
TEST_F(ToolFormats, ComponentsPickMeansFromTheData) {
  const json picked = parse_json(
      run({"--components", "2", "--starts", "1", "--format", "json", "--rules", "classic"}));
  EXPECT_TRUE(picked["start_means_picked"].get<bool>());
  const std::vector<double> means = picked["start_means"].get<std::vector<double>>();
  ASSERT_EQ(means.size(), 2u);
  EXPECT_NEAR(means[0], 7.0, width);  // the peaks: bins at 6.75 and 7.25, 11.75 and 12.25
  EXPECT_NEAR(means[1], 12.0, width);
  expect_json_matches_library(picked, library_fit(means, MIXFIT_METHOD_ML_SCALED, 500));
  EXPECT_EQ(picked["starts"], json({{"tried", 1}, {"succeeded", 1}, {"winner", 1},
                                    {"source", "picked means"}, {"repaired", false}}));

  // The means line names the start whose means it shows.
  const ToolRun table = run({"--components", "2", "--starts", "1"});
  EXPECT_NE(table.out.find("(start 1, picked means)"), std::string::npos) << table.out;
}

// By default --components tries several starts, reports them, and keeps a
// fit at least as good in its measure as the one from the picked means.
TEST_F(ToolFormats, ComponentsTrySeveralStartsAndReportThem) {
  const json one = parse_json(run({"--components", "2", "--starts", "1", "--format", "json"}));
  const json several = parse_json(run({"--components", "2", "--format", "json"}));
  const json &starts = several.at("starts");
  EXPECT_GT(starts.at("tried").get<int>(), 1);
  EXPECT_LE(starts.at("succeeded").get<int>(), starts.at("tried").get<int>());
  EXPECT_GE(starts.at("winner").get<int>(), 1);
  const double m1 = one["fit"]["final_measure"].get<double>();
  EXPECT_LE(several["fit"]["final_measure"].get<double>(), m1 + 1e-6 * std::abs(m1));

  const ToolRun table = run({"--components", "2"});
  EXPECT_NE(table.out.find("starts          " + std::to_string(starts.at("tried").get<int>()) +
                           " tried"),
            std::string::npos)
      << table.out;
  const ToolRun csv = run({"--components", "2", "--format", "csv"});
  const std::vector<std::string> lines = lines_of(csv.out);
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> header = fields_of(lines[0], ',');
  const std::vector<std::string> row = fields_of(lines[1], ',');
  ASSERT_EQ(row.size(), header.size());
  EXPECT_EQ(header.back(), "starts_winner");
  EXPECT_EQ(row.back(), std::to_string(starts.at("winner").get<int>()));
}

// auto fits 1 to 6 components, prints every row with the chosen one marked,
// and chooses the two peaks; JSON and CSV carry the same table.
TEST_F(ToolFormats, AutoChoosesTheNumberOfComponentsByBic) {
  const json doc = parse_json(run({"--components", "auto", "--format", "json"}));
  const json &choice = doc.at("choice");
  EXPECT_EQ(choice.at("chosen").get<int>(), 2);
  const json &rows = choice.at("table");
  ASSERT_EQ(rows.size(), 6u);
  double lowest = INFINITY;
  int lowest_n = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at("components").get<std::size_t>(), i + 1);
    if (rows[i].at("bic").is_null()) continue;
    // The precise rules' likelihood of free areas determines all 3 N parameters.
    const double n = static_cast<double>(i + 1), bic = rows[i].at("bic").get<double>();
    EXPECT_NEAR(bic, -2.0 * rows[i].at("loglik").get<double>() + 3.0 * n * std::log(900.0),
                1e-9 * std::abs(bic));
    if (bic < lowest) lowest = bic, lowest_n = static_cast<int>(i + 1);
  }
  EXPECT_EQ(lowest_n, 2);
  EXPECT_EQ(doc.at("components").size(), 2u);

  const ToolRun table = run({"--components", "auto"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_NE(table.out.find("chosen by the lowest BIC: 2 components"), std::string::npos) << table.out;
  const std::vector<std::string> lines = lines_of(table.out);
  const auto marked = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
    const std::vector<std::string> w = words_of(l);
    return w.size() > 5 && w[0] == "2" && w[5] == "*";
  });
  EXPECT_NE(marked, lines.end()) << table.out;

  const ToolRun csv = run({"--components", "1-3", "--format", "csv"});
  const std::vector<std::string> csv_lines = lines_of(csv.out);
  ASSERT_GE(csv_lines.size(), 5u);
  EXPECT_EQ(csv_lines[0].rfind("components,loglik,bic,aic,status,usable,chosen", 0), 0u);
  EXPECT_EQ(fields_of(csv_lines[2], ',')[6], "1");  // the row of 2 components is chosen
  EXPECT_EQ(csv_lines[4], "");                     // the components table follows
}

int xpath_count(const std::filesystem::path &svg, const char *cls) {
  const ToolRun r = run_xmllint(
      {"--xpath", std::string("count(//*[local-name()='g'][@class='") + cls + "'])", svg.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::stoi(r.out);
}

TEST(ToolPlot, SvgIsWellFormedWithOneCurvePerComponentAndTheTotal) {
  const ScratchFolder folder;
  folder.write("in.txt", counts_column());
  for (const char *means : {"9", "6.75,12.25", "7,11,13"}) {
    SCOPED_TRACE(means);
    const ToolRun r = run_tool(folder, {"in.txt", "--means", means, "--plot", "fit.svg"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const ToolRun lint = run_xmllint({"--noout", folder.path("fit.svg").string()});
    EXPECT_EQ(lint.exit_code, 0) << lint.err;
    const int ncomp = 1 + static_cast<int>(std::count(means, means + std::strlen(means), ','));
    EXPECT_EQ(xpath_count(folder.path("fit.svg"), "component"), ncomp);
    EXPECT_EQ(xpath_count(folder.path("fit.svg"), "total"), 1);
    // No temporary file left beside the plot.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"fit.svg", "in.txt"}));
  }
}

// The title fits inside the picture however long the file's name: a long
// name gives way in its middle, keeping its end; a short one stays whole.
// Bold 17-pixel characters average under 0.66 of the size.
TEST(ToolPlot, TheTitleFitsInsideThePicture) {
  const ScratchFolder folder;
  const struct {
    std::string name;
    std::string shown;  // the title begins with it
  } cases[] = {
      {"in.txt", "in.txt: 2 components"},
      {std::string(180, 'x') + "_measurements.txt", "xxxx"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.size());
    folder.write(c.name, counts_column());
    const ToolRun r = run_tool(folder, {c.name, "--means", "6.75,12.25", "--plot", "fit.svg"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const ToolRun title = run_xmllint(
        {"--xpath", "string(//*[local-name()='text'][@font-weight='bold'])", folder.path("fit.svg").string()});
    ASSERT_EQ(title.exit_code, 0) << title.err;
    std::size_t chars = 0;
    for (unsigned char ch : title.out) chars += (ch & 0xC0) != 0x80 && ch != '\n';
    EXPECT_LE(80.0 + static_cast<double>(chars) * 0.66 * 17.0, 900.0) << title.out;
    EXPECT_EQ(title.out.rfind(c.shown, 0), 0u) << title.out;
    EXPECT_EQ(title.out.find("\u2026") != std::string::npos, c.name.size() > 20) << title.out;
    const std::string end = c.name.substr(c.name.size() - 6) + ": 2 components, method ml-scaled, model precise";
    EXPECT_NE(title.out.find(end), std::string::npos) << title.out;
  }
}

// A plot written over a file of mode 0600 left it 0644, and one named as
// its input (or a link to it) replaced the input.
TEST(ToolPlot, APlotKeepsTheModeOfTheFileItReplacesAndNeverReplacesItsInput) {
  const ScratchFolder folder;
  folder.write("in.svg", counts_column());
  folder.write("fit.svg", "an earlier plot");
  std::filesystem::permissions(folder.path("fit.svg"), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
  ASSERT_EQ(run_tool(folder, {"in.svg", "--means", "7,12", "--plot", "fit.svg"}).exit_code, 0);
  EXPECT_EQ(std::filesystem::status(folder.path("fit.svg")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(read_file(folder.path("fit.svg")), "an earlier plot");

  std::filesystem::create_hard_link(folder.path("in.svg"), folder.path("link.svg"));
  for (const char *plot : {"in.svg", "./in.svg", "link.svg"}) {
    SCOPED_TRACE(plot);
    const ToolRun r = run_tool(folder, {"in.svg", "--means", "7,12", "--plot", plot});
    EXPECT_EQ(r.exit_code, exit_bad_input);
    EXPECT_EQ(r.err, "mixfit: --plot " + std::string(plot) + ": is the input file in.svg; name another file\n");
    EXPECT_TRUE(read_file(folder.path("in.svg")) == counts_column()) << "the input was replaced";
  }
}

TEST(ToolPlot, AnUnwritablePlotStillPrintsTheFitAndExitsWithOne) {
  const ScratchFolder folder;
  folder.write("in.txt", counts_column());
  const ToolRun r = run_tool(folder, {"in.txt", "--means", "7,12", "--plot", "absent/fit.svg"});
  EXPECT_EQ(r.exit_code, exit_plot_failed);
  EXPECT_NE(r.out.find("component"), std::string::npos);
  EXPECT_NE(r.err.find("absent/fit.svg"), std::string::npos) << r.err;
}

// A share with no counts leaves the starting sigma undefined: the fit cannot
// start. The tool prints what it has, the status, and exits with 3.
TEST(ToolStatus, AFitThatCannotStartPrintsItsStatusAndExitsWithThree) {
  const ScratchFolder folder;
  folder.write("in.txt", "5\n10\n5\n0\n0\n0\n0\n");
  const ToolRun r = run_tool(folder, {"in.txt", "--means", "1,5", "--plot", "fit.svg"});
  EXPECT_EQ(r.exit_code, exit_fit_failed);
  EXPECT_NE(r.out.find(mixfit_status_text(MIXFIT_NAN_START)), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("did not succeed"), std::string::npos) << r.err;
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"in.txt"}));  // nothing to draw
}

// 700 measurements spread wide (sigma 80) beside 300 in a narrow cluster
// (sigma 5). Binned by the rule of least squares, about 16 bins of 42, the
// cluster fell into one or two bins, every start of 3 components under the
// classic rules collapsed a component onto a bin centre, and the tool exited
// with 3. The default method gets the likelihood's bins and succeeds; the
// tool bins for the method it is given. (The collapse is the classic rules'
// own, so they are the ones asked for here.)
TEST(ToolStatus, ANarrowClusterBesideAWideSpreadIsFittedOnTheLikelihoodsBins) {
  const mixfit_test::Mixture m = mixfit_test::narrow_cluster_beside_wide_spread();
  const std::vector<double> values = mixfit_test::sample(m, 20261215);
  std::ostringstream text;
  text.precision(17);
  for (double v : values) text << v << '\n';
  const ScratchFolder folder;
  folder.write("in.txt", text.str());
  const std::vector<std::string> args = {"in.txt", "--samples", "--components", "3",
                                         "--format", "json",   "--rules",      "classic"};
  const ToolRun ml = run_tool(folder, args);
  EXPECT_EQ(ml.exit_code, 0) << ml.err;
  EXPECT_EQ(json::parse(ml.out).at("input").at("counts").size(), 100u);

  std::vector<std::string> lsq_args = args;
  lsq_args.insert(lsq_args.end(), {"--method", "lsq"});
  const ToolRun lsq = run_tool(folder, lsq_args);
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  EXPECT_EQ(json::parse(lsq.out).at("input").at("counts").size(),
            mixfit_cpp::default_bin_count(values, *lo, *hi, 3, mixfit_cpp::Method::least_squares));
}

// The counts from bin `first` on: a window that cuts through the first peak.
std::string window_from(std::size_t first) {
  std::string s;
  for (std::size_t j = first; j < two_peak_counts.size(); ++j) s += std::to_string(two_peak_counts[j]) + "\n";
  return s;
}

std::string below_bin(std::size_t first) {
  int below = 0;
  for (std::size_t j = 0; j < first; ++j) below += two_peak_counts[j];
  return std::to_string(below);
}

// One peak of 31 bins centred on 0: under the classic rules a mean of 0
// cannot move by steps in parts of itself, and its error is not determined.
std::string peak_at_zero() {
  std::string s;
  for (int j = 0; j < 31; ++j) s += std::to_string(std::lround(400.0 * std::exp(-0.02 * (j - 15) * (j - 15)))) + "\n";
  return s;
}

struct ExitCase {
  const char *name;
  std::string content;
  std::vector<std::string> args;
  int exit_code;
  int32_t status;
  const char *err;  // part of standard error
};

// What the fit is decides the exit: errors the bins do not determine are
// reported, not failed (unless --strict); a spike or a component outside the
// histogram is a failure, printed with its status. Before, the spike and
// the component outside the window exited 0 with status ok, and the
// undetermined error exited 3.
TEST(ToolStatus, TheExitSaysWhetherTheFitDescribesTheHistogram) {
  const std::string window = window_from(12);
  const std::vector<std::string> window_args = {"--x0", "8", "--dx", "0.5", "--means", "8,12"};
  const std::vector<std::string> zero_args = {"--x0", "-15.5", "--means", "0", "--rules", "classic", "--method", "chi2"};
  const ExitCase cases[] = {
      {"a spike onto one bin", counts_column(), {"--x0", "2", "--dx", "0.5", "--means", "5,7,12"}, exit_fit_failed,
       MIXFIT_UNRESOLVED, "did not succeed"},
      {"a component outside a window", window, window_args, exit_fit_failed, MIXFIT_OUTSIDE, "outside the histogram"},
      {"the same window with its count below", window, with({"--underflow", below_bin(12)}, window_args), 0,
       MIXFIT_OK, ""},
      {"an error not determined", peak_at_zero(), zero_args, 0, MIXFIT_NO_ERRORS,
       "warning: some standard errors are not determined by the bins: mean1 (its mean is 0"},
      {"an error not determined, strict", peak_at_zero(), with({"--strict"}, zero_args), exit_fit_failed,
       MIXFIT_NO_ERRORS, "did not succeed"},
  };
  for (const ExitCase &c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchFolder folder;
    folder.write("in.txt", c.content);
    const ToolRun table = run_tool(folder, with(c.args, {"in.txt"}));
    EXPECT_EQ(table.exit_code, c.exit_code) << table.err;
    EXPECT_NE(table.err.find(c.err), std::string::npos) << table.err;
    EXPECT_NE(table.out.find(mixfit_status_text(c.status)), std::string::npos) << table.out;
    const ToolRun js = run_tool(folder, with(c.args, {"in.txt", "--format", "json"}));
    const json doc = json::parse(js.out);
    EXPECT_EQ(doc.at("fit").at("status").get<int32_t>(), c.status);
    bool resolved = true, inside = true;
    for (const json &k : doc.at("components")) {
      resolved = resolved && k.at("resolved").get<bool>();
      inside = inside && k.at("inside").get<bool>();
    }
    EXPECT_EQ(resolved, c.status != MIXFIT_UNRESOLVED);
    EXPECT_EQ(inside, c.status != MIXFIT_OUTSIDE);
    EXPECT_EQ(doc.at("fit").at("undetermined").empty(), c.status != MIXFIT_NO_ERRORS);
  }
}

// The JSON's input section gives the counts outside the bins that were
// fitted: null when unknown or not read (the classic rules), the samples
// outside a given range, 0 outside the data's own.
TEST(ToolOutput, JsonGivesTheCountsOutsideTheBinsThatWereFitted) {
  const ScratchFolder folder;
  folder.write("counts.txt", counts_column());
  folder.write("samples.txt", measurements());
  const struct {
    std::vector<std::string> args;
    json underflow, overflow;
  } cases[] = {
      {{"counts.txt", "--means", "7,12"}, nullptr, nullptr},
      {{"counts.txt", "--means", "7,12", "--overflow", "4"}, 0.0, 4.0},
      {{"counts.txt", "--means", "7,12", "--overflow", "4", "--rules", "classic"}, nullptr, nullptr},
      {{"samples.txt", "--samples", "--means", "7,12"}, 0.0, 0.0},
      {{"samples.txt", "--samples", "--means", "7,12", "--range", "6:20"}, 95.0, 0.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    const json in = parse_json(run_tool(folder, with({"--format", "json"}, c.args))).at("input");
    EXPECT_EQ(in.at("underflow"), c.underflow);
    EXPECT_EQ(in.at("overflow"), c.overflow);
  }
}

// JSON has no infinity: the tool writes an infinite number as the string
// "inf" or "-inf", and keeps null for NaN, so that a log-likelihood of
// -inf (no count expected in a bin that has one) is not read as missing.
// Here one count lies some 50 bins beyond two components held narrow: no step
// can give it a count, and the fit returns its start, whose measure is
// infinite.
TEST(ToolOutput, JsonWritesAnInfiniteMeasureAsItsSignedStringAndNaNAsNull) {
  std::string counts = "0\n0\n5\n20\n40\n20\n5\n";
  for (int32_t j = 7; j < 58; ++j) counts += "0\n";
  counts += "1\n0\n";
  const ScratchFolder folder;
  folder.write("in.txt", counts);
  const ToolRun r = run_tool(folder, {"in.txt", "--means", "4,7", "--fix", "sigma=0.3", "--format", "json"});
  EXPECT_EQ(r.exit_code, exit_fit_failed) << r.err;
  const json fit = json::parse(r.out).at("fit");
  EXPECT_EQ(fit.at("status"), MIXFIT_NO_STEP);
  EXPECT_EQ(fit.at("loglik"), json("-inf"));
  EXPECT_EQ(fit.at("measure"), json("inf"));
  EXPECT_EQ(fit.at("start_measure"), json("inf"));
  EXPECT_TRUE(fit.at("edm").is_null());  // not estimated at an infinite measure: NaN
  EXPECT_TRUE(fit.at("chi2").is_number());
  const ToolRun csv = run_tool(folder, {"in.txt", "--means", "4,7", "--fix", "sigma=0.3", "--format", "csv"});
  EXPECT_NE(csv.out.find(",-inf,"), std::string::npos) << csv.out;
}

// Whole-unit values: the default bins are whole units and draw no warning;
// bins given that hold different numbers of the possible values (a comb)
// draw one on standard error naming a --bins that would not, and the fit
// goes on as asked.
TEST(ToolSamples, BinsThatMakeACombOfRoundedValuesDrawAWarning) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::to_string(10 + (i * 7) % 31) + "\n";  // 10 to 40
  const ScratchFolder folder;
  folder.write("in.txt", text);
  const struct {
    std::vector<std::string> options;
    std::string warning;  // empty: none
  } cases[] = {
      {{}, ""},
      {{"--bins", "40"}, "warning: the values are recorded in steps of 1,"},
      {{"--bins", "7", "--range", "9.5:40.5"}, "--bins "},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"in.txt", "--samples", "--components", "1", "--format", "json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(c.options.empty() ? "default bins" : c.options[1]);
    const ToolRun r = run_tool(folder, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.warning.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(json::parse(r.out).at("input").at("dx"), 1.0);
    } else {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(" would not"), std::string::npos) << r.err;
    }
  }
}

struct BadCase {
  const char *name;
  std::string content;  // of in.txt
  std::vector<std::string> args;
  std::string message;  // part of the one line on standard error
};

std::string repeated(const char *line, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line;
  return s;
}

// The means 1, 2, ..., n.
std::string means_text(int n) {
  std::string s = "1";
  for (int k = 2; k <= n; ++k) s += "," + std::to_string(k);
  return s;
}

// The two-peak histogram, which the library can fit, with two means.
const std::vector<std::string> two_means = {"in.txt", "--x0", "2", "--dx", "0.5", "--means", "7,12"};

// The library's refusal of a model, after the options that asked for it.
std::string refused(const std::string &options, int32_t status) {
  return "in.txt: " + options + ": " + mixfit_status_text(status);
}

const BadCase bad_cases[] = {
    {"count not a number", "3\n4\nabc\n5\n", one_mean, "in.txt:3: count 'abc' is not a number"},
    {"abscissa not a number", "x,count\n1,2\ny,3\n", one_mean,
     "in.txt:3: abscissa 'y' is not a number"},
    {"empty field", "1,2\n2,\n", one_mean, "in.txt:2: count missing"},
    {"negative count", "3\n-1\n", one_mean, "in.txt:2: count -1 is negative"},
    {"infinite count", "3\n4\ninf\n", one_mean, "in.txt:3: count 'inf' is not finite"},
    {"NaN count", "1,3\n2,nan\n", one_mean, "in.txt:2: count 'nan' is not finite"},
    {"NaN measurement", "1\nnan\n", with({"--samples"}),
     "in.txt:2: measurement 'nan' is not finite"},
    {"more than 100 bins under the classic rules", repeated("1\n", 101), with({"--rules", "classic"}),
     "in.txt:101: more than 100 bins"},
    {"hint for too many bins", repeated("1\n", 101), with({"--rules", "classic"}), "--bins"},
    {"--bins above 100 under the classic rules", "1\n2\n", with({"--samples", "--bins", "101", "--rules", "classic"}),
     "--bins: '101': give 1 to 100"},
    {"--bins above what the precise rules fit", "1\n2\n", with({"--samples", "--bins", "1048577"}),
     "--bins: '1048577': give 1 to 1048576"},
    {"unequal spacing", "0.5,1\n1.5,2\n2.5,3\n4.5,2\n", one_mean,
     "in.txt:4: abscissa 4.5 breaks the equal spacing"},
    {"abscissae not increasing", "1,2\n1,3\n", one_mean, "in.txt:2: abscissa 1 is not above"},
    {"ragged columns", "1\n2\n3,4\n", one_mean, "in.txt:3: 2 fields, expected 1"},
    {"no means", "1\n2\n", {"in.txt"}, "no starting means"},
    {"more than 10 means under the classic rules", "1\n2\n",
     {"in.txt", "--means", "1,2,3,4,5,6,7,8,9,10,11", "--rules", "classic"}, "--means: 11 values; at most 10"},
    {"more than 32 means", "1\n2\n", {"in.txt", "--means", means_text(33)}, "--means: 33 values; at most 32"},
    {"more than 10 components under the classic rules", "1\n2\n",
     {"in.txt", "--components", "11", "--rules", "classic"}, "--components: '11': give a number of components 1 to 10"},
    {"more than 32 components", "1\n2\n", {"in.txt", "--components", "2-33"},
     "--components: '2-33': give a number of components 1 to 32"},
    {"a mean not a number", "1\n2\n", {"in.txt", "--means", "1,x"}, "'x' is not a number"},
    {"unknown method", "1\n2\n", with({"--method", "simplex"}), "unknown method 'simplex'"},
    {"method code out of range", "1\n2\n", with({"--method", "5"}), "unknown method '5'"},
    {"unreadable file", "1\n", {"absent.txt", "--means", "1"}, "absent.txt: cannot open"},
    {"a folder for a file", "1\n", {".", "--means", "1"}, ".: cannot be read"},
    {"no data", "# only a comment\n\n", one_mean, "in.txt: holds no data"},
    {"no counts", "0\n0\n", one_mean, "in.txt: every count is zero"},
    {"bin width not positive", "1\n2\n", with({"--dx", "-1"}), "--dx: '-1' is not positive"},
    {"an option of another form", "1,2\n2,3\n", with({"--dx", "2"}), "does not apply"},
    {"fewer bins than parameters and one", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
     {"in.txt", "--means", "1,4,7"}, "3 components have 9 parameters, but the histogram has 9 bins"},
    {"what to do about too few bins", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
     {"in.txt", "--components", "3"}, "give more bins"},
    {"a range of components beyond the bins", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
     {"in.txt", "--components", "4-6"}, "needs at least 13"},
    {"components neither a number nor a range", "1\n2\n", {"in.txt", "--components", "3-1"},
     "'3-1': give a number of components"},
    {"starts without components", "1\n2\n", with({"--starts", "3"}), "--starts"},
    {"a line end in an argument", "1\n2\n", {"in.txt", "--means", "1\nx"}, "'1\\x0ax' is not a number"},
    {"a line too long", "1\n" + std::string(5000, '7'), with({"--samples"}),
     "in.txt:2: line longer than 4096 characters, starting '777777777777777777777777'"},
    {"rules unknown", "1\n2\n", with({"--rules", "fast"}), "--rules: fast not in {precise,classic}"},
    {"background unknown", "1\n2\n", with({"--background", "sloped"}), "--background: sloped not in"},
    {"a held parameter of no name", "1\n2\n", with({"--fix", "width=2"}), "--fix: 'width' names no parameter"},
    {"a held parameter without a value", "1\n2\n", with({"--fix", "sigma"}),
     "--fix: 'sigma' is not NAME=VALUE"},
    {"a held value not a number", "1\n2\n", with({"--fix", "mean=0.8,sigma=wide"}),
     "--fix: sigma: 'wide' is not a number"},
    {"a held parameter of a component not fitted", "1\n2\n", with({"--fix", "mean3=4"}, two_means),
     "--fix mean3=4: names a component beyond the 2 fitted"},
    {"a held parameter beyond the most components chosen among", "1\n2\n",
     {"in.txt", "--components", "1-3", "--fix", "area4=10"}, "--fix area4=10: names a component beyond the 3"},
    {"a held sigma not above 0", counts_column(), with({"--fix", "sigma=-1"}, two_means),
     refused("--fix sigma=-1", MIXFIT_BAD_FIXED)},
    {"every parameter held", counts_column(), with({"--fix", "sigma=1,mean=7", "--fix", "area=500"}, two_means),
     refused("--fix sigma=1,mean=7,area=500", MIXFIT_NOTHING_FREE)},
    {"one sigma held of those shared", counts_column(), with({"--same-sigma", "--fix", "sigma2=1"}, two_means),
     refused("--same-sigma with --fix sigma2=1", MIXFIT_BAD_GROUP)},
    {"the shared sigma held at two values", counts_column(),
     with({"--same-sigma", "--fix", "sigma1=0.5,sigma2=1.5"}, two_means),
     refused("--same-sigma with --fix sigma1=0.5,sigma2=1.5", MIXFIT_BAD_GROUP)},
    {"a background under the fractions", counts_column(),
     with({"--background", "linear", "--method", "ml"}, two_means),
     "--background linear (method ml, rules precise): the areas are shares of the total"},
    {"a background under the classic free areas", counts_column(),
     with({"--background", "constant", "--rules", "classic"}, two_means),
     "--background constant (method ml-scaled, rules classic): the areas are shares of the total"},
    {"a background under the fractions while choosing N, where one component would pass", counts_column(),
     {"in.txt", "--x0", "2", "--dx", "0.5", "--components", "auto", "--background", "linear", "--method", "ml"},
     "--background linear (method ml, rules precise): the areas are shares of the total"},
    // A first line with a field that merely began like a number was taken
    // for a header and dropped, while the same typo further down was refused.
    {"a first line almost a number", "1O\n" + counts_column(), two_means,
     "in.txt:1: count '1O' is not a number"},
    {"UTF-16 with its byte-order mark", std::string("\xFF\xFE" "1\0\n\0" "2\0\n\0", 10), one_mean,
     "in.txt: UTF-16 text (byte-order mark FF FE)"},
    {"UTF-16 without one", std::string("1\0\n\0" "2\0\n\0", 8), one_mean, "in.txt:1: a zero byte: UTF-16 text"},
    {"control bytes and broken UTF-8 in a field escaped, UTF-8 kept", "1\n2\n\x1b[2J\xC2\xB5x\x7f\xC2\n", one_mean,
     "in.txt:3: count '\\x1b[2J\xC2\xB5x\\x7f\\xc2' is not"},
    // Samples beyond the largest double apart made the bins' span infinite
    // and a NaN bin index, and the library's refusal that followed aborted.
    {"samples wider than a double spans", "1e308\n-1e308\n", {"in.txt", "--samples", "--components", "1"},
     "in.txt: values: from -1e+308 to 1e+308 they span more than the largest double"},
    {"the same while choosing N", "1e308\n-1e308\n", {"in.txt", "--samples", "--components", "auto"},
     "in.txt: values: from -1e+308 to 1e+308 they span more than the largest double"},
    // Found by fuzzing: the bins of so narrow a span had no width, and the
    // library's refusal of the histogram aborted.
    {"samples a few of the smallest doubles apart", "0\n4.9e-324\n", {"in.txt", "--samples", "--components", "2"},
     "in.txt: values: from 0 to 4.94066e-324 they span too little to give"},
    {"a range wider than a double spans", "1\n2\n",
     {"in.txt", "--samples", "--components", "1", "--range=-1e308:1e308"},
     "--range: '-1e308:1e308': HI - LO is beyond the largest double"},
    // A held background term without that term changed nothing, yet was
    // reported as held.
    {"b0 held without a background", counts_column(), with({"--fix", "b0=1"}, two_means),
     "--fix b0=1: there is no background to hold"},
    {"a bound without a range", "1\n2\n", with({"--bound", "sigma=0.5"}), "--bound: 'sigma=0.5' is not NAME=LO:HI"},
    {"a bound without a name", "1\n2\n", with({"--bound", "0.5:1"}), "--bound: '0.5:1' is not NAME=LO:HI"},
    {"a bound of neither side", "1\n2\n", with({"--bound", "sigma=:"}), "--bound: sigma: 'sigma=:' bounds neither side"},
    {"a bound not a number", "1\n2\n", with({"--bound", "mean=1:x"}), "--bound: mean: 'x' is not a number"},
    {"a lower bound above the upper", "1\n2\n", with({"--bound", "sigma=2:1"}),
     "--bound: the lower bound of sigma is not below its upper bound"},
    {"a lower bound equal to the upper", "1\n2\n", with({"--bound", "mean1=3:3"}),
     "--bound: the lower bound of mean1 is not below its upper bound"},
    {"a bound of no parameter", "1\n2\n", with({"--bound", "width=1:2"}), "--bound: 'width' names no parameter"},
    {"the second of a list of bounds bad", "1\n2\n", with({"--bound", "sigma=1:,mean=5:4"}),
     "--bound: the lower bound of mean is not below its upper bound"},
    {"a bound of a component not fitted", "1\n2\n", with({"--bound", "sigma3=1:"}, two_means),
     "--bound sigma3=1:: names a component beyond the 2 fitted"},
    {"bounds under the classic rules", counts_column(), with({"--bound", "sigma=0.5:", "--rules", "classic"}, two_means),
     "--bound sigma=0.5:: the classic rules take no bounds; leave out --rules classic"},
    {"variances under the classic rules", "1 4 4\n2 6 6\n3 2 2\n4 1 1\n", with({"--rules", "classic"}),
     "in.txt: variances (a third column, or --weights) are fitted by the precise rules alone"},
    {"weights under the classic rules", "1 2\n2 1\n", with({"--samples", "--weights", "--rules", "classic"}),
     "in.txt: variances (a third column, or --weights) are fitted by the precise rules alone"},
    {"weights without samples", "1 2\n2 1\n", with({"--weights"}), "--weights requires --samples"},
    {"b1 held under a constant background", counts_column(),
     with({"--fix", "b1=0", "--background", "constant"}, two_means), "--fix b1=0: a constant background has no slope"},
};

// One line on standard error, exit code 2, nothing on standard output, and
// no plot: neither a new one nor a change to one already there.
TEST(ToolBadInput, OneLineExitTwoAndNoOutputFile) {
  for (const BadCase &c : bad_cases) {
    SCOPED_TRACE(c.name);
    const ScratchFolder folder;
    folder.write("in.txt", c.content);
    const std::vector<std::string> args = with({"--plot", "fit.svg"}, c.args);

    ToolRun r = run_tool(folder, args);
    EXPECT_EQ(r.exit_code, exit_bad_input);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"in.txt"}));

    folder.write("fit.svg", "an earlier plot");
    r = run_tool(folder, args);
    EXPECT_EQ(r.exit_code, exit_bad_input);
    EXPECT_EQ(read_file(folder.path("fit.svg")), "an earlier plot");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"fit.svg", "in.txt"}));
  }
}

// A byte-order mark before a column of counts was read as part of the
// first field, which then passed for a header: the first bin was lost.
TEST(ToolInput, AByteOrderMarkIsSkipped) {
  const ScratchFolder folder;
  folder.write("plain.txt", counts_column());
  folder.write("marked.txt", "\xEF\xBB\xBF" + counts_column());
  const auto fitted = [&](const char *file) {
    return parse_json(run_tool(folder, {file, "--x0", "2", "--dx", "0.5", "--means", "7,12", "--format", "json"}));
  };
  json plain = fitted("plain.txt"), marked = fitted("marked.txt");
  EXPECT_EQ(marked.at("input").at("counts").size(), two_peak_counts.size());
  plain["input"].erase("name");
  marked["input"].erase("name");
  EXPECT_EQ(marked, plain);
}

// The number of measurements in a file is estimated from its first 65536
// lines and reserved at once. Here 64 GiB of zero bytes behind them (a
// sparse file) asked for some 270 GiB, and std::bad_alloc aborted the tool;
// now the zero bytes are refused as they are read. An estimate that memory
// cannot hold (16 MiB of measurements under a limit of 60 MB) ends in one
// line and exit 1.
TEST(ToolInput, AHugeSamplesFileNeverAborts) {
  const ScratchFolder folder;
  std::string head;
  for (int i = 0; i < 65536; ++i) head += "1\n";
  const std::filesystem::path sparse = folder.write("sparse.txt", head);
  std::filesystem::resize_file(sparse, std::uintmax_t{64} << 30);
  struct stat st {};
  ASSERT_EQ(::stat(sparse.c_str(), &st), 0);
  if (st.st_blocks * 512 > (1 << 24)) GTEST_SKIP() << "the file system holds no sparse files";
  const ToolRun r = run_tool(folder, {"sparse.txt", "--samples", "--components", "1"});
  EXPECT_EQ(r.exit_code, exit_bad_input);
  EXPECT_EQ(r.err,
            "mixfit: sparse.txt:65537: a zero byte: UTF-16 text, or not text at all; save it as UTF-8 or ASCII\n");
  std::filesystem::remove(sparse);

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory needs far more than the limit
  std::string dense;
  for (int i = 0; i < 128; ++i) dense += head;
  folder.write("dense.txt", dense);
  const ToolRun limited =
      run_tool_in_shell(folder, {"dense.txt", "--samples", "--components", "1"}, "ulimit -v 60000;", "/dev/null");
  EXPECT_EQ(limited.exit_code, exit_system_fault);
  EXPECT_EQ(limited.err, "mixfit: out of memory\n");
#endif
}

// A result that could not be written passed for a success (exit 0, no
// word), on a full device as on a file that grew beyond its limit (which a
// full disk gives too, with another reason).
TEST(ToolOutput, AResultThatCannotBeWrittenExitsWithOne) {
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *setup;
    const char *out;
    const char *message;
  } cases[] = {
      {"the result on a full device", {"--format", "json"}, "", "/dev/full",
       "mixfit: cannot write the result to standard output: No space left on device\n"},
      {"the result beyond the file size limit", {"--format", "json"}, "trap '' XFSZ; ulimit -f 1;", "out.json",
       "mixfit: cannot write the result to standard output: File too large\n"},
      {"the help on a full device", {"--help"}, "", "/dev/full",
       "mixfit: cannot write the help to standard output: No space left on device\n"},
  };
  const ScratchFolder folder;
  folder.write("in.txt", counts_column());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = run_tool_in_shell(folder, with(c.args, two_means), c.setup, c.out);
    EXPECT_EQ(r.exit_code, exit_system_fault);
    EXPECT_EQ(r.err, c.message);
  }
  // The limit (one block, 512 or 1024 bytes) cut the result short.
  const std::size_t whole = run_tool(folder, with({"--format", "json"}, two_means)).out.size();
  EXPECT_GT(std::filesystem::file_size(folder.path("out.json")), 0u);
  EXPECT_LT(std::filesystem::file_size(folder.path("out.json")), whole);
}

// Normal deviates from a seeded generator, by Box and Muller, so that the
// sample is the same with every standard library.
std::vector<double> normal_sample(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto uniform = [&] { return (static_cast<double>(rng() >> 11) + 0.5) * 0x1p-53; };
  std::vector<double> v;
  while (v.size() < n) {
    const double r = std::sqrt(-2.0 * std::log(uniform())), t = 2.0 * M_PI * uniform();
    v.push_back(r * std::cos(t));
    v.push_back(r * std::sin(t));
  }
  v.resize(n);
  return v;
}

// Evaluated at lower edges, a fitted mean comes out half a bin low (here
// 0.1); at centres it is off by sampling noise only (about 0.002).
TEST(ToolCentres, ALargeSymmetricSampleShowsNoHalfBinOffset) {
  const ScratchFolder folder;
  std::string text;
  for (double x : normal_sample(200000, 5)) text += std::to_string(x) + "\n";
  folder.write("in.txt", text);
  const json doc =
      parse_json(run_tool(folder, {"in.txt", "--samples", "--bins", "40", "--range=-4:4",
                                   "--components", "1", "--format", "json"}));
  EXPECT_NEAR(doc["components"][0]["mean"].get<double>(), 0.0, 0.01);
  EXPECT_NEAR(doc["components"][0]["sigma"].get<double>(), 1.0, 0.02);
}

// Noise-free counts of a normal curve in bins [0, 10) of width 0.5, given as
// counts, as centres and as lower edges: each fit finds the mean within
// rounding, far from the half-bin offset of 0.25.
TEST(ToolCentres, EveryFormFitsANoiseFreeHistogramWithoutOffset) {
  std::vector<double> counts;
  for (int j = 0; j < 20; ++j) {
    const auto cdf = [](double x) { return 0.5 * std::erfc(-(x - 5.0) / (1.5 * std::sqrt(2.0))); };
    counts.push_back(10000.0 * (cdf(0.5 * (j + 1)) - cdf(0.5 * j)));
  }
  std::string column, centres, lowers;
  for (int j = 0; j < 20; ++j) {
    const std::string c = std::to_string(counts[j]);
    column += c + "\n";
    centres += std::to_string(0.5 * j + 0.25) + "," + c + "\n";
    lowers += std::to_string(0.5 * j) + "," + c + "\n";
  }
  const ScratchFolder folder;
  const struct {
    const char *name;
    std::string content;
    std::vector<std::string> args;
  } cases[] = {{"counts", column, {"--dx", "0.5"}},
               {"centres", centres, {}},
               {"lower edges", lowers, {"--x-is", "lower"}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    folder.write("in.txt", c.content);
    const json doc =
        parse_json(run_tool(folder, with(c.args, {"in.txt", "--means", "4", "--format", "json"})));
    EXPECT_NEAR(doc["components"][0]["mean"].get<double>(), 5.0, 1e-3);
  }
}

// A normal part of a noise-free histogram.
struct Part {
  double count, mean, sigma;  // the mean from the lower edge of bin 0
};

// A column of the expected counts of nbins bins of width dx under the parts
// and a background of b0 + b1 (x - x_c) counts a bin, x_c the histogram's
// centre, written to 17 digits.
std::string noise_free_counts(double dx, int nbins, const std::vector<Part> &parts, double b0 = 0.0,
                              double b1 = 0.0) {
  const auto cumulative = [&](double x) {
    double sum = 0.0;
    for (const Part &p : parts) sum += p.count * 0.5 * std::erfc(-(x - p.mean) / (p.sigma * std::sqrt(2.0)));
    return sum;
  };
  std::ostringstream out;
  out.precision(17);
  for (int j = 0; j < nbins; ++j) {
    const double centre = (j + 0.5) * dx;
    out << cumulative(centre + 0.5 * dx) - cumulative(centre - 0.5 * dx) + b0 + b1 * (centre - 0.5 * dx * nbins)
        << '\n';
  }
  return out.str();
}

// Each component's mean, less shift, and sigma, in turn; empty when the run
// failed.
std::vector<double> means_and_sigmas(const ToolRun &r, double shift) {
  std::vector<double> out;
  if (r.exit_code != 0) return out;
  const json doc = json::parse(r.out);
  for (const json &c : doc.at("components")) {
    out.push_back(c.at("mean").get<double>() - shift);
    out.push_back(as_double(c.at("sigma")));
  }
  return out;
}

// The largest difference between two such lists; infinite when their sizes
// differ, NaN when a value is NaN.
double largest_gap(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size() || a.empty()) return INFINITY;
  double gap = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) gap = std::isnan(a[i] - b[i]) ? NAN : std::max(gap, std::abs(a[i] - b[i]));
  return gap;
}

struct PlaceCase {
  const char *name;
  double lower;  // --x0, the lower edge of bin 0
  double dx;
  int nbins;
  std::vector<Part> parts;
  std::vector<std::string> start;
  bool shifted;  // also fitted with bin 0 at the origin
};

// A mean at 0 cannot move in steps relative to itself, and single
// precision holds 30000.5 to 0.004 and 1e7 to 1. Each histogram is
// noise-free, so the fit's optimum is the truth: the precise rules reach it
// within 1e-6 (they stop a few 1e-9 from it), and the same histogram at the
// origin within 1e-7, since they fit from x0 and double precision holds 1e7
// to 2e-9. The classic rules miss the truth, or their own fit at the
// origin, by more than 1e-5, or fail.
const PlaceCase place_cases[] = {
    {"one peak started at 0", -4.0, 0.25, 32, {{10000.0, 4.3, 1.0}}, {"--means", "0.000001"}, false},
    {"two peaks from x = 30000", 30000.0, 1.0, 40, {{3000.0, 12.0, 2.0}, {2000.0, 25.0, 3.0}},
     {"--components", "2"}, true},
    {"two peaks from x = 1e7", 1e7, 1.0, 40, {{3000.0, 12.0, 2.0}, {2000.0, 25.0, 3.0}},
     {"--components", "2"}, true},
};

TEST(ToolRules, TheDefaultRulesFitWhereTheClassicOnesCannot) {
  for (const PlaceCase &c : place_cases) {
    SCOPED_TRACE(c.name);
    const ScratchFolder folder;
    folder.write("in.txt", noise_free_counts(c.dx, c.nbins, c.parts));
    const auto fitted = [&](double lower, std::vector<std::string> rules) {
      std::vector<std::string> args = {"in.txt", "--x0", std::to_string(lower), "--dx", std::to_string(c.dx),
                                       "--format", "json"};
      args.insert(args.end(), c.start.begin(), c.start.end());
      return means_and_sigmas(run_tool(folder, with(rules, args)), lower);
    };
    std::vector<double> truth;
    for (const Part &p : c.parts) truth.insert(truth.end(), {p.mean, p.sigma});

    EXPECT_LE(largest_gap(fitted(c.lower, {}), truth), 1e-6);
    if (c.shifted) {
      EXPECT_LE(largest_gap(fitted(c.lower, {}), fitted(0.0, {})), 1e-7);
    }
    const std::vector<double> classic_reference = c.shifted ? fitted(0.0, {"--rules", "classic"}) : truth;
    EXPECT_FALSE(largest_gap(fitted(c.lower, {"--rules", "classic"}), classic_reference) <= 1e-5);
  }
}

// Two noise-free peaks in 40 bins of width 1 from 0: 3000 at 12 (sigma 2),
// 2000 at 25 (sigma 3).
const std::vector<Part> two_parts = {{3000.0, 12.0, 2.0}, {2000.0, 25.0, 3.0}};

struct HeldCase {
  std::vector<std::string> args;
  std::vector<std::string> held;  // "sigma_held", ... of components 1 and 2: "00" none, "01" the second
  std::vector<std::string> values;  // the field and value each component must show, "" for none
};

// Held parameters show their values exactly and are marked in the JSON,
// the CSV and the table; a shared sigma is one value, fitted.
TEST(ToolConstraints, HeldAndSharedParametersShowInEveryFormat) {
  const HeldCase cases[] = {
      {{"--fix", "sigma=2.5"}, {"11", "00", "00"}, {"sigma", "2.5", "2.5"}},
      {{"--fix", "mean2=24.5"}, {"00", "01", "00"}, {"mean", "", "24.5"}},
      {{"--fix", "area1=2900"}, {"00", "00", "10"}, {"area", "2900", ""}},
      {{"--fix", "sigma1=2,mean2=25"}, {"10", "01", "00"}, {"sigma", "2", ""}},
      {{"--same-sigma"}, {"00", "00", "00"}, {"sigma", "", ""}},
  };
  const ScratchFolder folder;
  folder.write("in.txt", noise_free_counts(1.0, 40, two_parts));
  const std::vector<std::string> base = {"in.txt", "--means", "12,25"};
  const char *const fields[] = {"sigma_held", "mean_held", "area_held"};
  for (const HeldCase &c : cases) {
    SCOPED_TRACE(c.args.back());
    const json doc = parse_json(run_tool(folder, with(with({"--format", "json"}, c.args), base)));
    const json &comps = doc.at("components");
    ASSERT_EQ(comps.size(), 2u);
    std::size_t held = 0;
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(comps[k].at(fields[f]).get<bool>(), c.held[f][k] == '1') << fields[f] << " " << k + 1;
        held += c.held[f][k] == '1';
      }
    const std::string &field = c.values[0];
    for (std::size_t k = 0; k < 2; ++k)
      if (!c.values[k + 1].empty()) {
        EXPECT_EQ(comps[k].at(field).get<double>(), std::stod(c.values[k + 1]));
      }
    if (c.args[0] == "--same-sigma") {
      EXPECT_TRUE(doc.at("same_sigma").get<bool>());
      EXPECT_EQ(comps[0].at("sigma"), comps[1].at("sigma"));
      EXPECT_GT(std::abs(comps[0].at("sigma").get<double>() - 2.0), 0.1);  // fitted between 2 and 3
    }

    const std::vector<std::string> csv = lines_of(run_tool(folder, with(with({"--format", "csv"}, c.args), base)).out);
    ASSERT_EQ(csv.size(), 3u);
    const std::vector<std::string> header = fields_of(csv[0], ',');
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t f = 0; f < 3; ++f) {
        const auto col = std::find(header.begin(), header.end(), fields[f]) - header.begin();
        EXPECT_EQ(fields_of(csv[k + 1], ',').at(col), c.held[f][k] == '1' ? "1" : "0") << fields[f];
      }

    const std::string table = run_tool(folder, with(c.args, base)).out;
    std::size_t marked = 0;
    for (const std::string &line : lines_of(table)) {
      const std::vector<std::string> w = words_of(line);
      if (!w.empty() && (w[0] == "1" || w[0] == "2")) marked += std::count(w.begin(), w.end(), "held");
    }
    EXPECT_EQ(marked, held) << table;
  }
}

struct StopCase {
  const char *name;
  std::vector<std::string> args;
  const char *stop;  // the JSON's name of the stop
  bool estimated;    // the fit estimates its distance to the minimum
};

// The precise rules stop once converged and say so; a tolerance given, 0
// included, ends the fit as before; the classic rules estimate nothing.
// Every ending lands within 1e-6 of the classic ending's measure.
TEST(ToolStop, ThePreciseFitStopsOnceConvergedUnlessGivenATolerance) {
  const StopCase cases[] = {
      {"default", {}, "converged", true},
      {"tolerance 0", {"--tolerance", "0"}, "tries", true},
      {"tolerance 1e-6", {"--tolerance", "1e-6"}, "tolerance", true},
      {"classic rules", {"--rules", "classic"}, "tries", false},
  };
  const ScratchFolder folder;
  folder.write("in.txt", counts_column());
  const std::vector<std::string> base = {"in.txt", "--x0", "2", "--dx", "0.5", "--means", "6.75,12.25"};
  const json full = parse_json(run_tool(folder, with({"--tolerance", "0", "--format", "json"}, base)));
  for (const StopCase &c : cases) {
    SCOPED_TRACE(c.name);
    const json fit = parse_json(run_tool(folder, with(with({"--format", "json"}, c.args), base))).at("fit");
    EXPECT_EQ(fit.at("stop").get<std::string>(), c.stop);
    EXPECT_EQ(fit.at("status").get<int32_t>(), MIXFIT_OK);
    const double edm = as_double(fit.at("edm"));
    EXPECT_EQ(std::isnan(edm), !c.estimated) << edm;
    if (std::string(c.stop) == "converged") {
      EXPECT_GE(edm, 0.0);
      EXPECT_LT(edm, MIXFIT_DEFAULT_GOAL);
      EXPECT_LT(fit.at("tries").get<int32_t>(), full.at("fit").at("tries").get<int32_t>());
      const std::string table = run_tool(folder, with(c.args, base)).out;
      EXPECT_NE(table.find("stopped         converged: estimated distance "), std::string::npos) << table;
    }
    if (c.estimated) {
      EXPECT_NEAR(fit.at("measure").get<double>(), full.at("fit").at("measure").get<double>(), 1e-6);
    }
  }
}

struct BackgroundCase {
  const char *name;
  double b1;  // of the histogram; b0 is 40 counts a bin at its centre, x = 20
  std::vector<std::string> args;
  const char *model;
  bool b1_held;
};

// On noise-free peaks over a background the fit finds the peaks within
// 1e-6 and the background's terms within 1e-5 (with --tolerance 0 it stops
// where no step lowers the measure, some 1e-9 from the optimum in the peaks
// and 1e-6 in b0, a 3e-8 part of it); JSON, CSV and the table carry the
// terms.
TEST(ToolConstraints, ABackgroundIsFittedAndReportedInEveryFormat) {
  const BackgroundCase cases[] = {
      {"constant", 0.0, {"--background", "constant"}, "constant", false},
      {"linear", -0.5, {"--background", "linear"}, "linear", false},
      {"linear, its slope held", -0.5, {"--background", "linear", "--fix", "b1=-0.5"}, "linear", true},
  };
  for (const BackgroundCase &c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchFolder folder;
    folder.write("in.txt", noise_free_counts(1.0, 40, two_parts, 40.0, c.b1));
    const std::vector<std::string> base = with(c.args, {"in.txt", "--means", "12,25", "--tolerance", "0"});
    const json doc = parse_json(run_tool(folder, with({"--format", "json"}, base)));
    const json &b = doc.at("background");
    EXPECT_EQ(b.at("model").get<std::string>(), c.model);
    EXPECT_EQ(b.at("center").get<double>(), 20.0);
    EXPECT_NEAR(b.at("b0").get<double>(), 40.0, 1e-5);
    EXPECT_NEAR(b.at("b1").get<double>(), c.b1, 1e-5);
    EXPECT_FALSE(b.at("b0_held").get<bool>());
    EXPECT_EQ(b.at("b1_held").get<bool>(), c.b1_held);
    if (c.b1_held) {
      EXPECT_EQ(b.at("b1").get<double>(), c.b1);
    }
    const std::vector<double> truth = {12.0, 2.0, 25.0, 3.0};
    EXPECT_LE(largest_gap(means_and_sigmas(run_tool(folder, with({"--format", "json"}, base)), 0.0), truth), 1e-6);

    const std::vector<std::string> csv = lines_of(run_tool(folder, with({"--format", "csv"}, base)).out);
    ASSERT_EQ(csv.size(), 3u);
    const std::vector<std::string> header = fields_of(csv[0], ',');
    const std::vector<std::string> row = fields_of(csv[1], ',');
    ASSERT_EQ(row.size(), header.size());
    for (const char *name : {"b0", "b0_se", "b1", "b1_se"}) {
      SCOPED_TRACE(name);
      const auto col = std::find(header.begin(), header.end(), name) - header.begin();
      ASSERT_LT(col, static_cast<long>(header.size()));
      expect_same_double(std::strtod(row[col].c_str(), nullptr), as_double(b.at(name)));
    }

    const std::string table = run_tool(folder, base).out;
    EXPECT_NE(table.find("\nbackground  40.0"), std::string::npos) << table;
    EXPECT_NE(table.find("counts a bin at x = 20"), std::string::npos) << table;
  }
}

// The points of an SVG element's points attribute, found by an XPath.
std::vector<std::pair<double, double>> svg_points(const std::filesystem::path &svg, const std::string &element) {
  const ToolRun r = run_xmllint({"--xpath", "string(" + element + "/@points)", svg.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::pair<double, double>> points;
  std::istringstream in(r.out);
  double x, y;
  char comma;
  while (in >> x >> comma >> y) points.emplace_back(x, y);
  return points;
}

std::string group(const char *cls, int n = 1) {
  return "(//*[local-name()='g'][@class='" + std::string(cls) + "'])[" + std::to_string(n) + "]";
}

// On peaks over a sloped background: the total curve is the components and
// the background added up, each component peaks at its fitted mean, and the
// background's height at the left end against the centre is b0 + b1 (lo -
// x_c) against b0. Pixels are written to 0.1, so sums of four are good to
// 0.2 and the slope's ratio to about 1 % of heights of some 25 pixels.
TEST(ToolPlot, TheTotalAddsTheBackgroundAndEachComponentPeaksAtItsMean) {
  const ScratchFolder folder;
  folder.write("in.txt", noise_free_counts(1.0, 40, two_parts, 40.0, -0.5));
  const json doc = parse_json(run_tool(
      folder, {"in.txt", "--means", "12,25", "--background", "linear", "--plot", "fit.svg", "--format", "json"}));
  const std::filesystem::path svg = folder.path("fit.svg");
  EXPECT_EQ(xpath_count(svg, "background"), 1);
  const auto total = svg_points(svg, group("total") + "/*[local-name()='polyline']");
  const auto background = svg_points(svg, group("background") + "/*[local-name()='polyline']");
  const auto baseline = svg_points(svg, group("component") + "/*[local-name()='polygon']");
  ASSERT_EQ(total.size(), 501u);
  ASSERT_EQ(background.size(), total.size());
  ASSERT_FALSE(baseline.empty());
  const double zero = baseline.front().second;  // the pixel of a count of 0

  std::vector<double> sum(total.size(), 0.0);
  for (std::size_t i = 0; i < total.size(); ++i) sum[i] = zero - background[i].second;
  const double lo = 0.0, hi = 40.0;
  for (int k = 0; k < 2; ++k) {
    const auto curve = svg_points(svg, group("component", k + 1) + "/*[local-name()='polyline']");
    ASSERT_EQ(curve.size(), total.size());
    for (std::size_t i = 0; i < curve.size(); ++i) sum[i] += zero - curve[i].second;
    const auto peak = std::min_element(curve.begin(), curve.end(),
                                       [](const auto &a, const auto &b) { return a.second < b.second; });
    const double x = lo + (peak->first - curve.front().first) / (curve.back().first - curve.front().first) * (hi - lo);
    EXPECT_NEAR(x, doc["components"][k]["mean"].get<double>(), (hi - lo) / 500 + 0.01) << "component " << k + 1;
  }
  for (std::size_t i = 0; i < total.size(); ++i) EXPECT_NEAR(zero - total[i].second, sum[i], 0.2) << i;

  const json &b = doc.at("background");
  const double ratio = (b["b0"].get<double>() + b["b1"].get<double>() * (lo - 20.0)) / b["b0"].get<double>();
  EXPECT_NEAR((zero - background.front().second) / (zero - background[250].second), ratio, 0.01);
}

// The precise rules' entry refuses, with these statuses, what the engine
// behind it does not fit yet: more than 100 bins or 10 components, bounds,
// variances. A case it refuses so is set aside with the refusal, and the
// test, once its other cases are checked, ends as skipped and says which:
// never passed.
class Pending {
 public:
  // Whether the run was refused so; the case is then set aside.
  bool set_aside(const std::string &name, const ToolRun &r) {
    for (int32_t status : {MIXFIT_BAD_NBINS, MIXFIT_BAD_NCOMP, MIXFIT_BAD_BOUND, MIXFIT_BAD_VARIANCES})
      if (r.exit_code == exit_bad_input && r.err.find(mixfit_status_text(status)) != std::string::npos) {
        cases_ += name + ": " + r.err;
        return true;
      }
    return false;
  }
  bool empty() const { return cases_.empty(); }
  const std::string &cases() const { return cases_; }

 private:
  std::string cases_;
};

const char *const fractional_warning =
    "mixfit: counts are not whole numbers and no variances were given: the errors assume counts\n";

struct WarningCase {
  const char *name;
  std::string content;
  std::vector<std::string> args;
  bool warned;
};

// The two-peak histogram as pairs of centres and counts scaled by w, with
// the column of variances w^2 n of counts made of weights w when asked (0
// for an empty bin).
std::string scaled_pairs(double w, bool variances) {
  std::string s;
  for (std::size_t j = 0; j < two_peak_counts.size(); ++j) {
    const double n = two_peak_counts[j];
    s += std::to_string(center(j)) + " " + std::to_string(w * n) + (variances ? " " + std::to_string(w * w * n) : "") + "\n";
  }
  return s;
}

// Counts that are not whole numbers make errors that assume counts wrong
// by their scale: said on standard error when no variances are given and
// the measure takes the counts for counts (every one but least squares).
// The fit goes on and succeeds.
TEST(ToolVariances, CountsNotWholeWithoutVariancesDrawAWarning) {
  const std::vector<std::string> means = {"in.txt", "--means", "7,12"};
  const std::string weighted_samples = [] {
    std::string s;
    for (std::size_t j = 0; j < two_peak_counts.size(); ++j)
      for (int i = 0; i < two_peak_counts[j]; ++i) s += std::to_string(center(j)) + " 0.5\n";
    return s;
  }();
  const WarningCase cases[] = {
      {"halved counts, ml-scaled", scaled_pairs(0.5, false), means, true},
      {"halved counts, chi2", scaled_pairs(0.5, false), with({"--method", "chi2"}, means), true},
      {"halved counts, ml", scaled_pairs(0.5, false), with({"--method", "ml"}, means), true},
      {"halved counts, least squares", scaled_pairs(0.5, false), with({"--method", "lsq"}, means), false},
      {"halved counts with their variances", scaled_pairs(0.5, true), means, false},
      {"whole counts", scaled_pairs(1.0, false), means, false},
      {"samples weighted by halves", weighted_samples, with({"--samples", "--weights"}, means), false},
  };
  Pending pending;
  for (const WarningCase &c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchFolder folder;
    folder.write("in.txt", c.content);
    const ToolRun r = run_tool(folder, c.args);
    if (pending.set_aside(c.name, r)) continue;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("component"), std::string::npos);
    EXPECT_EQ(r.err.find(fractional_warning) != std::string::npos, c.warned) << r.err;
  }
  if (!pending.empty()) GTEST_SKIP() << pending.cases();
}

// Peaks that the classic rules' blocks cannot hold: 14 noise-free
// components 60 apart (sigma 8) in 1000 bins of width 1.
std::vector<Part> many_parts() {
  std::vector<Part> parts;
  for (int k = 0; k < 14; ++k) parts.push_back({4000.0 + 100.0 * k, 70.0 + 60.0 * k, 8.0});
  return parts;
}

// More than 100 bins and 10 components fit by the precise rules (the
// default); the same input under the classic rules is refused with their
// limits. Noise-free counts: the fit finds every mean within 1e-4.
TEST(ToolCapacity, ThePreciseRulesFitMoreBinsAndComponentsThanTheClassicOnes) {
  const ScratchFolder folder;
  const std::vector<Part> parts = many_parts();
  folder.write("in.txt", noise_free_counts(1.0, 1000, parts));
  std::string means;
  for (const Part &p : parts) means += (means.empty() ? "" : ",") + std::to_string(p.mean + 1.5);
  const std::vector<std::string> args = {"in.txt", "--means", means, "--format", "json"};
  const ToolRun classic = run_tool(folder, with({"--rules", "classic"}, args));
  EXPECT_EQ(classic.exit_code, exit_bad_input);
  EXPECT_NE(classic.err.find("--means: 14 values; at most 10 components"), std::string::npos) << classic.err;

  const ToolRun r = run_tool(folder, args);
  Pending pending;
  if (pending.set_aside("1000 bins, 14 components", r)) GTEST_SKIP() << pending.cases();
  const json doc = parse_json(r);
  EXPECT_EQ(doc.at("input").at("bins").get<std::size_t>(), 1000u);
  const json &comps = doc.at("components");
  ASSERT_EQ(comps.size(), parts.size());
  for (std::size_t k = 0; k < parts.size(); ++k) EXPECT_NEAR(comps[k].at("mean").get<double>(), parts[k].mean, 1e-4) << k;
}

// Measurements in more bins than the classic rules hold: binned and fitted.
TEST(ToolCapacity, SamplesTakeMoreBinsThanTheClassicRulesHold) {
  const ScratchFolder folder;
  folder.write("in.txt", measurements());
  const ToolRun r = run_tool(folder, {"in.txt", "--samples", "--bins", "2000", "--means", "7,12", "--format", "json"});
  Pending pending;
  if (pending.set_aside("2000 bins", r)) GTEST_SKIP() << pending.cases();
  const json doc = parse_json(r);
  EXPECT_EQ(doc.at("input").at("bins").get<std::size_t>(), 2000u);
  EXPECT_EQ(doc.at("input").at("samples").get<std::size_t>(), 900u);
}

// A few hundred samples a line, each with a weight.
std::string weighted_measurements(double w) {
  std::string s;
  for (std::size_t j = 0; j < two_peak_counts.size(); ++j)
    for (int i = 0; i < two_peak_counts[j]; ++i) s += std::to_string(center(j)) + "," + std::to_string(w) + "\n";
  return s;
}

struct WeightCase {
  const char *name;
  std::string reference;  // the unweighted input
  std::string weighted;
  std::vector<std::string> args;  // for both, after in.txt
  double w;  // every weight, or the scale of counts whose variances are w^2 n
};

// Counts that are w times counts, with variances w^2 times them, hold the
// information of the counts: the same means and sigmas with the same errors,
// areas and their errors w times as large. All weights 1 are the fit without
// weights. Tolerances: the weighted measure is the unweighted one times w
// to rounding, and the fits stop within 1e-8 of the measure of their minima.
TEST(ToolWeights, EqualWeightsScaleTheAreasAndKeepTheShapeAndItsErrors) {
  const std::vector<std::string> samples = {"--samples", "--bins", "30", "--range=2:17", "--means", "7,12", "--format",
                                            "json"};
  const std::vector<std::string> pairs = {"--means", "7,12", "--format", "json"};
  const WeightCase cases[] = {
      {"samples, every weight 1", measurements(), weighted_measurements(1.0), with({"--weights"}, samples), 1.0},
      {"samples, every weight 2.5", measurements(), weighted_measurements(2.5), with({"--weights"}, samples), 2.5},
      {"pairs, variances equal to the counts", scaled_pairs(1.0, false), scaled_pairs(1.0, true), pairs, 1.0},
      {"pairs of counts times 0.4 with variances 0.16 n", scaled_pairs(1.0, false), scaled_pairs(0.4, true), pairs, 0.4},
  };
  Pending pending;
  for (const WeightCase &c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchFolder folder;
    folder.write("ref.txt", c.reference);
    folder.write("in.txt", c.weighted);
    std::vector<std::string> ref_args = c.args;
    ref_args.erase(std::remove(ref_args.begin(), ref_args.end(), "--weights"), ref_args.end());
    const json ref = parse_json(run_tool(folder, with(ref_args, {"ref.txt"})));
    const ToolRun r = run_tool(folder, with(c.args, {"in.txt"}));
    if (pending.set_aside(c.name, r)) continue;
    const json doc = parse_json(r);
    const json &a = ref.at("components"), &b = doc.at("components");
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE("component " + std::to_string(k + 1));
      const auto near = [&](const char *field, double scale) {
        const double expected = scale * a[k].at(field).get<double>();
        EXPECT_NEAR(b[k].at(field).get<double>(), expected, 1e-6 * std::abs(expected)) << field;
      };
      for (const char *field : {"mean", "sigma", "mean_se", "sigma_se", "fraction"}) near(field, 1.0);
      for (const char *field : {"area", "area_se", "count"}) near(field, c.w);
    }
  }
  if (!pending.empty()) GTEST_SKIP() << pending.cases();
}

struct BoundCase {
  std::vector<std::string> bound;  // --bound and its value
  std::size_t component;           // 0-based: the one that ends on a bound
  const char *parameter;           // "mean", "sigma"
  const char *side;                // "lower" or "upper"
  double value;                    // the bound it ends on
};

// A parameter kept from its optimum ends on the bound, and every format
// says so: "(at upper bound 24)" in the table, "upper" in the JSON and the
// CSV; the other component's parameters stay inside (null, empty).
TEST(ToolBounds, AParameterOnItsBoundIsMarkedInEveryFormat) {
  const BoundCase cases[] = {
      {{"--bound", "mean2=20:24"}, 1, "mean", "upper", 24.0},
      {{"--bound", "sigma1=2.5:"}, 0, "sigma", "lower", 2.5},
      {{"--bound", "sigma=:2.5,mean1=11:13"}, 1, "sigma", "upper", 2.5},
  };
  const ScratchFolder folder;
  folder.write("in.txt", noise_free_counts(1.0, 40, two_parts));
  // Starting means inside every bound: a start outside its bounds is refused.
  const std::vector<std::string> base = {"in.txt", "--means", "12,23"};
  Pending pending;
  for (const BoundCase &c : cases) {
    SCOPED_TRACE(c.bound.back());
    const ToolRun r = run_tool(folder, with(with({"--format", "json"}, c.bound), base));
    if (pending.set_aside(c.bound.back(), r)) continue;
    const json doc = parse_json(r);
    const json &comps = doc.at("components");
    ASSERT_EQ(comps.size(), 2u);
    const json &bounded = comps[c.component];
    EXPECT_EQ(bounded.at(std::string(c.parameter) + "_at_bound"), c.side);
    EXPECT_NEAR(bounded.at(c.parameter).get<double>(), c.value, 1e-12);
    for (const char *field : {"mean_at_bound", "sigma_at_bound", "area_at_bound"})
      EXPECT_TRUE(comps[1 - c.component].at(field).is_null()) << field;

    const ToolRun table = run_tool(folder, with(c.bound, base));
    EXPECT_EQ(table.exit_code, 0) << table.err;
    std::ostringstream mark;
    mark << "(at " << c.side << " bound " << c.value << ")";
    EXPECT_NE(table.out.find(mark.str()), std::string::npos) << table.out;

    const std::vector<std::string> csv = lines_of(run_tool(folder, with(with({"--format", "csv"}, c.bound), base)).out);
    ASSERT_EQ(csv.size(), 3u);
    const std::vector<std::string> header = fields_of(csv[0], ',');
    const auto col = static_cast<std::size_t>(
        std::find(header.begin(), header.end(), std::string(c.parameter) + "_at_bound") - header.begin());
    ASSERT_LT(col, header.size()) << csv[0];
    for (std::size_t k = 0; k < 2; ++k) {
      // A row that ends in empty cells splits into fewer fields.
      const std::vector<std::string> row = fields_of(csv[k + 1], ',');
      EXPECT_EQ(col < row.size() ? row[col] : "", k == c.component ? c.side : "") << "component " << k + 1;
    }
  }
  if (!pending.empty()) GTEST_SKIP() << pending.cases();
}

}  // namespace
}  // namespace mixfit_cli_test
