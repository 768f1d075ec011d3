// A fit as a table for people, the one the command-line tool prints and the
// Python package's summary shows.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

// printf into a string.
__attribute__((format(printf, 1, 2))) std::string format(const char *pattern, ...) {
  // The arguments are C varargs: a std::string has to be passed through c_str(), and a std::size_t
  // needs %zu.
  va_list args;
  va_start(args, pattern);
  // The measuring call uses up args, so the writing call needs its own copy, taken before it.
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  // One character more than the measured size leaves room for the terminating zero, which pop_back
  // drops again. A failed measurement (negative size) ends as an empty string.
  std::string out(static_cast<std::size_t>(std::max(size, 0)) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), pattern, again);
  va_end(again);
  out.pop_back();
  return out;
}

// NaN without its sign, which means nothing here but would print as "-nan".
double plain(double v) { return std::isnan(v) ? std::fabs(v) : v; }

// Characters, not bytes, of UTF-8 text: "±" is two bytes for one character.
std::size_t characters(const std::string &text) {
  // Bytes of the form 10xxxxxx continue a character and are skipped: "± 0.5" is 6 bytes but counts
  // as 5.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Returns only the spaces, not the cell, so that the caller can put them on either side. The min
// keeps the unsigned subtraction from wrapping when the cell is wider than the column.
std::string padded(const std::string &cell, std::size_t width) {
  return std::string(width - std::min(width, characters(cell)), ' ');
}

// Columns right-aligned two spaces apart, except those whose header is empty
// (the "± error" cells): these hug the value before them, one space after
// it, and keep one more space after them so that each error reads with its
// own value rather than the next one.
std::string aligned(const std::vector<std::vector<std::string>> &rows) {
  // The first row fixes the number of columns: there must be one, and no later row may be longer,
  // or width would be indexed past its end.
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto &row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], characters(row[c]));
  std::string out;
  for (const auto &row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // With an error column 7 characters wide, "± n/a" (5 characters) is followed by 3 spaces: 2
      // to fill the column and 1 to set it apart.
      if (rows.front()[c].empty())
        line += ' ' + row[c] + padded(row[c], width[c] + 1);
      else
        line += "  " + padded(row[c], width[c]) + row[c];
    }
    // Cuts the padding at the end of the line. For a line of nothing but spaces the search returns
    // npos, and npos + 1 wraps to 0, which leaves an empty line.
    out += line.substr(0, line.find_last_not_of(' ') + 1) + '\n';
  }
  return out;
}

std::string input_line(const FitTable &t) {
  const double lo = t.first_center - 0.5 * t.dx;
  const double hi = lo + static_cast<double>(t.counts.size()) * t.dx;
  double total = 0.0;
  for (double c : t.counts) total += c;
  std::string line = t.name.empty() ? "" : t.name + ": ";
  line += format("%zu bins of width %g from %g to %g, %g counts", t.counts.size(), t.dx, lo, hi, total);
  // Counts outside the bins are fitted where the model integrates the bins;
  // measurements outside the range that they do not hold are left out.
  const bool known = (t.underflow || t.overflow) && t.model.bins == Bins::integrated;
  const double below = known ? t.underflow.value_or(0.0) : 0.0, above = known ? t.overflow.value_or(0.0) : 0.0;
  if (known) line += format("; outside them %g below and %g above, fitted", below, above);
  const double left_out = static_cast<double>(t.outside) - (t.samples > 0 ? below + above : 0.0);
  if (left_out > 0.0) line += format(" (%g of %zu measurements outside the range left out)", left_out, t.samples);
  return line + '\n';
}

std::string method_line(const FitTable &t) {
  const Method asked = t.method_asked;
  // The report tells which method ran, and it can differ from the one asked for; the extra clause
  // is added only then.
  const auto fitted = static_cast<Method>(t.report.method);
  std::string line = format("method %s (%s)", method_name(asked), method_title(asked));
  if (fitted != asked)
    line += format("; one component is fitted by %s (%s)", method_name(fitted), method_title(fitted));
  return line + '\n';
}

// Where the means of the fit shown came from: given, or the winning start.
std::string means_origin(const FitTable &t) {
  // Given means are settled first, whatever the starts say. A winner that is not above 0 names no
  // start, so the text falls back to the data as the origin.
  if (!t.means_picked) return "given";
  if (t.starts && t.starts->winner > 0) return format("start %d, %s", t.starts->winner, t.starts->source.c_str());
  return "picked from the data";
}

std::string means_line(const FitTable &t) {
  std::string means;
  for (double m : t.start_means) means += (means.empty() ? "" : ", ") + format("%g", m);
  return "starting means " + means + " (" + means_origin(t) + ")\n";
}

std::string starts_line(const StartsSummary &s) {
  std::string line = format("  starts          %d tried, %d succeeded", s.tried, s.succeeded);
  if (s.winner > 0)
    line += format("; start %d won (%s%s)", s.winner, s.source.c_str(), s.repaired ? ", repaired" : "");
  return line + '\n';
}

// The status in a word or two, for a row of the choice table: the legend
// under it says what leaves a row out of the choice.
const char *short_status(const ChoiceRow &r) {
  switch (r.status) {
    case Status::ok:
      return "ok";
    case Status::no_errors:
      return "errors not determined";
    case Status::outside:
      return "outside";
    case Status::unresolved:
      return "unresolved";
    case Status::nan_start:
      return "no start";
    case Status::no_step:
      return "no step";
    case Status::bad_result:
      return "bad result";
    default:
      return "refused";
  }
}

// choose_components stores NaN for the BIC and AIC of a fit it does not count, and those cells
// become "n/a" here.
std::string statistic(double v) { return std::isfinite(v) ? format("%.2f", v) : "n/a"; }

// The background's terms: b0 counts a bin at the histogram's centre, b1
// counts a bin per unit of x.
std::string background_lines(const FitTable &t) {
  if (t.model.background == Background::none) return "";
  const uint32_t held = t.report.held;
  // The held mask numbers the parameters as all sigmas, all means, all areas, then b0 and b1, so
  // with 2 components b0 is bit 6 and b1 is bit 7.
  const std::size_t first = 3 * t.components.size();
  // Midway between the first and last bin centres: 10 bins of width 1 starting at centre 0.5 give
  // 0.5 + 0.5 * 9 = 5.
  const double centre = t.first_center + 0.5 * t.dx * (static_cast<double>(t.counts.size()) - 1.0);
  const auto term = [&](std::size_t i, double value, double se) {
    // Shifting a 32-bit mask by 32 or more is undefined, hence the test of i first; a parameter
    // beyond the mask is shown with its error. A held value has no error to show.
    if (i < 32 && (held >> i & 1u) != 0) return format("%.6g held", plain(value));
    const auto v = with_error(value, se);
    return v.first + ' ' + v.second;
  };
  // The string term returns lives until the end of this whole statement, so its c_str() is still
  // valid while format reads it.
  std::string out = format("background  %s counts a bin at x = %g", term(first, t.background.b0, t.background.b0_error).c_str(),
                           centre);
  if (t.model.background == Background::linear)
    out += format(", slope %s counts a bin per unit of x", term(first + 1, t.background.b1, t.background.b1_error).c_str());
  return out + '\n';
}

// Which standard errors the bins do not determine, and why, one component
// a line.
std::string undetermined_lines(const FitTable &t) {
  std::string out;
  for (std::size_t i = 0; i < t.undetermined.size();) {
    const std::string &reason = t.undetermined[i].reason;
    std::string names;
    for (; i < t.undetermined.size() && t.undetermined[i].reason == reason; ++i)
      names += (names.empty() ? "" : ", ") + t.undetermined[i].parameter;
    out += "not determined: " + names + ": " + reason + '\n';
  }
  return out;
}

std::string summary_lines(const FitTable &t) {
  const mixfit_report &r = t.report;
  std::string out;
  if (t.starts) out += starts_line(*t.starts);
  // As many digits as the fit's precision holds.
  const int digits = t.model.precision == Precision::single ? 7 : 12;
  out += format("  measure         %.*g (at the start %g)\n", digits, plain(r.measure),
                plain(static_cast<double>(r.start_measure)));
  out += format("  chi-square      %.4g on %d degrees of freedom\n", plain(r.chi2), r.dof);
  out += format("  log-likelihood  %.6g (Poisson)\n", plain(r.loglik));
  out += format("  steps           %d accepted in %d tries\n", r.accepted, r.tries);
  out += format("  stopped         %s\n", stopped_text(r).c_str());
  out += format("  status          %s\n", mixfit_status_text(t.status));
  return out;
}

}  // namespace

// The decimals that show two significant digits of x.
int decimals_of_two_digits(double x) { return 1 - static_cast<int>(std::floor(std::log10(std::fabs(x)))); }

std::pair<std::string, std::string> with_error(double value, double se) {
  if (!(std::isfinite(se) && se > 0.0)) return {format("%.6g", plain(value)), "± n/a"};
  const int decimals = std::clamp(decimals_of_two_digits(se), 0, 12);
  // Rounded to its error's digit, a value smaller than its error would lose
  // every digit of its own (0.0265 ± 134 would show as 0): it keeps three.
  const bool lost = std::isfinite(value) && value != 0.0 && std::fabs(value) < se;
  const int shown = lost ? std::clamp(decimals_of_two_digits(value) + 1, decimals, 12) : decimals;
  return {format("%.*f", shown, value), format("± %.*f", decimals, se)};
}

const char *stop_text(int32_t stop) {
  switch (stop) {
    case MIXFIT_STOP_NONE:
      return "no iteration asked for";
    case MIXFIT_STOP_LIMIT:
      return "at the iteration limit (maxiter)";
    case MIXFIT_STOP_TRIES:
      return "no further step lowered the measure (11 tries failed)";
    case MIXFIT_STOP_TOLERANCE:
      return "two steps in a row lowered the measure by less than the tolerance";
    case MIXFIT_STOP_CONVERGED:
      return "converged: the estimated distance to the minimum fell below the goal";
    default:
      return "unknown";
  }
}

std::string stopped_text(const mixfit_report &r) {
  if (r.stop == MIXFIT_STOP_CONVERGED) return format("converged: estimated distance %.1g", r.edm);
  if (std::isnan(r.edm)) return stop_text(r.stop);
  return format("%s; estimated distance %.1g", stop_text(r.stop), r.edm);
}

std::string components_table(const std::vector<CountedComponent> &components, uint32_t held, bool errors) {
  std::vector<std::vector<std::string>> rows = {{"component", "mean", "", "sigma", "", "count", "", "fraction"}};
  const std::size_t n = components.size();
  // Parameter i of the report's mask, shown as held, on a bound (the value
  // is the bound; its error is the others' with it held there), or with
  // its error.
  const auto cell = [&](std::size_t i, double value, double se, int32_t at_bound) {
    if (i < 32 && (held >> i & 1u) != 0) return std::pair{format("%.6g", plain(value)), std::string("held")};
    if (at_bound != MIXFIT_FREE)
      return std::pair{format("%.6g", value),
                       format("(at %s bound %.6g)", at_bound == MIXFIT_AT_LOWER ? "lower" : "upper", value)};
    if (errors && std::isnan(se)) return std::pair{format("%.6g", plain(value)), std::string("not determined")};
    return with_error(value, se);
  };
  for (std::size_t k = 0; k < n; ++k) {
    const CountedComponent &c = components[k];
    const auto mean = cell(n + k, c.mean, c.mean_error, c.mean_at_bound);
    const auto sigma = cell(k, c.sigma, c.sigma_error, c.sigma_at_bound);
    const auto count = cell(2 * n + k, c.count, c.count_error, c.area_at_bound);
    rows.push_back({std::to_string(k + 1), mean.first, mean.second, sigma.first, sigma.second, count.first,
                    count.second, format("%.3f", plain(c.fraction))});
  }
  return aligned(rows);
}

std::string choice_table(const ChoiceSummary &choice) {
  std::vector<std::vector<std::string>> rows = {
      {"components", "log-likelihood", "BIC", "AIC", "starts", "chosen", "status"}};
  for (const ChoiceRow &r : choice.table) {
    // The log-likelihood of a fit that does not count says nothing either.
    const double loglik = r.usable ? r.loglik : std::numeric_limits<double>::quiet_NaN();
    rows.push_back({std::to_string(r.n), statistic(loglik), statistic(r.bic), statistic(r.aic),
                    format("%d/%d", r.succeeded, r.tried), r.n == choice.chosen ? "*" : "", short_status(r)});
  }
  std::string out = aligned(rows);
  out += "starts: usable fits of those tried; left out of the choice: unresolved (a sigma below a quarter\n"
         "bin or half the recording step), outside (a component outside the histogram), and fits that failed\n";
  out += choice.chosen > 0 ? format("chosen by the lowest BIC: %d components\n", choice.chosen)
                           : "no number of components gave a usable fit\n";
  return out;
}

const char *model_name(const Model &m) {
  const auto rules = [](const Model &x) {
    return std::tuple{x.precision, x.bins, x.mean_steps, x.tolerance, x.errors};
  };
  // The classic rules never read the goal.
  if (classic_rules(m) && m.errors) return "classic";
  if (rules(m) == rules(Model::precise()) && m.goal == Model::precise().goal) return "precise";
  return "custom";
}

// The rules in words.
std::string rules_text(const Model &m) {
  std::string out = m.precision == Precision::single ? "single precision" : "double precision";
  out += m.bins == Bins::centre ? ", densities at the bin centres" : ", bins integrated over their width";
  out += m.mean_steps == MeanSteps::relative ? ", relative mean steps" : ", mean steps in sigmas";
  if (m.tolerance > 0.0) out += format(", tolerance %g", m.tolerance);
  // The ending, where it is not the rules' own: the classic rules never
  // read the goal, and the others stop at the default goal unless told.
  if (model_name(m) != std::string("classic")) {
    if (m.goal == 0.0 && m.tolerance == 0.0) out += ", the classic ending";
    if (m.goal > 0.0 && m.goal != MIXFIT_DEFAULT_GOAL) out += format(", goal %g", m.goal);
  }
  return out;
}

// What the model holds, shares and adds, in words; empty when nothing.
std::string constraints_text(const Model &m) {
  // Indexed by the numeric value of a held parameter, so the order here has to follow that enum.
  static const char *const kinds[] = {"sigma", "mean", "area"};
  std::string out;
  const auto add = [&out](const std::string &part) { out += (out.empty() ? "" : "; ") + part; };
  for (const Held &h : m.held) {
    // Components count from 0 in the model and from 1 in the text, so component 0 with a held
    // sigma reads "sigma1".
    const std::string which = h.component == Held::every ? "every " + std::string(kinds[static_cast<int>(h.parameter)])
                                                          : kinds[static_cast<int>(h.parameter)] + std::to_string(h.component + 1);
    add(format("%s held at %g", which.c_str(), h.value));
  }
  if (m.same_sigma) add("one sigma for every component");
  std::string groups;
  // Entries of 0 or less belong to no group and are skipped: {1, 0, 1} gives "1:1 3:1". With
  // same_sigma set the loop does not run, since one sigma for all is already stated.
  for (std::size_t k = 0; k < m.sigma_group.size() && !m.same_sigma; ++k)
    if (m.sigma_group[k] > 0) groups += format("%s%zu:%d", groups.empty() ? "" : " ", k + 1, m.sigma_group[k]);
  if (!groups.empty()) add("sigma groups (component:group) " + groups);
  if (m.background != Background::none)
    add(m.background == Background::constant ? "constant background" : "linear background");
  // The index is the term's own number, 0 for b0 and 1 for b1; an empty optional means that the
  // term is not held.
  for (int t = 0; t < 2; ++t)
    if (m.held_background[t]) add(format("b%d held at %g", t, *m.held_background[t]));
  return out;
}

std::string model_text(const Model &m) {
  const std::string constraints = constraints_text(m);
  return format("%s (%s)", model_name(m), rules_text(m).c_str()) + (constraints.empty() ? "" : "; " + constraints);
}

std::string fit_table(const FitTable &t) {
  const std::string choice = t.choice ? '\n' + choice_table(*t.choice) + '\n' : "";
  return input_line(t) + method_line(t) + "model " + model_text(t.model) + '\n' + choice + means_line(t) + '\n' +
         components_table(t.components, t.report.held, t.model.errors) + undetermined_lines(t) + background_lines(t) + '\n' +
         summary_lines(t);
}

}  // namespace mixfit_cpp
