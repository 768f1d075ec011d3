// Reads a histogram from text: a column of counts, pairs of abscissa and
// count, or raw measurements that are binned here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mixfit.hpp"

namespace mixfit_cli {

// Bad input. The message names the file and, where there is one, the line.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class InputForm { counts, pairs, samples };

// What the first column of a two-column file holds.
enum class XIs { center, lower };

// Equally spaced bins. The model of bin j is evaluated at its centre,
// first_center + j*dx; the bin covers half a width either side of it.
struct Histogram {
  InputForm form = InputForm::counts;
  double first_center = 0.0;
  double dx = 1.0;
  std::vector<double> counts;
  // One per bin when known: a column of them, or the sums of the squared
  // weights of weighted measurements. Empty: the counts are counts.
  std::vector<double> variances;
  std::size_t samples = 0;  // measurements read (samples form only)
  std::size_t outside = 0;  // of those, how many lie outside the range
  // Counts below the first bin and above the last, when known: the samples
  // outside a given range (0 when the range is the data's own), or
  // --underflow and --overflow for counts and pairs.
  std::optional<double> underflow;
  std::optional<double> overflow;
  double step = 0.0;        // samples form: the values' recording step; 0: none
  bool comb = false;        // samples form: neighbouring bins hold different numbers of possible values
  std::size_t comb_free_bins = 0;  // with comb: a --bins that would not make one; 0: none found
};

// Options that shape the reading; one left empty was not given. Which of
// the counts and pairs forms a file holds shows only when it is read, so
// --x0, --dx and --x-is given for the other one are refused here.
struct InputOptions {
  bool samples = false;
  bool weights = false;                            // samples form: a weight after each measurement
  mixfit_cpp::Model model = mixfit_cpp::Model::precise();  // the rules of the fit: the bins they take
  std::optional<double> x0;                        // counts form: lower edge of bin 0 (default 0)
  std::optional<double> dx;                        // counts form: bin width (default 1)
  std::optional<XIs> x_is;                         // pairs form (default centre)
  std::optional<std::size_t> bins;                 // samples form
  std::optional<std::pair<double, double>> range;  // samples form: [lo, hi]
  int32_t components = 1;  // samples form: the default bins leave room for this many
  mixfit_cpp::Method method = mixfit_cpp::Method::scaled_likelihood;  // samples form: the default bins are for it
  std::optional<double> underflow;  // counts and pairs: counts below the first bin (the other then 0)
  std::optional<double> overflow;   // counts and pairs: counts above the last bin
};

// Reads the whole stream in one pass, keeping measurements as numbers and
// at most one row more than the model's rules take of the other forms. `name` is how messages refer
// to it. A UTF-8 byte-order mark is skipped, UTF-16 and zero bytes are
// refused. A line may end in a comment after '#'; the first line may be a
// header (no field that begins as a number does); a line of more than 4096
// characters is refused.
// Fields are separated by a comma, or else by tabs and spaces. Throws
// InputError.
Histogram read_histogram(std::istream &in, const std::string &name, const InputOptions &opt);

// Text quoted into a message: printable ASCII and UTF-8 as they are, every
// other byte as \xNN, so that a message is one line, shows a zero byte
// rather than ending at it, and puts no escape sequence on a terminal.
std::string printable(std::string_view text);

// A decimal number, with an optional sign; the whole text must be the number.
std::optional<double> parse_number(std::string_view text);

}  // namespace mixfit_cli
