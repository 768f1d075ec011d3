// The mixfit command's options, and its run from arguments to exit status.
#include "run_tool.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "atomic_file.hpp"
#include "fit_output.hpp"
#include "fit_run.hpp"
#include "histogram_input.hpp"
#include "svg_plot.hpp"

namespace mixfit_cli {
namespace {

constexpr int exit_ok = 0;
constexpr int exit_plot_failed = 1;
constexpr int exit_system_fault = 1;  // the result could not be written, or memory ran out
constexpr int exit_bad_input = 2;
constexpr int exit_fit_failed = 3;

// Ordinary fits stop well before this, when no step lowers the measure.
constexpr int32_t default_maxiter = 500;

constexpr const char *help_intro =
    "Fits a mixture of 1 to 32 normal curves to a histogram of up to 1048576 equally spaced "
    "bins (10 and 100 under --rules classic), prints each component's mean, sigma and count "
    "with standard errors, and can draw the fit.";

constexpr const char *help_footer = R"(
Input (FILE, or - for standard input), one of three forms:
  counts        one count a line; bin j covers x0 + j*dx to x0 + (j+1)*dx:
                --x0 is the LOWER EDGE of the first bin (default 0), --dx the
                width (default 1)
  pairs         abscissa and count a line, separated by a comma, tabs or
                spaces, with an optional header line; the abscissae must be
                equally spaced; --x-is says whether they are bin centres
                (the default) or lower edges; a third column gives
                each bin's variance (precise rules)
  samples       with --samples: one measurement a line, binned into --bins
                equal bins over --range LO:HI (default: smallest to largest
                value, less a few far outliers); by default, for chi2 and
                lsq the larger of twice the Freedman-Diaconis count and
                Sturges' count, 10 to 100; for ml and ml-scaled 100; at
                least 3N + 2 for N components (the largest N asked for).
                Values recorded in steps (whole units, 0.1, ...) get bins
                a whole number of steps wide, edges halfway between
                possible values; bins given that hold different numbers
                of possible values draw a warning. With --weights, a
                measurement and its weight (finite, not negative) a
                line: a bin's count is the sum of its weights, its
                variance the sum of their squares (precise rules)
A '#' starts a comment. The first line is a header when no field in it
begins like a number. Counts must be finite and not negative.
Counts that are not whole numbers, with no variances, draw a warning: the
errors then assume counts.

The tool passes the library the centre of the first bin, whatever the
form, so a fitted mean is not shifted by half a bin.

Rules (--rules): precise (the default) fits in double precision, takes each
bin's expected count as the component's probability between the bin's edges
and moves the means in steps of their sigmas: unbiased on coarse bins, and
right for peaks at or near 0 or far from it (x = 30000, 1e7). classic fits by
the classic single-precision rules, each bin's density at its centre times
the width and means moved in parts of themselves, with the bits of mixfit_ex.

Stop: the precise rules stop once the fit has converged, when the estimated
distance to the minimum (1/2 g' C^-1 g from the gradient g and curvature C)
is below 1e-8 units of the measure; the table and the JSON report it. With
--tolerance T the fit ends as it did before that stop: after two steps in a
row that each lower the measure by less than T times it, or with T = 0 once
no step lowers it (the classic ending).

Constraints: --fix NAME=VALUE holds a parameter at VALUE while the others are
fitted (repeatable, or NAME=VALUE,NAME=VALUE): sigma, mean or area for every
component's, sigmaK, meanK or areaK for component K's (numbered by ascending
starting mean), b0 or b1 for the background's. A held area is a count, but
under --rules classic dx times a count for chi2 and lsq, and refused for
ml-scaled. --same-sigma fits one sigma for every component. --background
constant adds b0 counts to every bin, linear b0 + b1 (x - x_c), x_c the
histogram's centre; not under ml, nor under ml-scaled with --rules classic.

Methods (--method, name or code):
  ml-scaled, 4  Poisson likelihood with free areas (default): right for
                counts, including small and zero counts
  ml, 3         Poisson likelihood with the areas as fractions of the total
  chi2, 1       chi-square, sum of (count - model)^2 / model
  lsq, 2        least squares, sum of (count - model)^2
With one component, chi2, lsq and ml are fitted by the next method in this
order (lsq, ml, ml-scaled). Components are numbered by ascending starting mean.

Components: --means fits once from the given means. --components N fits from
up to --starts starting points (the picked means first, then quantiles,
maxima of the smoothed histogram, EM on the binned counts, spread seeds) and
keeps the lowest measure among usable fits. --components auto (1-6) or A-B
fits each N so and chooses the one with the lowest BIC = -2 loglik +
p ln(total count), p the parameters the fit determines (3N, less 1 where the
total is tied: ml, and ml-scaled under --rules classic; less the held and
shared ones, plus the background's); the table shows every N. N components
need at least 3N + 1 bins. The precise rules fit up to 32 components and
1048576 bins, the classic ones 10 and 100.

Outside the bins: with --samples the values below and above a given --range
are counted (none when the range is the data's own) and the model's tails
beyond the edges are fitted against them; for counts and pairs,
--underflow N and --overflow N give them (either one given, the other is 0).
Otherwise nothing is known there, and a fit with a component whose mean lies
beyond the bins ends with status 14: the bins do not determine it. Under
--rules classic the counts outside are not read.

A component whose sigma is below a quarter bin is unresolved (status 15): a
spike, not a fitted curve. --components never chooses such a fit over one
without, and --components auto counts an N only when its fit has none.

Exit status: 0 the fit succeeded: every parameter a number, nothing
unresolved or outside; some standard errors may be not determined by the
bins (status 13), which the table shows with the reason and a warning on
standard error says (--strict: exit 3 then); 1 the plot or the result could
not be written, or memory ran out; 2 bad input or options (nothing written); 3 the fit ended in
another status, which is printed with what the fit has.)";

struct Args {
  std::string file;
  bool samples = false;
  bool weights = false;
  double x0 = 0.0;
  double dx = 1.0;
  std::string x_is = "center";
  std::size_t bins = 0;
  std::string range;
  std::vector<double> means;
  std::string components;
  int32_t starts = mixfit_cpp::default_starts;
  std::string method = "ml-scaled";
  int32_t maxiter = default_maxiter;
  std::string format = "table";
  std::string plot;
  std::string rules = "precise";
  std::optional<double> tolerance;  // given: the fit ends by it (0: as the classic rules end)
  std::vector<std::string> fix;
  std::vector<std::string> bounds;
  bool same_sigma = false;
  std::string background = "none";
  double underflow = 0.0;
  double overflow = 0.0;
  bool strict = false;
};

// --starts beyond this buys nothing but time.
constexpr long long max_starts = 100;

// The options check their values against the precise rules' capacity,
// the larger, before the rules are known; the classic rules' smaller one
// (100 bins and 10 components, their blocks' room) is checked in the run.
constexpr int32_t most_components = MIXFIT_HISTOGRAM_MAX_COMP;
constexpr long long most_bins = MIXFIT_HISTOGRAM_MAX_BINS;

// How --components asked for the number of components.
struct ComponentCount {
  // min is the number that must fit into the histogram's bins. max is the one that default bins
  // leave room for and that held components are checked against. For a plain N they are equal.
  int32_t min = 0;
  int32_t max = 0;
  // This records how the option was written, not whether the ends differ: 3-3 sets it and goes
  // through run_choice with one candidate, while 3 goes through run_components.
  bool choose = false;  // choose within min..max (auto or A-B)
};

// auto chooses among these numbers of components.
constexpr ComponentCount auto_count = {1, 6, true};

std::optional<int32_t> parse_count(std::string_view text) {
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > most_components)
    return std::nullopt;
  return v;
}

// N, auto, or A-B with A <= B.
std::optional<ComponentCount> parse_components(const std::string &text) {
  if (text == "auto") return auto_count;
  // The first dash splits the text. 2-4 gives 2 and 4; -3 leaves an empty lower part, which
  // parse_count refuses; 1-2-3 leaves 2-3 as the upper part, which fails at its second dash.
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) {
    const auto n = parse_count(text);
    if (!n) return std::nullopt;
    return ComponentCount{*n, *n, false};
  }
  const auto lo = parse_count(std::string_view(text).substr(0, dash));
  const auto hi = parse_count(std::string_view(text).substr(dash + 1));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return ComponentCount{*lo, *hi, true};
}

// LO:HI with LO below HI (HI - LO may still be beyond the largest double).
std::optional<std::pair<double, double>> parse_range(const std::string &text) {
  // The search starts at the second character, so that :5, with no lower end, finds no colon and
  // is refused. In -5:5 the colon is found at position 2, giving -5 and 5.
  const std::size_t colon = text.find(':', 1);
  if (colon == std::string::npos) return std::nullopt;
  const auto lo = parse_number(std::string_view(text).substr(0, colon));
  const auto hi = parse_number(std::string_view(text).substr(colon + 1));
  // An empty range such as 3:3 is refused along with a reversed one, since the bins would have no
  // width.
  if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi) || !(*lo < *hi)) return std::nullopt;
  return std::make_pair(*lo, *hi);
}

// Numbers the library receives must be finite in single precision.
std::string check_number(const std::string &text, bool positive) {
  const std::optional<double> v = parse_number(text);
  if (!v) return "'" + text + "' is not a number";
  // A value can be a good double and still overflow a float: 1e39 is beyond the single-precision
  // maximum of about 3.4e38 and is refused, while 1e38 passes.
  if (!std::isfinite(static_cast<float>(*v)))
    return "'" + text + "' is not finite in single precision";
  if (positive && !(*v > 0.0)) return "'" + text + "' is not positive";
  return {};
}

// The flag is captured by value because the validator is stored in the option and runs during
// parsing, long after this call has returned.
CLI::Validator number_check(bool positive) {
  return CLI::Validator([positive](std::string &s) { return check_number(s, positive); },
                        positive ? "POSITIVE" : "NUMBER");
}

// A count outside the bins: a finite number, not negative.
CLI::Validator count_value_check() {
  return CLI::Validator(
      [](std::string &s) -> std::string {
        const std::optional<double> v = parse_number(s);
        if (!v || !std::isfinite(*v) || *v < 0.0) return "'" + s + "' is not a finite count, 0 or more";
        return {};
      },
      "COUNT");
}

std::string count_refusal(const std::string &text, long long most, const char *what) {
  return "'" + text + "': give 1 to " + std::to_string(most) + " " + what;
}

CLI::Validator count_check(long long most, const char *what) {
  return CLI::Validator(
      [most, what](std::string &s) -> std::string {
        long long v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || end != s.data() + s.size() || v < 1 || v > most)
          return count_refusal(s, most, what);
        return {};
      },
      "1.." + std::to_string(most));
}

std::string components_refusal(const std::string &text, int32_t most) {
  return "'" + text + "': give a number of components 1 to " + std::to_string(most) +
         ", auto, or a range such as 1-6";
}

// The NAME and the rest of NAME=...; throws std::invalid_argument naming
// the form the text should have.
std::pair<std::string, std::string> split_at_equals(const std::string &text, const char *form) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) throw std::invalid_argument("'" + text + "' is not " + form);
  return {text.substr(0, equals), text.substr(equals + 1)};
}

// The value of a parameter's option; throws std::invalid_argument naming
// the parameter.
double option_value(const std::string &name, const std::string &value) {
  const std::string bad = check_number(value, false);
  if (!bad.empty()) throw std::invalid_argument(name + ": " + bad);
  return *parse_number(value);
}

// Holds the parameter that NAME=VALUE names at VALUE; throws
// std::invalid_argument with a message that says what is wrong.
void hold_option(mixfit_cpp::Model &model, const std::string &text) {
  const auto [name, value] = split_at_equals(text, "NAME=VALUE");
  mixfit_cpp::hold(model, name, option_value(name, value));
}

// Bounds the parameter that NAME=LO:HI names, either side empty for none;
// throws std::invalid_argument with a message that says what is wrong (the
// library's for a name or a pair of bounds it refuses).
void bound_option(mixfit_cpp::Model &model, const std::string &text) {
  const auto [name, range] = split_at_equals(text, "NAME=LO:HI");
  const std::size_t colon = range.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("'" + text + "' is not NAME=LO:HI");
  const auto side = [&name = name](const std::string &value) {
    return value.empty() ? std::nullopt : std::optional<double>(option_value(name, value));
  };
  const std::optional<double> lower = side(range.substr(0, colon)), upper = side(range.substr(colon + 1));
  if (!lower && !upper) throw std::invalid_argument(name + ": '" + text + "' bounds neither side");
  mixfit_cpp::bound(model, name, lower, upper);
}

// Checks an option that names a parameter by applying it to a scratch model.
CLI::Validator parameter_check(void (*apply)(mixfit_cpp::Model &, const std::string &), const char *form) {
  return CLI::Validator(
      [apply](std::string &s) -> std::string {
        mixfit_cpp::Model scratch;
        try {
          apply(scratch, s);
        } catch (const std::invalid_argument &e) {
          return e.what();
        }
        return {};
      },
      form);
}

void define_model_options(CLI::App &app, Args &a) {
  app.add_option("--rules", a.rules,
                 "precise (double precision, bins integrated over their width, mean steps in "
                 "sigmas) or classic (the classic single-precision rules and bits)")
      ->capture_default_str()
      ->check(CLI::IsMember({"precise", "classic"}));
  app.add_option("--tolerance", a.tolerance,
                 "end the fit after two steps in a row that each lower the measure by less than "
                 "T times it; 0: once no step lowers it, as the classic rules end. Without it "
                 "the fit stops once it has converged")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--fix", a.fix,
                 "hold NAME=VALUE, e.g. sigma=0.8,mean2=10.2: sigma, mean, area (every "
                 "component's), sigmaK, meanK, areaK (component K), b0, b1; repeatable")
      ->delimiter(',')
      ->check(parameter_check(hold_option, "NAME=VALUE"));
  app.add_option("--bound", a.bounds,
                 "fit NAME within LO:HI, either side empty for none, e.g. sigma=0.5: or mean2=660:664; "
                 "names as for --fix; repeatable")
      ->delimiter(',')
      ->check(parameter_check(bound_option, "NAME=LO:HI"));
  app.add_flag("--same-sigma", a.same_sigma, "one sigma, fitted, for every component");
  app.add_option("--background", a.background,
                 "none, constant (b0 counts a bin) or linear (b0 + b1 (x - x_c), x_c the "
                 "histogram's centre)")
      ->capture_default_str()
      ->check(CLI::IsMember({"none", "constant", "linear"}));
}

void define_options(CLI::App &app, Args &a) {
  app.footer(help_footer);
  app.add_option("file", a.file, "histogram file, or - for standard input")->required();
  auto *samples = app.add_flag("--samples", a.samples, "the file holds raw measurements");
  app.add_flag("--weights", a.weights, "samples: each measurement is followed by its weight")->needs(samples);
  app.add_option("--bins", a.bins, "samples: number of bins")
      ->check(count_check(most_bins, "bins (the library's limit)"))
      ->needs(samples);
  app.add_option("--range", a.range, "samples: LO:HI, the range binned")
      ->check(CLI::Validator(
          [](std::string &s) -> std::string {
            const auto range = parse_range(s);
            if (!range) return "'" + s + "' is not LO:HI with LO < HI";
            if (!std::isfinite(range->second - range->first))
              return "'" + s + "': HI - LO is beyond the largest double, too wide to bin";
            return {};
          },
          "LO:HI"))
      ->needs(samples);
  app.add_option("--x0", a.x0, "counts: lower edge of the first bin")
      ->check(number_check(false))
      ->excludes(samples);
  app.add_option("--dx", a.dx, "counts: bin width")->check(number_check(true))->excludes(samples);
  app.add_option("--x-is", a.x_is, "pairs: the first column holds bin centres or lower edges")
      ->check(CLI::IsMember({"center", "lower"}))
      ->excludes(samples);
  app.add_option("--underflow", a.underflow, "counts, pairs: counts below the first bin, fitted (default: unknown)")
      ->check(count_value_check())
      ->excludes(samples);
  app.add_option("--overflow", a.overflow, "counts, pairs: counts above the last bin, fitted (default: unknown)")
      ->check(count_value_check())
      ->excludes(samples);
  app.add_flag("--strict", a.strict, "exit 3 when some standard errors are not determined (status 13)");
  auto *means = app.add_option("--means", a.means, "starting means, e.g. 2.0,4.3 (1 to 32; 1 to 10 under --rules classic)")
                    ->delimiter(',')
                    ->check(number_check(false));
  auto *components =
      app.add_option("--components", a.components,
                     "N: fit N components from several starts; auto or A-B: choose N by BIC "
                     "(auto is 1-6)")
          ->check(CLI::Validator(
              [](std::string &s) -> std::string {
                if (parse_components(s)) return {};
                return components_refusal(s, most_components);
              },
              "N|auto|A-B"))
          ->excludes(means);
  app.add_option("--starts", a.starts, "with --components: most starting points tried")
      ->capture_default_str()
      ->check(count_check(max_starts, "starts"))
      ->needs(components);
  app.add_option("--method", a.method, "chi2, lsq, ml or ml-scaled (or 1 to 4)")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string &s) {
            return mixfit_cpp::parse_method(s)
                       ? ""
                       : "unknown method '" + s + "': use chi2, lsq, ml or ml-scaled (or 1 to 4)";
          },
          "METHOD"));
  app.add_option("--maxiter", a.maxiter, "at most N+1 accepted steps; negative: none")
      ->capture_default_str();
  app.add_option("--format", a.format, "output: table, json or csv")
      ->capture_default_str()
      ->check(CLI::IsMember({"table", "json", "csv"}));
  app.add_option("--plot", a.plot, "draw the fit into FILE.svg")
      ->check(CLI::Validator(
          [](std::string &s) {
            const std::string ext = std::filesystem::path(s).extension().string();
            return ext == ".svg" ? "" : "'" + s + "': the plot is written as SVG; name it *.svg";
          },
          "FILE.svg"));
  define_model_options(app, a);
}

// The option's check admits three names, so the last return stands for none.
mixfit_cpp::Background background_of(const std::string &name) {
  if (name == "constant") return mixfit_cpp::Background::constant;
  if (name == "linear") return mixfit_cpp::Background::linear;
  return mixfit_cpp::Background::none;
}

// The model the options ask for; their values were checked when parsed.
mixfit_cpp::Model model_of(const Args &a) {
  mixfit_cpp::Model m = a.rules == "classic" ? mixfit_cpp::Model::classic() : mixfit_cpp::Model::precise();
  if (a.tolerance) {
    m.tolerance = *a.tolerance;
    m.goal = 0.0;
  }
  for (const std::string &f : a.fix) hold_option(m, f);
  for (const std::string &b : a.bounds) bound_option(m, b);
  m.same_sigma = a.same_sigma;
  m.background = background_of(a.background);
  return m;
}

// Whether the parameter of a held or bounded name (both are named alike)
// belongs to a component beyond the most that are fitted.
bool names_component_beyond(const std::string &name, int32_t most) {
  mixfit_cpp::Model one;
  mixfit_cpp::hold(one, name, 0.0);
  return mixfit_cpp::holds_beyond(one, most);
}

// Before any file is read: a parameter held or bounded for a component
// beyond the most that are fitted.
void check_named_components(const Args &a, int32_t most) {
  const struct {
    const char *option;
    const std::vector<std::string> &values;
  } options[] = {{"--fix", a.fix}, {"--bound", a.bounds}};
  for (const auto &o : options)
    for (const std::string &v : o.values)
      if (names_component_beyond(v.substr(0, v.find('=')), most))
        throw InputError(fmt::format("{} {}: names a component beyond the {} fitted", o.option, v, most));
}

// Before any file is read: b0 or b1 held where the model has no such term;
// the fit would ignore it while the report called it held.
void check_held_background(const Args &a) {
  for (const std::string &f : a.fix) {
    const std::string name = f.substr(0, f.find('='));
    if (name != "b0" && name != "b1") continue;
    if (a.background == "none")
      throw InputError("--fix " + f + ": there is no background to hold; add --background constant or linear");
    if (name == "b1" && a.background == "constant")
      throw InputError("--fix " + f + ": a constant background has no slope; use --background linear");
  }
}

// Before any file is read: the classic rules' blocks carry no bounds.
void check_bounds(const Args &a) {
  if (a.rules == "classic" && !a.bounds.empty())
    throw InputError(fmt::format("--bound {}: the classic rules take no bounds; leave out --rules classic",
                                 fmt::join(a.bounds, ",")));
}

// Before any file is read: the plot would replace the file it is drawn
// from, whatever name either is given by (a link, another path).
void check_plot_target(const Args &a) {
  std::error_code ignored;
  if (!a.plot.empty() && a.file != "-" && std::filesystem::equivalent(a.file, a.plot, ignored))
    throw InputError("--plot " + a.plot + ": is the input file " + a.file + "; name another file");
}

// Before any file is read: a background under a method that fits the areas
// as shares of the total, which the library refuses whatever the number of
// components, except one (fitted by the next method), so that a choice of
// N would quietly pick 1.
void check_background(const Args &a, const FitSettings &settings) {
  if (settings.model.background == mixfit_cpp::Background::none) return;
  // ml has shares under both sets of rules, ml-scaled only under classic. The default pair,
  // ml-scaled with precise, therefore accepts a background, and adding --rules classic to the same
  // command makes it refused.
  const bool shares = settings.method == mixfit_cpp::Method::fraction_likelihood ||
                      (settings.method == mixfit_cpp::Method::scaled_likelihood && a.rules == "classic");
  if (shares)
    throw InputError(fmt::format("--background {} (method {}, rules {}): the areas are shares of the total here, "
                                 "with no room for a background; use ml-scaled (precise rules), chi2 or lsq",
                                 a.background, a.method, a.rules));
}

InputOptions input_options(const CLI::App &app, const Args &a) {
  InputOptions opt;
  opt.samples = a.samples;
  opt.weights = a.weights;
  if (app.count("--x0")) opt.x0 = a.x0;
  if (app.count("--dx")) opt.dx = a.dx;
  if (app.count("--x-is")) opt.x_is = a.x_is == "lower" ? XIs::lower : XIs::center;
  if (app.count("--bins")) opt.bins = a.bins;
  if (app.count("--range")) opt.range = parse_range(a.range);
  if (app.count("--underflow")) opt.underflow = a.underflow;
  if (app.count("--overflow")) opt.overflow = a.overflow;
  return opt;
}

std::string input_name(const std::string &file) { return file == "-" ? "<stdin>" : file; }

Histogram read_input(const std::string &file, const InputOptions &opt,
                     std::istream &standard_input) {
  if (file == "-") return read_histogram(standard_input, input_name(file), opt);
  std::ifstream in(file);
  // The stream says only that opening failed; the reason comes from errno, so nothing that might
  // change it should be put between the open and this line.
  if (!in) throw InputError(file + ": cannot open: " + std::strerror(errno));
  return read_histogram(in, file, opt);
}

// Before any file is read, so that a bad option costs nothing.
void check_means(const Args &a) {
  if (a.components.empty() && a.means.empty())
    throw InputError(
        "no starting means: give them with --means, or a number of components with --components");
}

// Before any file is read: more components or bins than the model's rules
// fit.
void check_capacity(const Args &a, const std::optional<ComponentCount> &count, const mixfit_cpp::Model &model) {
  const int32_t components = mixfit_cpp::most_fitted_components(model);
  const std::size_t bins = mixfit_cpp::most_bins(model);
  if (a.means.size() > static_cast<std::size_t>(components))
    throw InputError("--means: " + std::to_string(a.means.size()) + " values; at most " +
                     std::to_string(components) + " components");
  if (count && count->max > components)
    throw InputError("--components: " + components_refusal(a.components, components));
  if (a.bins > bins)
    throw InputError("--bins: " + count_refusal(std::to_string(a.bins), static_cast<long long>(bins),
                                                "bins (the library's limit)"));
}

// The library splits the histogram between neighbouring means, so they go
// in ascending order.
std::vector<double> sorted_means(const Args &a) {
  // Works on a copy, since the arguments stay as given. --means 4.3,2.0 starts from 2.0 and 4.3,
  // and component 1, the one mean1 refers to, is then the one starting at 2.0.
  std::vector<double> means = a.means;
  std::sort(means.begin(), means.end());
  return means;
}

// 3 n parameters need a degree of freedom left: 3 n + 1 bins at least.
void check_bins(const RunSummary &s, int32_t n) {
  const std::size_t bins = s.histogram.counts.size();
  if (n <= mixfit_cpp::most_components(bins, s.settings.model)) return;
  throw InputError(fmt::format(
      "{}: {} components have {} parameters, but the histogram has {} bins; a fit needs at least "
      "{} (one more than its parameters): give more bins (--bins with --samples, or a finer "
      "histogram) or fewer components",
      s.input_name, n, 3 * n, bins, 3 * n + 1));
}

// Takes the result by value and moves its parts into the summary. The starting means are those of
// the start that was kept, not a list of the ones tried.
void fit_chosen_starts(RunSummary &s, ChosenStartFit f) {
  s.fit = std::move(f.fit);
  s.start_means = std::move(f.start_means);
  s.starts = f.starts;
}

// --means: one start from the given means; --components N: several starts;
// auto or A-B: the number of components chosen too.
void fit(RunSummary &s, const Args &a, const std::optional<ComponentCount> &count) {
  // No count means that --means was used, and check_means has made sure that it is not empty.
  if (!count) {
    check_bins(s, static_cast<int32_t>(a.means.size()));
    s.start_means = sorted_means(a);
    s.fit = run_fit(s.histogram, s.start_means, s.settings);
  } else if (!count->choose) {
    check_bins(s, count->min);
    fit_chosen_starts(s, run_components(s.histogram, count->min, s.settings, a.starts));
  } else {
    check_bins(s, count->min);
    // run_choice fills this through a reference while returning the chosen fit. s.choice is set in
    // this branch alone.
    ChoiceSummary choice;
    fit_chosen_starts(s, run_choice(s.histogram, count->min, count->max, s.settings, a.starts, choice));
    s.choice = std::move(choice);
  }
}

// A call the library refused: its input or its model cannot be fitted.
bool is_refused(int32_t status) {
  return (status >= MIXFIT_BAD_NCOMP && status <= MIXFIT_BAD_POINTER) ||
         (status >= MIXFIT_BAD_MODEL_SIZE && status <= MIXFIT_NOTHING_FREE) ||
         (status >= MIXFIT_BAD_BOUND && status <= MIXFIT_BAD_TABLE);
}

// The options, as given, that the library's refusal of the model comes from;
// empty for a refusal of the input.
std::string refused_options(const Args &a, int32_t status) {
  const std::string fixes = fmt::format("--fix {}", fmt::join(a.fix, ","));
  switch (status) {
    case MIXFIT_BAD_FIXED:
    case MIXFIT_NOTHING_FREE:
      return fixes + ": ";
    case MIXFIT_BAD_GROUP:
      return "--same-sigma with " + fixes + ": ";
    case MIXFIT_BAD_BOUND:
      return fmt::format("--bound {}: ", fmt::join(a.bounds, ","));
    case MIXFIT_BAD_BACKGROUND:
      return fmt::format("--background {} (method {}, rules {}): ", a.background, a.method, a.rules);
    default:
      return "";
  }
}

// The plot's count axis starts at zero: each curve needs a finite mean, a
// finite positive sigma and a finite count not below zero, and the
// background finite terms.
bool drawable(const FitOutcome &f) {
  // A NaN or infinity in any of the three values rejects the fit. A count of 0 can still be drawn,
  // as a flat curve, but a sigma of 0 cannot.
  for (const mixfit_cpp::CountedComponent &c : f.components)
    if (!(std::isfinite(c.mean) && std::isfinite(c.sigma) && c.sigma > 0.0f &&
          std::isfinite(c.count) && c.count >= 0.0))
      return false;
  return std::isfinite(f.background.b0) && std::isfinite(f.background.b1);
}

std::string formatted(const RunSummary &s, const std::string &format) {
  if (format == "json") return json_text(s);
  if (format == "csv") return csv_text(s);
  return table_text(s);
}

// Returns a status instead of throwing, because the result has been printed by now and run still
// has the fit's own status to report.
int write_plot(const RunSummary &s, const std::string &path, std::ostream &err) {
  // These parameters give status 3 even where the library reported success, since the fault lies
  // in the fit and not in the file.
  if (!drawable(s.fit)) {
    err << "mixfit: plot not written: the fitted parameters cannot be drawn\n";
    return exit_fit_failed;
  }
  try {
    // The drawing is built completely in memory before the writing starts. OutputError has to be
    // caught here: run_tool handles InputError and nothing else from run.
    write_file_atomically(path, plot_svg(s));
  } catch (const OutputError &e) {
    err << "mixfit: " << e.what() << '\n';
    return exit_plot_failed;
  }
  return exit_ok;
}

// Standard errors the bins do not determine are a fact about the data, not
// a failed fit: the fit succeeds with a warning that names them, unless
// --strict. Every other status but ok is a failure.
int fit_exit(const FitOutcome &f, bool strict, std::ostream &err) {
  if (f.status == MIXFIT_OK) return exit_ok;
  if (f.status == MIXFIT_NO_ERRORS && !strict) {
    std::string which;
    for (const mixfit_cpp::Undetermined &u : f.undetermined)
      which += fmt::format("{}{} ({})", which.empty() ? "" : ", ", u.parameter, u.reason);
    err << "mixfit: warning: some standard errors are not determined by the bins: "
        << (which.empty() ? "see the table" : which) << '\n';
    return exit_ok;
  }
  err << "mixfit: the fit did not succeed: " << mixfit_status_text(f.status) << '\n';
  return exit_fit_failed;
}

// Bins that hold different numbers of the possible values of rounded data
// show teeth a fit takes for narrow components: said before the fit.
void warn_of_comb(const Histogram &h, std::ostream &err) {
  if (!h.comb) return;
  err << fmt::format("mixfit: warning: the values are recorded in steps of {:g}, and these bins hold "
                     "different numbers of the possible values, a comb that can show as narrow components",
                     h.step);
  if (h.comb_free_bins != 0) err << fmt::format("; --bins {} would not", h.comb_free_bins);
  err << '\n';
}

// The classic rules' measures know counts alone.
void check_variances(const Histogram &h, const Args &a, const std::string &name) {
  if (a.rules == "classic" && !h.variances.empty())
    throw InputError(name + ": variances (a third column, or --weights) are fitted by the precise rules "
                     "alone; leave out --rules classic");
}

bool is_whole(double c) { return c == std::floor(c); }

// A measure that takes a bin's variance for its expected count (all but
// least squares) gives errors that are wrong by the counts' own scale when
// the counts are not counts.
void warn_of_fractional_counts(const Histogram &h, mixfit_cpp::Method method, std::ostream &err) {
  if (!h.variances.empty() || method == mixfit_cpp::Method::least_squares) return;
  if (std::all_of(h.counts.begin(), h.counts.end(), is_whole)) return;
  err << "mixfit: counts are not whole numbers and no variances were given: the errors assume counts\n";
}

// Standard output is checked after each write: a full disk or device
// must not pass for a printed result.
// `what` names what was written.
void check_written(std::ostream &out, const char *what) {
  if (out) return;
  const int e = errno;
  throw OutputError(fmt::format("cannot write {} to standard output", what) +
                    (e != 0 ? std::string(": ") + std::strerror(e) : std::string()));
}

void write_result(std::ostream &out, const std::string &text) {
  errno = 0;
  out << text << std::flush;
  check_written(out, "the result");
}

int run(const CLI::App &app, const Args &a, const ToolStreams &io) {
  RunSummary s;
  s.input_name = input_name(a.file);
  s.settings.method = *mixfit_cpp::parse_method(a.method);
  s.settings.maxiter = a.maxiter;
  s.settings.model = model_of(a);
  s.means_picked = !a.components.empty();
  check_means(a);
  const std::optional<ComponentCount> count =
      a.components.empty() ? std::nullopt : parse_components(a.components);
  check_capacity(a, count, s.settings.model);
  InputOptions opt = input_options(app, a);
  opt.model = s.settings.model;
  opt.components = count ? count->max : static_cast<int32_t>(a.means.size());
  opt.method = s.settings.method;
  check_named_components(a, opt.components);
  check_held_background(a);
  check_background(a, s.settings);
  check_bounds(a);
  check_plot_target(a);
  s.histogram = read_input(a.file, opt, io.in);
  check_variances(s.histogram, a, s.input_name);
  warn_of_comb(s.histogram, io.err);
  fit(s, a, count);
  if (s.fit.status == MIXFIT_NO_MEMORY) throw std::bad_alloc();
  if (is_refused(s.fit.status))
    throw InputError(s.input_name + ": " + refused_options(a, s.fit.status) +
                     mixfit_status_text(s.fit.status));
  warn_of_fractional_counts(s.histogram, s.fit.method(), io.err);

  write_result(io.out, formatted(s, a.format));
  const int plot_status = a.plot.empty() ? exit_ok : write_plot(s, a.plot, io.err);
  const int fit_status = fit_exit(s.fit, a.strict, io.err);
  return fit_status != exit_ok ? fit_status : plot_status;
}

int parse_and_run(int argc, const char *const *argv, const ToolStreams &io) {
  CLI::App app(help_intro, "mixfit");
  Args args;
  define_options(app, args);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success))
      throw InputError(std::string(e.what()) + " (see --help)");
    errno = 0;
    const int status = app.exit(e, io.out, io.err);
    io.out.flush();
    check_written(io.out, "the help");
    return status;
  }
  return run(app, args, io);
}

// A message is one line: text quoted from the arguments or the input may
// hold line ends and other control characters.
int report(std::ostream &err, const std::string &message, int status) {
  err << "mixfit: " << printable(message) << '\n';
  return status;
}

}  // namespace

// Every fault ends here, as one line and an exit status: 2 for what the
// input or the options are to blame for (the library refuses such input
// with std::invalid_argument), 1 for what the system is.
int run_tool(int argc, const char *const *argv, const ToolStreams &io) {
  try {
    return parse_and_run(argc, argv, io);
  } catch (const InputError &e) {
    return report(io.err, e.what(), exit_bad_input);
  } catch (const std::invalid_argument &e) {
    return report(io.err, e.what(), exit_bad_input);
  } catch (const std::bad_alloc &) {
    return report(io.err, "out of memory", exit_system_fault);
  } catch (const std::exception &e) {
    return report(io.err, e.what(), exit_system_fault);
  } catch (...) {
    return report(io.err, "stopped by an unknown fault", exit_system_fault);
  }
}

}  // namespace mixfit_cli
