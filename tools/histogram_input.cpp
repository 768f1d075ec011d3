// Reading the three input forms, with messages that name the file and line.
#include "histogram_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "mixfit.hpp"

namespace mixfit_cli {
namespace {

// Neighbouring abscissae may differ from the first step by this fraction of
// it: room for values written with few digits, far below what moves a fit.
constexpr double spacing_tolerance = 0.01;

// Counts go to the library in single precision.
constexpr double max_count = static_cast<double>(std::numeric_limits<float>::max());

// Lines longer than this are refused: a number written out in full, even
// with every digit of the smallest double, is far shorter, and the limit keeps
// a file without line ends from filling memory.
constexpr std::size_t max_line_length = 4096;

// How much of a refused line a message quotes.
constexpr std::size_t quoted_prefix = 24;

// The text is read in blocks of this size: large enough that the reads cost
// nothing beside the parsing, small enough for an ordinary heap block.
constexpr std::size_t block_size = std::size_t{1} << 16;

// The most fields of a row of counts or pairs: abscissa, count, variance.
constexpr std::size_t most_columns = 3;

// One row of counts or pairs, as views into the text Rows keeps.
struct Row {
  std::size_t line;
  std::array<std::string_view, most_columns> fields;
  std::size_t columns;
};

// The rows of counts and pairs kept, their fields' text end to end, so that
// a million rows of short numbers take some 30 bytes each rather than a
// string and a vector apiece.
class Rows {
 public:
  // Rows of another width than the first are not kept: that fault is
  // reported before any row is read.
  void add(std::size_t line, const std::vector<std::string_view> &fields) {
    if (lines_.empty()) columns_ = fields.size();
    if (fields.size() != columns_ || columns_ > most_columns) return;
    lines_.push_back(line);
    for (std::string_view f : fields) {
      text_.append(f);
      ends_.push_back(text_.size());
    }
  }

  std::size_t size() const { return lines_.size(); }

  Row operator[](std::size_t j) const {
    Row row{lines_[j], {}, columns_};
    for (std::size_t c = 0; c < columns_; ++c) {
      const std::size_t end = ends_[j * columns_ + c], begin = j * columns_ + c == 0 ? 0 : ends_[j * columns_ + c - 1];
      row.fields[c] = std::string_view(text_).substr(begin, end - begin);
    }
    return row;
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;   // where each field ends in text_
  std::vector<std::size_t> lines_;  // each row's line
  std::size_t columns_ = 0;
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

// Hands out the lines of a stream one at a time, without their line ends,
// reading the stream in large blocks.
class LineReader {
  static constexpr std::size_t buffer_size = block_size + max_line_length;

 public:
  LineReader(std::istream &in, const Source &src)
      : in_(in), src_(src), buffer_(new char[buffer_size]) {}

  // False at the end of the stream.
  bool next(std::string_view &line) {
    for (;;) {
      const char *start = buffer_.get() + begin_;
      const std::size_t pending = end_ - begin_;
      if (const void *nl = std::memchr(start, '\n', pending)) {
        const auto length = static_cast<std::size_t>(static_cast<const char *>(nl) - start);
        return hand_out(line, length, length + 1);
      }
      if (pending > max_line_length) refuse_long_line(std::string_view(start, pending));
      if (at_end_) return pending > 0 && hand_out(line, pending, pending);
      fill();
    }
  }

  std::size_t line_number() const { return line_; }
  std::size_t bytes_handed_out() const { return handed_out_; }

 private:
  bool hand_out(std::string_view &line, std::size_t length, std::size_t consumed) {
    line = std::string_view(buffer_.get() + begin_, length);
    if (length > max_line_length) refuse_long_line(line);
    begin_ += consumed;
    handed_out_ += consumed;
    ++line_;
    return true;
  }

  [[noreturn]] void refuse_long_line(std::string_view line) const {
    src_.fail(line_ + 1, fmt::format("line longer than {} characters, starting '{}'",
                                     max_line_length, printable(line.substr(0, quoted_prefix))));
  }

  // Moves the unread rest (shorter than a line may be) to the front and
  // reads the next block behind it.
  void fill() {
    const std::size_t pending = end_ - begin_;
    std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
    begin_ = 0;
    in_.read(buffer_.get() + pending, static_cast<std::streamsize>(buffer_size - pending));
    end_ = pending + static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) src_.fail(fmt::format("cannot be read: {}", std::strerror(errno)));
    at_end_ = !in_;
    if (std::exchange(first_fill_, false)) skip_byte_order_mark();
    refuse_zero_byte(pending);
  }

  // Editors put a UTF-8 byte-order mark before text that is otherwise
  // ASCII; a UTF-16 one means text of two bytes a character, which would
  // read as numbers broken by zero bytes.
  void skip_byte_order_mark() {
    const std::string_view head(buffer_.get(), std::min<std::size_t>(end_, 3));
    if (head == "\xEF\xBB\xBF") {
      begin_ = head.size();
      handed_out_ += head.size();
    } else if (head.substr(0, 2) == "\xFF\xFE" || head.substr(0, 2) == "\xFE\xFF") {
      src_.fail(fmt::format("UTF-16 text (byte-order mark {}): save it as UTF-8 or ASCII",
                            head[0] == '\xFF' ? "FF FE" : "FE FF"));
    }
  }

  // No text the tool reads holds a zero byte; UTF-16 without a byte-order
  // mark holds one in every character of ASCII.
  void refuse_zero_byte(std::size_t from) {
    const char *start = buffer_.get();
    const void *zero = std::memchr(start + from, '\0', end_ - from);
    if (zero == nullptr) return;
    const std::size_t line = line_ + 1 + static_cast<std::size_t>(std::count(
                                             start + begin_, static_cast<const char *>(zero), '\n'));
    src_.fail(line, "a zero byte: UTF-16 text, or not text at all; save it as UTF-8 or ASCII");
  }

  std::istream &in_;
  const Source &src_;
  // Not cleared first: only what a short input fills is ever touched.
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // the unread part of buffer_
  bool at_end_ = false;
  bool first_fill_ = true;
  std::size_t line_ = 0;        // lines handed out
  std::size_t handed_out_ = 0;  // bytes of those lines, line ends included
};

// Bytes from the stream's position to its end when it can seek (a file),
// leaving the position where it was.
std::optional<std::size_t> bytes_left(std::istream &in) {
  const std::streampos here = in.tellg();
  if (here < 0) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streampos end = in.tellg();
  in.seekg(here);
  if (!in || end < here) {
    in.clear();
    return std::nullopt;
  }
  return static_cast<std::size_t>(end - here);
}

// Plain loops: these run on every line, and the lines are short.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return is_blank(c) || c == '\r'; };
  std::size_t first = 0, last = s.size();
  while (first < last && space(s[first])) ++first;
  while (last > first && space(s[last - 1])) --last;
  return s.substr(first, last - first);
}

// Fields of a line's content, as views into it.
void split_fields(std::string_view text, std::vector<std::string_view> &fields) {
  fields.clear();
  if (text.find(',') != std::string_view::npos) {
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string_view::npos;
         start = comma + 1)
      fields.push_back(trim(text.substr(start, comma - start)));
    fields.push_back(trim(text.substr(start)));
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    if (is_blank(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    fields.push_back(text.substr(start, i - start));
  }
}

// A number, or text that starts as one does ("1O", "2.5e"): a name in a
// header never does, so a first line with such a field is a row of data,
// refused like any other when it does not read as numbers.
bool begins_like_number(std::string_view f) {
  if (parse_number(f)) return true;
  if (!f.empty() && (f[0] == '+' || f[0] == '-')) f.remove_prefix(1);
  if (!f.empty() && f[0] == '.') f.remove_prefix(1);
  return !f.empty() && f[0] >= '0' && f[0] <= '9';
}

bool is_header(const std::vector<std::string_view> &fields) {
  return std::none_of(fields.begin(), fields.end(), begins_like_number);
}

// A field's value, or why it is not a number the tool can use.
std::variant<double, std::string> field_number(std::string_view text, const char *what) {
  if (text.empty()) return fmt::format("{} missing (empty field)", what);
  const std::optional<double> v = parse_number(text);
  if (!v) return fmt::format("{} '{}' is not a number", what, printable(text));
  if (!std::isfinite(*v)) return fmt::format("{} '{}' is not finite", what, printable(text));
  return *v;
}

// A fault found on a line, reported once the whole text has been read so
// that faults of the text's shape come first.
struct LineFault {
  std::size_t line;
  std::string what;
};

// What one pass over the text keeps. Counts and pairs have at most the
// bins the rules take, so only one row more than that is kept; measurements and
// their weights are kept as numbers.
struct Table {
  std::size_t columns = 0;                   // of the first data row
  std::size_t first_line = 0;                // of the first data row
  Rows rows;                                 // the first data rows, one more than the rules take (not for samples)
  std::optional<LineFault> ragged;           // the first row whose field count differs
  std::vector<double> measurements;          // samples
  std::vector<double> weights;               // samples with weights: one per measurement
  std::optional<LineFault> bad_measurement;  // the first one refused
};

// Once one measurement is refused the others are of no use.
void refuse_measurements(Table &t, std::size_t line, std::string what) {
  t.bad_measurement = LineFault{line, std::move(what)};
  t.measurements = {};
  t.weights = {};
}

// A measurement, and the weight after it when the lines carry one: finite,
// and not negative, since a bin's count is the sum of its weights and the
// fit takes no negative count.
void keep_measurement(Table &t, std::size_t line, const std::vector<std::string_view> &fields) {
  if (t.bad_measurement) return;
  auto v = field_number(fields[0], "measurement");
  if (const std::string *fault = std::get_if<std::string>(&v)) return refuse_measurements(t, line, *fault);
  if (fields.size() == 2) {
    auto w = field_number(fields[1], "weight");
    if (const std::string *fault = std::get_if<std::string>(&w)) return refuse_measurements(t, line, *fault);
    if (std::get<double>(w) < 0.0)
      return refuse_measurements(t, line, fmt::format("weight {} is negative", printable(fields[1])));
    t.weights.push_back(std::get<double>(w));
  }
  t.measurements.push_back(std::get<double>(v));
}

void keep_row(Table &t, std::size_t line, const std::vector<std::string_view> &fields,
              const InputOptions &opt) {
  if (t.columns == 0) {
    t.columns = fields.size();
    t.first_line = line;
  }
  const std::size_t expected = opt.samples ? (opt.weights ? 2 : 1) : t.columns;
  if (fields.size() != expected && !t.ragged)
    t.ragged = LineFault{line, fmt::format("{} fields, expected {}", fields.size(), expected)};
  if (opt.samples) {
    if (fields.size() == expected) keep_measurement(t, line, fields);
  } else if (t.rows.size() <= mixfit_cpp::most_bins(opt.model)) {
    t.rows.add(line, fields);
  }
}

// Once this many measurements are in, the number in the whole file is
// estimated from the bytes they took, so that their vector is allocated once
// rather than grown (and copied) step by step.
constexpr std::size_t measurements_for_estimate = std::size_t{1} << 16;

// The most reserved on that estimate (128 MiB of doubles): the head of a
// file can promise far more than the rest holds (a file of zero bytes
// beyond it), and more than memory holds; past this the vector grows as the
// measurements come.
constexpr double most_reserved = 0x1p24;

void reserve_for_file(Table &t, const LineReader &reader, std::optional<std::size_t> file_bytes) {
  if (!file_bytes || t.measurements.size() != measurements_for_estimate) return;
  const double per_byte = static_cast<double>(measurements_for_estimate) /
                          static_cast<double>(reader.bytes_handed_out());
  const double estimate = 1.05 * per_byte * static_cast<double>(*file_bytes);
  const auto reserved = static_cast<std::size_t>(std::min(estimate, most_reserved));
  t.measurements.reserve(reserved);
  if (!t.weights.empty()) t.weights.reserve(reserved);
}

// One pass over the text: every line with content, with comments and a
// leading header dropped.
Table read_table(std::istream &in, const Source &src, const InputOptions &opt) {
  const std::optional<std::size_t> file_bytes = bytes_left(in);
  LineReader reader(in, src);
  Table t;
  std::vector<std::string_view> fields;
  bool first = true;
  for (std::string_view line; reader.next(line);) {
    const std::string_view content = trim(line.substr(0, line.find('#')));
    if (content.empty()) continue;
    split_fields(content, fields);
    if (std::exchange(first, false) && is_header(fields)) continue;
    keep_row(t, reader.line_number(), fields, opt);
    reserve_for_file(t, reader, file_bytes);
  }
  if (t.columns == 0) src.fail("holds no data");
  return t;
}

void check_columns(const Source &src, const Table &t) {
  if (t.ragged) src.fail(t.ragged->line, t.ragged->what);
}

double number(const Source &src, const Row &row, std::size_t field, const char *what) {
  auto v = field_number(row.fields[field], what);
  if (const std::string *fault = std::get_if<std::string>(&v)) src.fail(row.line, *fault);
  return std::get<double>(v);
}

double count(const Source &src, const Row &row, std::size_t field) {
  const double c = number(src, row, field, "count");
  if (c < 0.0) src.fail(row.line, fmt::format("count {} is negative", printable(row.fields[field])));
  if (c > max_count) src.fail(row.line, fmt::format("count {} is too large", printable(row.fields[field])));
  return c;
}

void check_bin_count(const Source &src, const Rows &rows, std::size_t most) {
  if (rows.size() > most)
    src.fail(rows[most].line,
             fmt::format("more than {} bins: merge neighbouring bins (coarser binning), or give "
                         "the raw measurements with --samples and choose --bins",
                         most));
}

// A bin's variance: not negative, and above 0 where the bin holds a count,
// which a variance of 0 would make exact.
double variance(const Source &src, const Row &row, std::size_t field, double count) {
  const double v = number(src, row, field, "variance");
  if (v < 0.0) src.fail(row.line, fmt::format("variance {} is negative", printable(row.fields[field])));
  if (v == 0.0 && count > 0.0)
    src.fail(row.line, fmt::format("variance 0 of the count {}: a count above 0 has a variance above 0",
                                   printable(row.fields[field - 1])));
  return v;
}

void check_total(const Source &src, const Histogram &h) {
  if (std::all_of(h.counts.begin(), h.counts.end(), [](double c) { return c == 0.0; }))
    src.fail("every count is zero");
}

void refuse(const Source &src, bool given, const char *option, const char *form) {
  if (given) src.fail(fmt::format("{} does not apply to {}", option, form));
}

Histogram counts_histogram(const Source &src, const Rows &rows,
                           const InputOptions &opt) {
  refuse(src, opt.x_is.has_value(), "--x-is", "a column of counts (--x0 is its lower edge)");
  check_bin_count(src, rows, mixfit_cpp::most_bins(opt.model));
  Histogram h;
  h.form = InputForm::counts;
  h.dx = opt.dx.value_or(1.0);
  h.first_center = opt.x0.value_or(0.0) + 0.5 * h.dx;
  for (std::size_t j = 0; j < rows.size(); ++j) h.counts.push_back(count(src, rows[j], 0));
  return h;
}

// x[j] - x[j-1] must stay within the tolerance of the first step.
void check_spacing(const Source &src, const Rows &rows, const std::vector<double> &x) {
  const double first_step = x[1] - x[0];
  if (!(first_step > 0.0))
    src.fail(rows[1].line,
             fmt::format("abscissa {} is not above the one before", printable(rows[1].fields[0])));
  for (std::size_t j = 2; j < x.size(); ++j) {
    const double step = x[j] - x[j - 1];
    if (std::abs(step - first_step) > spacing_tolerance * first_step)
      src.fail(rows[j].line,
               fmt::format("abscissa {} breaks the equal spacing: step {:g} where the first step "
                           "is {:g}",
                           printable(rows[j].fields[0]), step, first_step));
  }
}

Histogram pairs_histogram(const Source &src, const Rows &rows,
                          const InputOptions &opt) {
  refuse(src, opt.x0 || opt.dx, "--x0 or --dx",
         "abscissa and count pairs (the abscissae give them)");
  check_bin_count(src, rows, mixfit_cpp::most_bins(opt.model));
  if (rows.size() < 2)
    src.fail(rows[0].line, "a single row does not give the bin width: two rows at least");
  Histogram h;
  h.form = InputForm::pairs;
  std::vector<double> x;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const Row row = rows[j];
    x.push_back(number(src, row, 0, "abscissa"));
    h.counts.push_back(count(src, row, 1));
    if (row.columns == 3) h.variances.push_back(variance(src, row, 2, h.counts.back()));
  }
  check_spacing(src, rows, x);
  h.dx = (x.back() - x.front()) / static_cast<double>(x.size() - 1);
  h.first_center = opt.x_is == XIs::lower ? x.front() + 0.5 * h.dx : x.front();
  return h;
}

// The library bins them, by the same rule as every other front end; they
// are moved there, as the selection of the range reorders them anyway.
Histogram samples_histogram(const Source &src, std::vector<double> v, std::vector<double> weights,
                            const InputOptions &opt) {
  mixfit_cpp::BinOptions bin_options;
  bin_options.weights = std::move(weights);
  bin_options.bins = opt.bins;
  bin_options.range = opt.range;
  bin_options.components = opt.components;
  bin_options.method = opt.method;
  bin_options.model = opt.model;
  const std::size_t samples = v.size();
  mixfit_cpp::SampleBins b;
  try {
    b = mixfit_cpp::bin_samples(std::move(v), bin_options);
  } catch (const std::invalid_argument &e) {
    src.fail(e.what());
  }
  Histogram h;
  h.form = InputForm::samples;
  h.samples = samples;
  h.outside = b.outside;
  h.underflow = b.below;
  h.overflow = b.above;
  h.step = b.step;
  h.comb = b.comb;
  h.comb_free_bins = b.comb_free_bins;
  h.counts = std::move(b.counts);
  h.variances = std::move(b.variances);
  h.dx = b.dx;
  h.first_center = b.lo + 0.5 * b.dx;
  return h;
}

// The bytes of the printable character that text starts with, by itself in
// ASCII or well-formed UTF-8 (no overlong form, surrogate or C1 control);
// 0 when it starts with none.
std::size_t printable_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead >= ' ' && lead <= '~') return 1;
  const std::size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (n == 0 || text.size() < n) return 0;
  char32_t code = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3F);
  }
  constexpr char32_t least[] = {0, 0, 0xA0, 0x800, 0x10000};
  if (code < least[n] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return n;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = printable_length(text.substr(i));
    if (n > 0) {
      s.append(text.substr(i, n));
      i += n;
    } else {
      s += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i++]));
    }
  }
  return s;
}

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
  Table t = read_table(in, src, opt);
  Histogram h;
  if (opt.samples) {
    check_columns(src, t);
    if (t.bad_measurement) src.fail(t.bad_measurement->line, t.bad_measurement->what);
    h = samples_histogram(src, std::move(t.measurements), std::move(t.weights), opt);
  } else if (t.columns >= 1 && t.columns <= 3) {
    check_columns(src, t);
    h = t.columns == 1 ? counts_histogram(src, t.rows, opt) : pairs_histogram(src, t.rows, opt);
  } else {
    src.fail(t.first_line,
             fmt::format("{} fields: expected a count, an abscissa and a count, or an abscissa, a count "
                         "and its variance",
                         t.columns));
  }
  check_total(src, h);
  if (!opt.samples && (opt.underflow || opt.overflow)) {
    h.underflow = opt.underflow.value_or(0.0);
    h.overflow = opt.overflow.value_or(0.0);
  }
  return h;
}

}  // namespace mixfit_cli
