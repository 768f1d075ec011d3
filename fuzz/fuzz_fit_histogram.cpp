// libFuzzer target: mixfit_fit_histogram on arbitrary problems: sizes up to
// the capacities, a parameter table with random starts, held values, sigma
// groups and bounds (some crossed, some NaN, some excluding the start),
// random variances (some negative, NaN or zero under a count), random model
// fields, and a workspace of exactly the size asked for at any alignment,
// one byte short, or none. Every call must return a documented status;
// every buffer is an exact-sized heap copy, so AddressSanitizer sees any
// access beyond it. A refused call writes nothing into the table. A fit
// keeps every value within its bounds, marks a value on a bound only where
// it equals that bound (for a sigma group, the tightest of its members'),
// and gives back each held value bit for bit.
//
// Input layout: the bytes of Shape, then per parameter the bytes of Entry,
// then per bin a double count and a double variance, little-endian; bins
// beyond the input's end take the counts of a fixed smooth mixture, so that
// short inputs reach large histograms.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fuzz_blocks.hpp"
#include "mixfit.h"

using fuzz::read_bytes;
using fuzz::require;

namespace {

struct Shape {
  uint8_t size_class;  // low 3 bits: up to 128 bins (0 to 5), 4,096 (6) or more (7: bit 6 says 65,536
                       // or the capacity); bit 7: no model
  uint8_t nbins[3];    // the bins within the class
  uint8_t ncomp;       // 1 to 33 (33: one beyond the capacity)
  uint8_t method;      // 0 to 5: 1 to 4 valid
  int8_t maxiter;      // cut to 20: large problems stay fast
  uint8_t bins;        // the model's bin rule, sometimes invalid
  uint8_t mean_steps;
  uint8_t background;
  uint8_t variances;   // 0: none; else given, drawn per bin
  uint8_t workspace;   // low 2 bits: exact, one byte short, none, exact; bits 2 to 5: the offset
  uint8_t outside;     // bit 0: outside known
  double x0;
  double dx;
  double underflow;
  double overflow;
};

struct Entry {
  double value;
  double lower;
  double upper;
  uint8_t held;
  uint8_t group;
  uint8_t bounds;  // bit 0: lower given, bit 1: upper given
};

constexpr int32_t max_maxiter = 20;
// Beyond this many bins a problem has at most large_ncomp components, so
// that one input stays within a second or two under the sanitizers.
constexpr int32_t large_bins = 4096;
constexpr int32_t large_ncomp = 4;

const int32_t documented[] = {MIXFIT_OK,          MIXFIT_BAD_NCOMP,       MIXFIT_BAD_NBINS,
                              MIXFIT_BAD_METHOD,  MIXFIT_BAD_X0,          MIXFIT_BAD_DX,
                              MIXFIT_BAD_POINTER, MIXFIT_NAN_START,       MIXFIT_NO_STEP,
                              MIXFIT_BAD_RESULT,  MIXFIT_NO_ERRORS,       MIXFIT_BAD_MODEL_SIZE,
                              MIXFIT_BAD_MODEL_CODE, MIXFIT_BAD_TOLERANCE, MIXFIT_BAD_FIXED,
                              MIXFIT_BAD_GROUP,   MIXFIT_BAD_BACKGROUND,  MIXFIT_NOTHING_FREE,
                              MIXFIT_BAD_COUNTS,  MIXFIT_BAD_BOUND,       MIXFIT_BAD_VARIANCES,
                              MIXFIT_BAD_TABLE,   MIXFIT_SMALL_WORKSPACE, MIXFIT_NO_MEMORY};

bool is_documented(int32_t status) {
  return std::find(std::begin(documented), std::end(documented), status) != std::end(documented);
}

bool refused(int32_t status) {
  return status != MIXFIT_OK && (status < MIXFIT_NAN_START || status > MIXFIT_NO_ERRORS);
}

int32_t bins_of(const Shape &s) {
  uint32_t within = 0;
  std::memcpy(&within, s.nbins, sizeof s.nbins);
  const int32_t kind = s.size_class & 7;
  const int32_t top = kind < 6 ? 128 : kind == 6 ? large_bins : (s.size_class & 0x40) ? MIXFIT_HISTOGRAM_MAX_BINS : 65536;
  // Now and then one beyond the capacity, and 0.
  return static_cast<int32_t>(within % static_cast<uint32_t>(top + 2));
}

// A smooth count for bin j of n where the input has none: three peaks.
double filler(int32_t j, int32_t n) {
  const double x = (j + 0.5) / n;
  double y = 2.0;
  for (const double m : {0.2, 0.5, 0.8}) y += 400.0 * std::exp(-0.5 * ((x - m) / 0.04) * ((x - m) / 0.04));
  return std::floor(y);
}

struct Range {
  double lower, upper;
};

// The range parameter i is kept in: its own bounds, and for a sigma of a
// group (one sigma for all its members) the tightest bounds of the group.
Range range_of(const mixfit_parameter *table, int32_t ncomp, int32_t i) {
  Range r{table[i].lower, table[i].upper};
  if (i >= ncomp || table[i].group <= 0) return r;
  for (int32_t k = 0; k < ncomp; ++k) {
    if (table[k].group != table[i].group) continue;
    r.lower = std::fmax(r.lower, table[k].lower);
    r.upper = std::fmin(r.upper, table[k].upper);
  }
  return r;
}

void model_of(const Shape &s, mixfit_model &m) {
  mixfit_model_init(&m);
  m.precision = MIXFIT_DOUBLE;
  m.bins = s.bins % 3;  // 2: invalid
  m.mean_steps = s.mean_steps % 2;
  m.background = s.background % 4;  // 3: invalid
  m.outside = s.outside & 1;
  m.underflow = s.underflow;
  m.overflow = s.overflow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Shape s{};
  size_t at = read_bytes(data, size, 0, &s, sizeof s);
  const int32_t nbins = bins_of(s);
  const int32_t ncomp = nbins > large_bins ? 1 + s.ncomp % large_ncomp : 1 + s.ncomp % 33;
  const int32_t method = s.method % 6;
  const int32_t maxiter = std::min<int32_t>(s.maxiter, max_maxiter);
  mixfit_model model;
  model_of(s, model);
  const int32_t nbackground = model.background == MIXFIT_BACKGROUND_CONSTANT ? 1 : model.background == MIXFIT_BACKGROUND_LINEAR ? 2 : 0;
  // Now and then a table one entry short.
  const int32_t npar = 3 * ncomp + nbackground - ((s.ncomp & 0x80) != 0 ? 1 : 0);

  auto table = std::make_unique<mixfit_parameter[]>(static_cast<size_t>(std::max(npar, 1)));
  for (int32_t i = 0; i < npar; ++i) {
    Entry e{};
    at = read_bytes(data, size, at, &e, sizeof e);
    const double inf = std::numeric_limits<double>::infinity();
    table[i] = {e.value, (e.bounds & 1) ? e.lower : -inf, (e.bounds & 2) ? e.upper : inf, 0.0,
                e.held & 1, e.group % 4, 0, 0};
  }
  const std::vector<mixfit_parameter> before(table.get(), table.get() + std::max(npar, 0));

  const size_t bins = static_cast<size_t>(std::max(nbins, 1));
  auto counts = std::make_unique<double[]>(bins);
  auto variances = std::make_unique<double[]>(bins);
  for (int32_t j = 0; j < nbins; ++j) {
    double pair[2] = {filler(j, nbins), filler(j, nbins)};
    at = read_bytes(data, size, at, pair, sizeof pair);
    counts[j] = pair[0];
    variances[j] = pair[1];
  }
  mixfit_histogram h{sizeof(mixfit_histogram), nbins, s.x0, s.dx, counts.get(),
                     s.variances != 0 ? variances.get() : nullptr, model.outside, 0, s.underflow, s.overflow};

  const size_t asked = mixfit_workspace_size(nbins, ncomp, &model);
  const int32_t form = s.workspace & 3;
  const size_t offset = (s.workspace >> 2) & 15;
  const size_t given = form == 1 && asked > 0 ? asked - 1 : asked;
  auto memory = std::make_unique<unsigned char[]>(given + offset + 1);
  void *workspace = form == 2 ? nullptr : memory.get() + offset;

  mixfit_histogram_report report{};
  report.size = sizeof report;
  const int32_t status = mixfit_fit_histogram(&h, ncomp, method, maxiter, (s.size_class & 0x80) ? nullptr : &model,
                                              table.get(), npar, &report, workspace, given);
  require(is_documented(status));
  if (refused(status)) {
    require(npar <= 0 || std::memcmp(before.data(), table.get(), sizeof(mixfit_parameter) * before.size()) == 0);
    return 0;
  }
  for (int32_t i = 0; i < npar; ++i) {
    const mixfit_parameter &t = table[i];
    if (before[i].held != 0) require(std::memcmp(&t.value, &before[i].value, sizeof t.value) == 0);
    if (std::isnan(t.value)) continue;
    const Range r = range_of(table.get(), ncomp, i);
    require(t.value >= r.lower && t.value <= r.upper);
    if (t.at_bound == MIXFIT_AT_LOWER) require(t.value == r.lower);
    if (t.at_bound == MIXFIT_AT_UPPER) require(t.value == r.upper);
    require(t.at_bound >= MIXFIT_AT_LOWER && t.at_bound <= MIXFIT_AT_UPPER);
  }
  return 0;
}
