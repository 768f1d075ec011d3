// A run's result as the library's table, as JSON and as CSV.
#include "fit_output.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace mixfit_cli {
namespace {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a form added later. The return after it serves a value that matches no enumerator.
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
    case MIXFIT_STOP_TOLERANCE:
      return "tolerance";
    case MIXFIT_STOP_CONVERGED:
      return "converged";
    default:
      return "unknown";
  }
}

// NaN without its sign, which means nothing here but would print as "-nan".
template <typename T>
T plain(T v) {
  // fabs clears the sign bit of a NaN. Everything else passes through untouched, so a negative
  // number, minus infinity and -0.0 keep their sign.
  return std::isnan(v) ? std::fabs(v) : v;
}

// A double for the JSON, which has no NaN and no infinity: NaN (nothing
// there, or undetermined) as null, an infinity as the string "inf" or
// "-inf", so that an infinite measure or log-likelihood (a model with no
// counts expected in a bin that has some) is not read as a missing one.
nlohmann::ordered_json number(double v) {
  if (std::isnan(v)) return nullptr;
  if (std::isinf(v)) return v > 0.0 ? "inf" : "-inf";
  return v;
}

// A float or double for the CSV: the shortest text that reads back as the
// same value.
template <typename T>
std::string cell(T v) {
  // The type of T decides the text: 0.1f as a float prints "0.1", but widened to double first it
  // would print "0.10000000149011612". Callers must therefore narrow a single-precision value
  // before the call, as fitted_cell does.
  return fmt::format("{}", plain(v));
}

// The sum runs in double over the counts as read from the input, before the library sees them;
// without bins it is 0.
double total_count(const Histogram &h) {
  double total = 0.0;
  for (double c : h.counts) total += c;
  return total;
}

// The shortest decimal that reads back as the same float, so that the JSON
// shows 7.982345 rather than 7.9823451042175293 and still parses back to the
// library's exact value.
double shortest(float f) {
  // 0.1f widened directly would appear in the JSON as 0.10000000149011612; going through the text
  // "0.1" gives the double 0.1, which prints as 0.1. NaN and infinities skip the text and are only
  // widened, and the JSON writer then puts null for them.
  return std::isfinite(f) ? std::stod(fmt::format("{}", f)) : static_cast<double>(f);
}

bool single(const mixfit_cpp::Model &m) { return m.precision == mixfit_cpp::Precision::single; }

// A fitted parameter as the model's precision holds it: a single-precision
// fit's as the shortest float, a double-precision fit's whole.
double fitted(double v, const mixfit_cpp::Model &m) {
  // Narrowing to float comes first, because shortest must see the float's own digits and not those
  // of the double that carries it.
  return single(m) ? shortest(static_cast<float>(v)) : v;
}

// The CSV counterpart of fitted: the precision picks which instance of cell formats the value, so
// both outputs show the same digits for a parameter.
std::string fitted_cell(double v, const mixfit_cpp::Model &m) {
  return single(m) ? cell(static_cast<float>(v)) : cell(v);
}

// Whether the model held parameter i (sigma k at k, mean k at n + k, area
// k at 2n + k, b0 and b1 at 3n and 3n + 1): asked of the model, which says
// it for any number of components, where the report's mask has room for
// 32 parameters.
bool held(const RunSummary &s, std::size_t i) {
  const std::size_t n = s.fit.components.size();
  if (i >= 3 * n) return s.settings.model.held_background[i - 3 * n].has_value();
  bool found = false;
  mixfit_cpp::for_each_held_word(s.settings.model, static_cast<int32_t>(n),
                                 [&](int32_t word, double) { found = found || static_cast<std::size_t>(word) == i; });
  return found;
}

const char *background_name(mixfit_cpp::Background b) {
  switch (b) {
    case mixfit_cpp::Background::none:
      return "none";
    case mixfit_cpp::Background::constant:
      return "constant";
    case mixfit_cpp::Background::linear:
      return "linear";
  }
  return "unknown";
}

nlohmann::ordered_json rules_json(const mixfit_cpp::Model &m) {
  // Each rule is tested against one enumerator and the other name covers the rest, so a third
  // enumerator would be reported under the second name until it is added here. The braces become a
  // JSON object because each entry is a pair that starts with a string, and ordered_json keeps the
  // keys in this order.
  return {{"precision", single(m) ? "single" : "double"},
          {"bins", m.bins == mixfit_cpp::Bins::centre ? "center" : "integrated"},
          {"mean_steps", m.mean_steps == mixfit_cpp::MeanSteps::relative ? "relative" : "sigma"}};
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
  if (!h.variances.empty()) in["variances"] = h.variances;
  if (h.form == InputForm::samples) {
    in["samples"] = h.samples;
    in["outside"] = h.outside;
  }
  // The counts outside as the fit took them: null when unknown, or when the
  // rules (bins at their centres) do not read them.
  const bool fitted = s.settings.model.bins == mixfit_cpp::Bins::integrated;
  const auto outside = [fitted](const std::optional<double> &v) {
    return fitted && v ? nlohmann::ordered_json(*v) : nullptr;
  };
  const bool known = h.underflow || h.overflow;
  in["underflow"] = known ? outside(h.underflow.value_or(0.0)) : nullptr;
  in["overflow"] = known ? outside(h.overflow.value_or(0.0)) : nullptr;
  return in;
}

// Where a parameter ended against its bounds: "lower", "upper", or null
// inside them.
nlohmann::ordered_json bound_json(int32_t at_bound) {
  const char *side = bound_side(at_bound);
  return side ? nlohmann::ordered_json(side) : nullptr;
}

// Component k of n, with which of its parameters were held and which ended
// on a bound.
nlohmann::ordered_json component_json(const RunSummary &s, std::size_t k) {
  const mixfit_cpp::CountedComponent &c = s.fit.components[k];
  const mixfit_cpp::Model &m = s.settings.model;
  const std::size_t n = s.fit.components.size();
  return {{"mean", number(fitted(c.mean, m))},   {"mean_se", number(c.mean_error)},
          {"sigma", number(fitted(c.sigma, m))}, {"sigma_se", number(c.sigma_error)},
          {"area", number(fitted(c.area, m))},   {"area_se", number(c.area_error)},
          {"count", number(c.count)},            {"count_se", number(c.count_error)},
          {"fraction", number(c.fraction)},      {"sigma_held", held(s, k)},
          {"mean_held", held(s, n + k)},         {"area_held", held(s, 2 * n + k)},
          {"sigma_at_bound", bound_json(c.sigma_at_bound)}, {"mean_at_bound", bound_json(c.mean_at_bound)},
          {"area_at_bound", bound_json(c.area_at_bound)},
          {"resolved", k < s.fit.resolved.size() && s.fit.resolved[k]},
          {"inside", k < s.fit.inside.size() && s.fit.inside[k]}};
}

nlohmann::ordered_json background_json(const RunSummary &s) {
  const mixfit_cpp::BackgroundFit &b = s.fit.background;
  const mixfit_cpp::Model &m = s.settings.model;
  const std::size_t first = 3 * s.fit.components.size();
  return {{"model", background_name(m.background)},
          {"center", background_center(s.histogram)},
          {"b0", number(fitted(b.b0, m))},
          {"b0_se", number(b.b0_error)},
          {"b0_held", held(s, first)},
          {"b0_at_bound", bound_json(b.b0_at_bound)},
          {"b1", number(fitted(b.b1, m))},
          {"b1_se", number(b.b1_error)},
          {"b1_held", held(s, first + 1)},
          {"b1_at_bound", bound_json(b.b1_at_bound)}};
}

nlohmann::ordered_json fit_json(const FitOutcome &f) {
  const mixfit_report &r = f.report;
  nlohmann::ordered_json undetermined = nlohmann::ordered_json::array();
  for (const mixfit_cpp::Undetermined &u : f.undetermined)
    undetermined.push_back({{"parameter", u.parameter}, {"reason", u.reason}});
  return {{"status", f.status},
          {"status_text", mixfit_status_text(f.status)},
          {"stop", stop_name(r.stop)},
          {"accepted", r.accepted},
          {"tries", r.tries},
          {"start_measure", number(shortest(r.start_measure))},
          {"final_measure", number(shortest(r.final_measure))},
          {"lambda", number(shortest(r.lambda))},
          {"measure", number(r.measure)},
          {"edm", number(r.edm)},
          {"chi2", number(r.chi2)},
          {"dof", r.dof},
          {"nfree", r.nfree},
          {"loglik", number(r.loglik)},
          {"undetermined", undetermined}};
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
    // An unusable row's statistics are NaN: null.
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

// The choice table as CSV, in the same row order as the JSON. Flags are 1 or 0 here, and an
// unusable statistic is printed as "nan" where choice_json writes null.
std::string choice_csv(const ChoiceSummary &c) {
  std::string out = "components,loglik,bic,aic,status,usable,chosen,starts_tried,starts_succeeded\n";
  for (const mixfit_cpp::ChoiceRow &r : c.table)
    out += fmt::format("{},{},{},{},{},{},{},{},{}\n", r.n, cell(r.loglik), cell(r.bic), cell(r.aic),
                       static_cast<int32_t>(r.status), r.usable ? 1 : 0, r.n == c.chosen ? 1 : 0, r.tried,
                       r.succeeded);
  return out;
}

}  // namespace

std::string table_text(const RunSummary &s) {
  const Histogram &h = s.histogram;
  mixfit_cpp::FitTable t;
  t.name = s.input_name;
  t.first_center = h.first_center;
  t.dx = h.dx;
  t.counts = h.counts;
  if (h.form == InputForm::samples) {
    t.samples = h.samples;
    t.outside = h.outside;
  }
  t.underflow = h.underflow;
  t.overflow = h.overflow;
  t.method_asked = s.settings.method;
  t.model = s.settings.model;
  t.background = s.fit.background;
  t.start_means = s.start_means;
  t.means_picked = s.means_picked;
  t.status = s.fit.status;
  t.report = s.fit.report;
  t.components = s.fit.components;
  t.undetermined = s.fit.undetermined;
  t.starts = s.starts;
  t.choice = s.choice;
  return mixfit_cpp::fit_table(t);
}

// Builds the whole document in memory. Values that depend on the kind of run come last and are
// left out when they do not apply.
std::string json_text(const RunSummary &s) {
  const mixfit_cpp::Model &m = s.settings.model;
  nlohmann::ordered_json components = nlohmann::ordered_json::array();
  // Array position k is also the index component_json uses for the mask, so the components must
  // stay in the order the library returned them.
  for (std::size_t k = 0; k < s.fit.components.size(); ++k) components.push_back(component_json(s, k));
  nlohmann::ordered_json out = {{"input", input_json(s)},
                                {"method", mixfit_cpp::method_name(s.settings.method)},
                                {"method_fitted", mixfit_cpp::method_name(s.fit.method())},
                                {"model", mixfit_cpp::model_name(m)},
                                {"rules", rules_json(m)},
                                {"model_text", mixfit_cpp::model_text(m)},
                                {"same_sigma", m.same_sigma},
                                {"maxiter", s.settings.maxiter},
                                {"start_means", s.start_means},
                                {"start_means_picked", s.means_picked},
                                {"components", components}};
  // A missing "background", "starts" or "choice" key means that the run had none, which differs
  // from a section filled with zeros.
  if (m.background != mixfit_cpp::Background::none) out["background"] = background_json(s);
  out["fit"] = fit_json(s.fit);
  if (s.starts) out["starts"] = starts_json(*s.starts);
  if (s.choice) out["choice"] = choice_json(*s.choice);
  return out.dump(2) + '\n';
}

std::string csv_text(const RunSummary &s) {
  const mixfit_report &r = s.fit.report;
  const mixfit_cpp::Model &m = s.settings.model;
  const bool background = m.background != mixfit_cpp::Background::none;
  const bool bounds = !m.bounds.empty();
  // The background's columns only with a background, the bounds' only with
  // bounds, the starts' only when the library chose the starts.
  std::string out =
      "component,mean,mean_se,sigma,sigma_se,area,area_se,count,count_se,fraction,"
      "method,status,stop,accepted,chi2,dof,loglik,model,sigma_held,mean_held,area_held";
  if (background) out += ",background,b0,b0_se,b0_held,b1,b1_se,b1_held";
  if (bounds) out += background ? ",sigma_at_bound,mean_at_bound,area_at_bound,b0_at_bound,b1_at_bound"
                                : ",sigma_at_bound,mean_at_bound,area_at_bound";
  out += s.starts ? ",starts_tried,starts_succeeded,starts_winner\n" : "\n";
  const char *method = mixfit_cpp::method_name(s.fit.method());
  const std::size_t n = s.fit.components.size();
  const auto flag = [&s](std::size_t i) { return held(s, i) ? "1" : "0"; };
  const auto side = [](int32_t at_bound) { return std::string(bound_side(at_bound) ? bound_side(at_bound) : ""); };
  for (std::size_t k = 0; k < n; ++k) {
    const mixfit_cpp::CountedComponent &c = s.fit.components[k];
    std::vector<std::string> cells = {std::to_string(k + 1),       fitted_cell(c.mean, m),
                                      cell(c.mean_error),          fitted_cell(c.sigma, m),
                                      cell(c.sigma_error),         fitted_cell(c.area, m),
                                      cell(c.area_error),          cell(c.count),
                                      cell(c.count_error),         cell(c.fraction),
                                      method,                      std::to_string(s.fit.status),
                                      stop_name(r.stop),           std::to_string(r.accepted),
                                      cell(r.chi2),                std::to_string(r.dof),
                                      cell(r.loglik),              mixfit_cpp::model_name(m),
                                      flag(k),                     flag(n + k),
                                      flag(2 * n + k)};
    if (background) {
      const mixfit_cpp::BackgroundFit &b = s.fit.background;
      cells.insert(cells.end(), {background_name(m.background), fitted_cell(b.b0, m), cell(b.b0_error),
                                 flag(3 * n), fitted_cell(b.b1, m), cell(b.b1_error), flag(3 * n + 1)});
    }
    if (bounds) {
      cells.insert(cells.end(), {side(c.sigma_at_bound), side(c.mean_at_bound), side(c.area_at_bound)});
      if (background) cells.insert(cells.end(), {side(s.fit.background.b0_at_bound), side(s.fit.background.b1_at_bound)});
    }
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
