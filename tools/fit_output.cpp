// Formatting a run's result: an aligned table, JSON and CSV.
#include "fit_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace mixfit_cli {
namespace {

const char *form_name(InputForm form) {
  switch (form) {
    case InputForm::counts:
      return "counts";
    case InputForm::pairs:
      return "pairs";
    case InputForm::samples:
      return "samples";
  }
  return "unknown";
}

const char *stop_name(int32_t stop) {
  switch (stop) {
    case MIXFIT_STOP_NONE:
      return "none";
    case MIXFIT_STOP_LIMIT:
      return "limit";
    case MIXFIT_STOP_TRIES:
      return "tries";
    default:
      return "unknown";
  }
}

// NaN without its sign, which means nothing here but would print as "-nan".
template <typename T>
T plain(T v) {
  return std::isnan(v) ? std::fabs(v) : v;
}

// A float or double for the CSV: the shortest text that reads back as the
// same value.
template <typename T>
std::string cell(T v) {
  return fmt::format("{}", plain(v));
}

double total_count(const Histogram &h) {
  double total = 0.0;
  for (double c : h.counts) total += c;
  return total;
}

// Columns right-aligned, except those whose header is empty (the "± error"
// cells), which hug the value before them.
std::string aligned(const std::vector<std::vector<std::string>> &rows) {
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto &row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  std::string out;
  for (const auto &row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const bool left = rows.front()[c].empty();
      line += left ? fmt::format(" {:<{}}", row[c], width[c])
                   : fmt::format("  {:>{}}", row[c], width[c]);
    }
    out += line.substr(0, line.find_last_not_of(' ') + 1) + '\n';
  }
  return out;
}

std::string input_line(const RunSummary &s) {
  const Histogram &h = s.histogram;
  const double lo = h.first_center - 0.5 * h.dx;
  const double hi = lo + static_cast<double>(h.counts.size()) * h.dx;
  std::string line = fmt::format("{}: {} bins of width {:g} from {:g} to {:g}, {:g} counts",
                                 s.input_name, h.counts.size(), h.dx, lo, hi, total_count(h));
  if (h.form == InputForm::samples && h.outside > 0)
    line +=
        fmt::format(" ({} of {} measurements outside the range left out)", h.outside, h.samples);
  return line + '\n';
}

std::string method_line(const RunSummary &s) {
  using mixfit_cpp::method_name, mixfit_cpp::method_title;
  const mixfit_cpp::Method asked = s.method_asked;
  const mixfit_cpp::Method fitted = s.fit.method();
  std::string line = fmt::format("method {} ({})", method_name(asked), method_title(asked));
  if (fitted != asked)
    line += fmt::format("; one component is fitted by {} ({})", method_name(fitted),
                        method_title(fitted));
  return line + '\n';
}

// Where the means of the fit shown came from: given, or the winning start.
std::string means_origin(const RunSummary &s) {
  if (!s.means_picked) return "given";
  if (s.starts && s.starts->winner > 0) return fmt::format("start {}, {}", s.starts->winner, s.starts->source);
  return "picked from the data";
}

std::string means_line(const RunSummary &s) {
  return fmt::format("starting means {:g} ({})\n", fmt::join(s.start_means, ", "), means_origin(s));
}

std::string starts_line(const StartsSummary &st) {
  std::string line = fmt::format("  starts          {} tried, {} succeeded", st.tried, st.succeeded);
  if (st.winner > 0)
    line += fmt::format("; start {} won ({}{})", st.winner, st.source, st.repaired ? ", repaired" : "");
  return line + '\n';
}

// The status in a word or two, for a row of the choice table; a fit that ran
// but collapsed a component below a quarter bin does not count.
std::string short_status(const mixfit_cpp::ChoiceRow &r) {
  switch (r.status) {
    case mixfit_cpp::Status::ok:
    case mixfit_cpp::Status::no_errors:
      if (!r.usable) return "collapsed";
      return r.status == mixfit_cpp::Status::ok ? "ok" : "no errors";
    case mixfit_cpp::Status::nan_start:
      return "no start";
    case mixfit_cpp::Status::no_step:
      return "no step";
    case mixfit_cpp::Status::bad_result:
      return "bad result";
    default:
      return "refused";
  }
}

std::string statistic(double v) { return std::isfinite(v) ? fmt::format("{:.2f}", v) : "n/a"; }

// One row per number of components, the chosen one marked.
std::string choice_table(const ChoiceSummary &c) {
  std::vector<std::vector<std::string>> rows = {
      {"components", "log-likelihood", "BIC", "AIC", "starts", "chosen", "status"}};
  for (const mixfit_cpp::ChoiceRow &r : c.table) {
    // The log-likelihood of a fit that does not count says nothing either.
    const double loglik = r.usable ? r.loglik : std::numeric_limits<double>::quiet_NaN();
    rows.push_back({std::to_string(r.n), statistic(loglik), statistic(r.bic), statistic(r.aic),
                    fmt::format("{}/{}", r.succeeded, r.tried), r.n == c.chosen ? "*" : "",
                    short_status(r)});
  }
  std::string out = aligned(rows);
  out += "starts: usable fits of those tried; collapsed: a sigma below a quarter bin\n";
  out += c.chosen > 0 ? fmt::format("chosen by the lowest BIC: {} components\n", c.chosen)
                      : "no number of components gave a usable fit\n";
  return out;
}

std::string components_table(const RunSummary &s) {
  std::vector<std::vector<std::string>> rows = {
      {"component", "mean", "", "sigma", "", "count", "", "fraction"}};
  for (std::size_t k = 0; k < s.fit.components.size(); ++k) {
    const mixfit_cpp::CountedComponent &c = s.fit.components[k];
    const auto mean = with_error(static_cast<double>(c.mean), c.mean_error);
    const auto sigma = with_error(static_cast<double>(c.sigma), c.sigma_error);
    const auto count = with_error(c.count, c.count_error);
    rows.push_back({std::to_string(k + 1), mean.first, mean.second, sigma.first, sigma.second,
                    count.first, count.second, fmt::format("{:.3f}", plain(c.fraction))});
  }
  return aligned(rows);
}

std::string summary_lines(const RunSummary &s) {
  const mixfit_report &r = s.fit.report;
  std::string out;
  if (s.starts) out += starts_line(*s.starts);
  out += fmt::format("  measure         {:g} (at the start {:g})\n",
                     plain(static_cast<double>(r.final_measure)),
                     plain(static_cast<double>(r.start_measure)));
  out += fmt::format("  chi-square      {:.4g} on {} degrees of freedom\n", plain(r.chi2), r.dof);
  out += fmt::format("  log-likelihood  {:.6g} (Poisson)\n", plain(r.loglik));
  out += fmt::format("  steps           {} accepted in {} tries\n", r.accepted, r.tries);
  out += fmt::format("  stopped         {}\n", stop_text(r.stop));
  out += fmt::format("  status          {}\n", mixfit_status_text(s.fit.status));
  return out;
}

// The shortest decimal that reads back as the same float, so that the JSON
// shows 7.982345 rather than 7.9823451042175293 and still parses back to the
// library's exact value.
double shortest(float f) {
  return std::isfinite(f) ? std::stod(fmt::format("{}", f)) : static_cast<double>(f);
}

nlohmann::ordered_json input_json(const RunSummary &s) {
  const Histogram &h = s.histogram;
  nlohmann::ordered_json in = {{"name", s.input_name},
                               {"form", form_name(h.form)},
                               {"bins", h.counts.size()},
                               {"first_center", h.first_center},
                               {"dx", h.dx},
                               {"total_count", total_count(h)},
                               {"counts", h.counts}};
  if (h.form == InputForm::samples) {
    in["samples"] = h.samples;
    in["outside"] = h.outside;
  }
  return in;
}

nlohmann::ordered_json component_json(const mixfit_cpp::CountedComponent &c) {
  return {{"mean", shortest(c.mean)}, {"mean_se", c.mean_error},  {"sigma", shortest(c.sigma)},
          {"sigma_se", c.sigma_error}, {"area", shortest(c.area)}, {"area_se", c.area_error},
          {"count", c.count},         {"count_se", c.count_error}, {"fraction", c.fraction}};
}

nlohmann::ordered_json fit_json(const FitOutcome &f) {
  const mixfit_report &r = f.report;
  return {{"status", f.status},
          {"status_text", mixfit_status_text(f.status)},
          {"stop", stop_name(r.stop)},
          {"accepted", r.accepted},
          {"tries", r.tries},
          {"start_measure", shortest(r.start_measure)},
          {"final_measure", shortest(r.final_measure)},
          {"lambda", shortest(r.lambda)},
          {"chi2", r.chi2},
          {"dof", r.dof},
          {"loglik", r.loglik}};
}

nlohmann::ordered_json starts_json(const StartsSummary &st) {
  return {{"tried", st.tried},
          {"succeeded", st.succeeded},
          {"winner", st.winner},
          {"source", st.source},
          {"repaired", st.repaired}};
}

nlohmann::ordered_json choice_json(const ChoiceSummary &c) {
  nlohmann::ordered_json table = nlohmann::ordered_json::array();
  for (const mixfit_cpp::ChoiceRow &r : c.table) {
    const auto status = static_cast<int32_t>(r.status);
    // JSON has no NaN: an unusable row's statistics are null.
    const auto number = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nullptr; };
    table.push_back({{"components", r.n},
                     {"loglik", number(r.loglik)},
                     {"bic", number(r.bic)},
                     {"aic", number(r.aic)},
                     {"status", status},
                     {"status_text", mixfit_status_text(status)},
                     {"usable", r.usable},
                     {"starts_tried", r.tried},
                     {"starts_succeeded", r.succeeded}});
  }
  return {{"chosen", c.chosen}, {"rule", "lowest BIC"}, {"table", table}};
}

std::string choice_csv(const ChoiceSummary &c) {
  std::string out = "components,loglik,bic,aic,status,usable,chosen,starts_tried,starts_succeeded\n";
  for (const mixfit_cpp::ChoiceRow &r : c.table)
    out += fmt::format("{},{},{},{},{},{},{},{},{}\n", r.n, cell(r.loglik), cell(r.bic), cell(r.aic),
                       static_cast<int32_t>(r.status), r.usable ? 1 : 0, r.n == c.chosen ? 1 : 0, r.tried,
                       r.succeeded);
  return out;
}

}  // namespace

std::pair<std::string, std::string> with_error(double value, double se) {
  if (!(std::isfinite(se) && se > 0.0)) return {fmt::format("{:.6g}", plain(value)), "± n/a"};
  const int decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(se))), 0, 12);
  return {fmt::format("{:.{}f}", value, decimals), fmt::format("± {:.{}f}", se, decimals)};
}

std::string rounded(double value, double se) { return with_error(value, se).first; }

const char *stop_text(int32_t stop) {
  switch (stop) {
    case MIXFIT_STOP_NONE:
      return "no iteration asked for";
    case MIXFIT_STOP_LIMIT:
      return "at the iteration limit (--maxiter)";
    case MIXFIT_STOP_TRIES:
      return "no further step lowered the measure (11 tries failed)";
    default:
      return "unknown";
  }
}

std::string table_text(const RunSummary &s) {
  const std::string choice = s.choice ? '\n' + choice_table(*s.choice) + '\n' : "";
  return input_line(s) + method_line(s) + choice + means_line(s) + '\n' + components_table(s) + '\n' +
         summary_lines(s);
}

std::string json_text(const RunSummary &s) {
  nlohmann::ordered_json components = nlohmann::ordered_json::array();
  for (const mixfit_cpp::CountedComponent &c : s.fit.components)
    components.push_back(component_json(c));
  const nlohmann::ordered_json doc = {{"input", input_json(s)},
                                      {"method", mixfit_cpp::method_name(s.method_asked)},
                                      {"method_fitted", mixfit_cpp::method_name(s.fit.method())},
                                      {"maxiter", s.maxiter},
                                      {"start_means", s.start_means},
                                      {"start_means_picked", s.means_picked},
                                      {"components", components},
                                      {"fit", fit_json(s.fit)}};
  nlohmann::ordered_json out = doc;
  if (s.starts) out["starts"] = starts_json(*s.starts);
  if (s.choice) out["choice"] = choice_json(*s.choice);
  return out.dump(2) + '\n';
}

std::string csv_text(const RunSummary &s) {
  const mixfit_report &r = s.fit.report;
  // The starts' columns only when the library chose the starts.
  std::string out =
      "component,mean,mean_se,sigma,sigma_se,area,area_se,count,count_se,fraction,"
      "method,status,stop,accepted,chi2,dof,loglik";
  out += s.starts ? ",starts_tried,starts_succeeded,starts_winner\n" : "\n";
  const char *method = mixfit_cpp::method_name(s.fit.method());
  for (std::size_t k = 0; k < s.fit.components.size(); ++k) {
    const mixfit_cpp::CountedComponent &c = s.fit.components[k];
    std::vector<std::string> cells = {std::to_string(k + 1), cell(c.mean),
                                            cell(c.mean_error),    cell(c.sigma),
                                            cell(c.sigma_error),   cell(c.area),
                                            cell(c.area_error),    cell(c.count),
                                            cell(c.count_error),   cell(c.fraction),
                                            method,                std::to_string(s.fit.status),
                                            stop_name(r.stop),     std::to_string(r.accepted),
                                            cell(r.chi2),          std::to_string(r.dof),
                                            cell(r.loglik)};
    if (s.starts) {
      cells.push_back(std::to_string(s.starts->tried));
      cells.push_back(std::to_string(s.starts->succeeded));
      cells.push_back(std::to_string(s.starts->winner));
    }
    out += fmt::format("{}\n", fmt::join(cells, ","));
  }
  // Two tables, the choice first, apart by an empty line.
  return s.choice ? choice_csv(*s.choice) + '\n' + out : out;
}

}  // namespace mixfit_cli
