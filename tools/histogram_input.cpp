// Reading the three input forms, with messages that name the file and line.
#include "histogram_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "mixfit.hpp"

namespace mixfit_cli {
namespace {

// Neighbouring abscissae may differ from the first step by this fraction of
// it: room for values written with few digits, far below what moves a fit.
constexpr double spacing_tolerance = 0.01;

// Counts go to the library in single precision.
constexpr double max_count = static_cast<double>(std::numeric_limits<float>::max());

struct Row {
  std::size_t line;
  std::vector<std::string> fields;
};

struct Source {
  const std::string &name;

  [[noreturn]] void fail(std::size_t line, const std::string &what) const {
    throw InputError(fmt::format("{}:{}: {}", name, line, what));
  }
  [[noreturn]] void fail(const std::string &what) const {
    throw InputError(fmt::format("{}: {}", name, what));
  }
};

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> split_fields(std::string_view text) {
  std::vector<std::string> fields;
  if (text.find(',') != std::string_view::npos) {
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string_view::npos;
         start = comma + 1)
      fields.emplace_back(trim(text.substr(start, comma - start)));
    fields.emplace_back(trim(text.substr(start)));
    return fields;
  }
  std::size_t start = 0;
  while ((start = text.find_first_not_of(" \t", start)) != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    fields.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return fields;
}

bool is_header(const Row &row) {
  return std::none_of(row.fields.begin(), row.fields.end(),
                      [](const std::string &f) { return parse_number(f).has_value(); });
}

// Every line with content, with comments and a leading header dropped.
std::vector<Row> read_rows(std::istream &in, const Source &src) {
  std::vector<Row> rows;
  std::string text;
  for (std::size_t line = 1; std::getline(in, text); ++line) {
    const std::string_view content = trim(std::string_view(text).substr(0, text.find('#')));
    if (!content.empty()) rows.push_back({line, split_fields(content)});
  }
  if (in.bad()) src.fail(fmt::format("cannot be read: {}", std::strerror(errno)));
  if (!rows.empty() && is_header(rows.front())) rows.erase(rows.begin());
  if (rows.empty()) src.fail("holds no data");
  return rows;
}

double number(const Source &src, const Row &row, std::size_t field, const char *what) {
  const std::string &text = row.fields[field];
  if (text.empty()) src.fail(row.line, fmt::format("{} missing (empty field)", what));
  const std::optional<double> v = parse_number(text);
  if (!v) src.fail(row.line, fmt::format("{} '{}' is not a number", what, text));
  if (!std::isfinite(*v)) src.fail(row.line, fmt::format("{} '{}' is not finite", what, text));
  return *v;
}

double count(const Source &src, const Row &row, std::size_t field) {
  const double c = number(src, row, field, "count");
  if (c < 0.0) src.fail(row.line, fmt::format("count {} is negative", row.fields[field]));
  if (c > max_count) src.fail(row.line, fmt::format("count {} is too large", row.fields[field]));
  return c;
}

void check_columns(const Source &src, const std::vector<Row> &rows, std::size_t columns) {
  for (const Row &row : rows)
    if (row.fields.size() != columns)
      src.fail(row.line, fmt::format("{} fields, expected {}", row.fields.size(), columns));
}

void check_bin_count(const Source &src, const std::vector<Row> &rows) {
  if (rows.size() > max_bins)
    src.fail(rows[max_bins].line,
             fmt::format("more than {} bins: merge neighbouring bins (coarser binning), or give "
                         "the raw measurements with --samples and choose --bins",
                         max_bins));
}

void check_total(const Source &src, const Histogram &h) {
  if (std::all_of(h.counts.begin(), h.counts.end(), [](double c) { return c == 0.0; }))
    src.fail("every count is zero");
}

void refuse(const Source &src, bool given, const char *option, const char *form) {
  if (given) src.fail(fmt::format("{} does not apply to {}", option, form));
}

Histogram counts_histogram(const Source &src, const std::vector<Row> &rows,
                           const InputOptions &opt) {
  refuse(src, opt.x_is.has_value(), "--x-is", "a column of counts (--x0 is its lower edge)");
  check_bin_count(src, rows);
  Histogram h;
  h.form = InputForm::counts;
  h.dx = opt.dx.value_or(1.0);
  h.first_center = opt.x0.value_or(0.0) + 0.5 * h.dx;
  for (const Row &row : rows) h.counts.push_back(count(src, row, 0));
  return h;
}

// x[j] - x[j-1] must stay within the tolerance of the first step.
void check_spacing(const Source &src, const std::vector<Row> &rows, const std::vector<double> &x) {
  const double first_step = x[1] - x[0];
  if (!(first_step > 0.0))
    src.fail(rows[1].line,
             fmt::format("abscissa {} is not above the one before", rows[1].fields[0]));
  for (std::size_t j = 2; j < x.size(); ++j) {
    const double step = x[j] - x[j - 1];
    if (std::abs(step - first_step) > spacing_tolerance * first_step)
      src.fail(rows[j].line,
               fmt::format("abscissa {} breaks the equal spacing: step {:g} where the first step "
                           "is {:g}",
                           rows[j].fields[0], step, first_step));
  }
}

Histogram pairs_histogram(const Source &src, const std::vector<Row> &rows,
                          const InputOptions &opt) {
  refuse(src, opt.x0 || opt.dx, "--x0 or --dx",
         "abscissa and count pairs (the abscissae give them)");
  check_bin_count(src, rows);
  if (rows.size() < 2)
    src.fail(rows[0].line, "a single row does not give the bin width: two rows at least");
  Histogram h;
  h.form = InputForm::pairs;
  std::vector<double> x;
  for (const Row &row : rows) {
    x.push_back(number(src, row, 0, "abscissa"));
    h.counts.push_back(count(src, row, 1));
  }
  check_spacing(src, rows, x);
  h.dx = (x.back() - x.front()) / static_cast<double>(x.size() - 1);
  h.first_center = opt.x_is == XIs::lower ? x.front() + 0.5 * h.dx : x.front();
  return h;
}

// The library bins them, by the same rule as every other front end.
Histogram samples_histogram(const Source &src, const std::vector<Row> &rows,
                            const InputOptions &opt) {
  std::vector<double> v;
  for (const Row &row : rows) v.push_back(number(src, row, 0, "measurement"));
  mixfit_cpp::BinOptions bin_options;
  bin_options.bins = opt.bins;
  bin_options.range = opt.range;
  bin_options.components = opt.components;
  mixfit_cpp::SampleBins b;
  try {
    b = mixfit_cpp::bin_samples(v, bin_options);
  } catch (const std::invalid_argument &e) {
    src.fail(e.what());
  }
  Histogram h;
  h.form = InputForm::samples;
  h.samples = v.size();
  h.outside = b.outside;
  h.counts = b.counts;
  h.dx = b.dx;
  h.first_center = b.lo + 0.5 * b.dx;
  return h;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size() || ec == std::errc::invalid_argument) return std::nullopt;
  // Beyond the range of double: strtod says which way (infinity or zero).
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  return v;
}

Histogram read_histogram(std::istream &in, const std::string &name, const InputOptions &opt) {
  const Source src{name};
  const std::vector<Row> rows = read_rows(in, src);
  const std::size_t columns = rows.front().fields.size();
  Histogram h;
  if (opt.samples) {
    check_columns(src, rows, 1);
    h = samples_histogram(src, rows, opt);
  } else if (columns == 1) {
    check_columns(src, rows, 1);
    h = counts_histogram(src, rows, opt);
  } else if (columns == 2) {
    check_columns(src, rows, 2);
    h = pairs_histogram(src, rows, opt);
  } else {
    src.fail(rows.front().line,
             fmt::format("{} fields: expected a count, or an abscissa and a count", columns));
  }
  check_total(src, h);
  return h;
}

}  // namespace mixfit_cli
