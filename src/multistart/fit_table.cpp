// A fit as a table for people, the one the command-line tool prints and the
// Python package's summary shows.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

// printf into a string.
__attribute__((format(printf, 1, 2))) std::string format(const char *pattern, ...) {
  va_list args;
  va_start(args, pattern);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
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
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(const std::string &cell, std::size_t width) {
  return std::string(width - std::min(width, characters(cell)), ' ');
}

// Columns right-aligned two spaces apart, except those whose header is empty
// (the "± error" cells): these hug the value before them, one space after
// it, and keep one more space after them so that each error reads with its
// own value rather than the next one.
std::string aligned(const std::vector<std::vector<std::string>> &rows) {
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto &row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], characters(row[c]));
  std::string out;
  for (const auto &row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (rows.front()[c].empty())
        line += ' ' + row[c] + padded(row[c], width[c] + 1);
      else
        line += "  " + padded(row[c], width[c]) + row[c];
    }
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
  if (t.outside > 0) line += format(" (%zu of %zu measurements outside the range left out)", t.outside, t.samples);
  return line + '\n';
}

std::string method_line(const FitTable &t) {
  const Method asked = t.method_asked;
  const auto fitted = static_cast<Method>(t.report.method);
  std::string line = format("method %s (%s)", method_name(asked), method_title(asked));
  if (fitted != asked)
    line += format("; one component is fitted by %s (%s)", method_name(fitted), method_title(fitted));
  return line + '\n';
}

// Where the means of the fit shown came from: given, or the winning start.
std::string means_origin(const FitTable &t) {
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

// The status in a word or two, for a row of the choice table; a fit that ran
// but collapsed a component below a quarter bin does not count.
const char *short_status(const ChoiceRow &r) {
  switch (r.status) {
    case Status::ok:
    case Status::no_errors:
      if (!r.usable) return "collapsed";
      return r.status == Status::ok ? "ok" : "no errors";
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

std::string statistic(double v) { return std::isfinite(v) ? format("%.2f", v) : "n/a"; }

std::string summary_lines(const FitTable &t) {
  const mixfit_report &r = t.report;
  std::string out;
  if (t.starts) out += starts_line(*t.starts);
  out += format("  measure         %g (at the start %g)\n", plain(static_cast<double>(r.final_measure)),
                plain(static_cast<double>(r.start_measure)));
  out += format("  chi-square      %.4g on %d degrees of freedom\n", plain(r.chi2), r.dof);
  out += format("  log-likelihood  %.6g (Poisson)\n", plain(r.loglik));
  out += format("  steps           %d accepted in %d tries\n", r.accepted, r.tries);
  out += format("  stopped         %s\n", stop_text(r.stop));
  out += format("  status          %s\n", mixfit_status_text(t.status));
  return out;
}

}  // namespace

std::pair<std::string, std::string> with_error(double value, double se) {
  if (!(std::isfinite(se) && se > 0.0)) return {format("%.6g", plain(value)), "± n/a"};
  const int decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(se))), 0, 12);
  return {format("%.*f", decimals, value), format("± %.*f", decimals, se)};
}

const char *stop_text(int32_t stop) {
  switch (stop) {
    case MIXFIT_STOP_NONE:
      return "no iteration asked for";
    case MIXFIT_STOP_LIMIT:
      return "at the iteration limit (maxiter)";
    case MIXFIT_STOP_TRIES:
      return "no further step lowered the measure (11 tries failed)";
    default:
      return "unknown";
  }
}

std::string components_table(const std::vector<CountedComponent> &components) {
  std::vector<std::vector<std::string>> rows = {{"component", "mean", "", "sigma", "", "count", "", "fraction"}};
  for (std::size_t k = 0; k < components.size(); ++k) {
    const CountedComponent &c = components[k];
    const auto mean = with_error(static_cast<double>(c.mean), c.mean_error);
    const auto sigma = with_error(static_cast<double>(c.sigma), c.sigma_error);
    const auto count = with_error(c.count, c.count_error);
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
  out += "starts: usable fits of those tried; collapsed: a sigma below a quarter bin\n";
  out += choice.chosen > 0 ? format("chosen by the lowest BIC: %d components\n", choice.chosen)
                           : "no number of components gave a usable fit\n";
  return out;
}

std::string fit_table(const FitTable &t) {
  const std::string choice = t.choice ? '\n' + choice_table(*t.choice) + '\n' : "";
  return input_line(t) + method_line(t) + choice + means_line(t) + '\n' + components_table(t.components) + '\n' +
         summary_lines(t);
}

}  // namespace mixfit_cpp
