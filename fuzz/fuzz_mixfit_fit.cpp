// libFuzzer target: mixfit_fit on arbitrary blocks, dat in double, under
// arbitrary models: each field from its valid codes and sometimes an invalid
// one, a tolerance from tolerances[], parameters held, sigma groups and a
// background drawn from bytes of their own, sometimes a size no mixfit_model
// had, sometimes no model at all. Every call must return a documented status
// and write nothing but the parameter section of dat and, in a fit with a
// background, its free terms (the blocks and the model are exact-sized heap
// copies, so AddressSanitizer sees any access beyond them; a model whose
// size says it is shorter is allocated that short). A refused call names the
// first fault in the header's order and writes its parameter section as
// mixfit does, widened. A fit keeps the report's promises, gives back its
// held words unchanged and one sigma to each group, and under the classic
// rules it equals mixfit_ex (mixfit_ex_from with a whole start) on the
// blocks rounded to float. Counts negative or not finite are refused, and
// so that the fit is not left to the few inputs whose counts all happen to
// have their sign clear, the counts are taken as drawn only when a bit of
// the model's bytes says so, and otherwise as their magnitudes.
//
// Input layout: ctl's four int32 words, then the bytes of ModelBytes, then
// dat's double words, all little-endian; dat is as long as fuzz_blocks.hpp
// says, zero-padded when the input is shorter. Zero model bytes make
// mixfit_model_init's model.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "fuzz_blocks.hpp"
#include "mixfit.h"

using fuzz::require;

namespace {

constexpr int32_t model_size = static_cast<int32_t>(sizeof(mixfit_model));

// One byte of the input for each choice of the model.
struct ModelBytes {
  uint8_t form;  // see read_model
  uint8_t precision;
  uint8_t bins;
  uint8_t mean_steps;
  uint8_t tolerance;  // low four bits: the tolerance, bits 4 to 6: the goal, indices into tolerances; bit 7: the counts as drawn, signs and all
  uint8_t errors;
  uint8_t whole_start;
  uint8_t background;
  uint8_t fixed[4];           // bit i of the 32: parameter i held (30, 31: b0, b1)
  uint8_t sigma_group[5];     // a group number in each half byte, see group_of
  uint8_t outside;            // the counts beyond the bins, see outside_of
};

// Sizes of no mixfit_model, some of them a prefix of it that a caller could
// hold: the size word alone, the codes, the codes and the tolerance, the
// fields before the held parameters.
const int32_t wrong_sizes[] = {0,
                               4,
                               static_cast<int32_t>(offsetof(mixfit_model, tolerance)),
                               static_cast<int32_t>(offsetof(mixfit_model, errors)),
                               static_cast<int32_t>(offsetof(mixfit_model, fixed)),
                               model_size - 1,
                               model_size + 8,
                               -1,
                               INT32_MIN};

// The classic ending (zero) first, then tiny, ordinary and huge tolerances,
// then refused ones.
const double tolerances[] = {0.0,
                             -0.0,
                             std::numeric_limits<double>::denorm_min(),
                             1e-15,
                             1e-9,
                             1e-4,
                             0.5,
                             1e300,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::denorm_min(),
                             -1e-9,
                             -1.0,
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::signaling_NaN()};

const int32_t invalid_codes[] = {-1, 3, 4, 255, INT32_MIN, INT32_MAX, -2, 1 << 16};

// An even byte keeps the classic code, an odd one takes the other valid code,
// the top sixteen values an invalid one.
int32_t code_of(uint8_t b, int32_t classic) { return b >= 240 ? invalid_codes[b % 8] : classic ^ (b & 1); }

// One of three valid codes 0, 1, 2, or, for the top sixteen values, an
// invalid one.
int32_t code_of_three(uint8_t b) { return b >= 240 ? invalid_codes[b % 8] : b % 3; }

// Counts beyond the bins, valid and refused.
const double outside_counts[] = {0.0, 1.0, 7.5, 1e6, -1.0, std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(), 3.0};

// Below 128 nothing known outside; else known (or, with bit 6, an invalid
// code), the two counts from the low bits.
void outside_of(uint8_t b, mixfit_model &f) {
  if (b < 128) return;
  f.outside = (b & 0x40u) != 0 ? invalid_codes[b % 8] : 1;
  f.underflow = outside_counts[b % 8];
  f.overflow = outside_counts[b / 8 % 8];
}

// Outside counts known only beyond integrated bins, finite and not negative.
bool outside_sound(const mixfit_model &f) {
  const auto count = [](double v) { return std::isfinite(v) && v >= 0.0; };
  return f.outside == 0 ||
         (f.outside == 1 && f.bins == MIXFIT_BINS_INTEGRATED && count(f.underflow) && count(f.overflow));
}

// A half byte's group: mostly 0 to 3, sometimes a number out of range.
int32_t group_of(uint8_t half) {
  static const int32_t out_of_range[] = {11, -1, INT32_MAX, INT32_MIN};
  return half < 12 ? half % 4 : out_of_range[half - 12];
}

// The model as the caller holds it: as many bytes on the heap as its size
// claims (at least the size word, at most the whole struct), or none.
struct Model {
  mixfit_model fields;                // every field as drawn
  std::unique_ptr<uint8_t[]> memory;  // null: the call gets no model
  size_t bytes = 0;

  const mixfit_model *get() const { return reinterpret_cast<const mixfit_model *>(memory.get()); }
};

// form % 8: 0 to 5 the whole model, 6 no model, 7 a wrong size from
// wrong_sizes[form / 8 % 8].
Model read_model(const ModelBytes &b) {
  Model m;
  mixfit_model_init(&m.fields);
  m.fields.precision = code_of(b.precision, m.fields.precision);
  m.fields.bins = code_of(b.bins, m.fields.bins);
  m.fields.mean_steps = code_of(b.mean_steps, m.fields.mean_steps);
  m.fields.tolerance = tolerances[(b.tolerance & 0x0Fu) % std::size(tolerances)];
  m.fields.goal = tolerances[((b.tolerance >> 4) & 0x07u) % std::size(tolerances)];
  m.fields.errors = code_of(b.errors, m.fields.errors);
  m.fields.whole_start = code_of_three(b.whole_start);
  m.fields.background = code_of_three(b.background);
  uint32_t mask;
  std::memcpy(&mask, b.fixed, sizeof mask);
  for (int32_t i = 0; i < MIXFIT_MAX_PAR; ++i) m.fields.fixed[i] = static_cast<int32_t>(mask >> i & 1u);
  for (int32_t t = 0; t < 2; ++t) m.fields.fixed_background[t] = static_cast<int32_t>(mask >> (30 + t) & 1u);
  for (int32_t k = 0; k < MIXFIT_MAX_COMP; ++k) {
    m.fields.sigma_group[k] = group_of(static_cast<uint8_t>(b.sigma_group[k / 2] >> (4 * (k % 2)) & 0xFu));
  }
  outside_of(b.outside, m.fields);
  if (b.form % 8 == 6) return m;
  if (b.form % 8 == 7) m.fields.size = wrong_sizes[b.form / 8 % std::size(wrong_sizes)];
  const int32_t held = m.fields.size < 4 ? 4 : (m.fields.size > model_size ? model_size : m.fields.size);
  m.bytes = static_cast<size_t>(held);
  m.memory = std::make_unique<uint8_t[]>(m.bytes);
  std::memcpy(m.memory.get(), &m.fields, m.bytes);
  return m;
}

bool is_code(int32_t v) { return v == 0 || v == 1; }
bool is_code_of_three(int32_t v) { return v >= 0 && v <= 2; }

// The method that fits ncomp components (one component moves 1 to 3 up one).
int32_t in_force(int32_t method, int32_t ncomp) { return ncomp == 1 && method < MIXFIT_METHOD_ML_SCALED ? method + 1 : method; }

// What the method in force makes of the areas: fractions of the total
// (method 3), or a free total scale (method 4 at the bin centres).
bool fractions(int32_t method) { return method == MIXFIT_METHOD_ML; }
bool free_total(const mixfit_model &f, int32_t method) {
  return method == MIXFIT_METHOD_ML_SCALED && f.bins == MIXFIT_BINS_CENTRE;
}

// The held values' fault: one not finite, a sigma or area not above 0, an
// area held where the areas have no scale of their own, every area held
// under fractions.
bool held_values_fault(const mixfit_model &f, const double *dat, int32_t n, int32_t method) {
  bool free_area = false;
  for (int32_t i = 0; i < 3 * n; ++i) {
    const bool area = i >= 2 * n;
    if (area && f.fixed[i] == 0) free_area = true;
    if (f.fixed[i] == 0) continue;
    const double v = dat[MIXFIT_DAT_PAR + i];
    if (!std::isfinite(v) || ((i < n || area) && !(v > 0.0)) || (area && free_total(f, method))) return true;
  }
  for (int32_t t = 0; t < f.background; ++t) {
    if (f.fixed_background[t] != 0 && !std::isfinite(dat[MIXFIT_DAT_B0 + t])) return true;
  }
  return !free_area && fractions(method);
}

// A group out of range, or one whose sigmas are not all held or all free,
// or are held at different values.
bool groups_fault(const mixfit_model &f, const double *dat, int32_t n) {
  const double *sigma = dat + MIXFIT_DAT_PAR;
  for (int32_t k = 0; k < n; ++k) {
    if (f.sigma_group[k] < 0 || f.sigma_group[k] > MIXFIT_MAX_COMP) return true;
    for (int32_t l = 0; l < k; ++l) {
      if (f.sigma_group[k] == 0 || f.sigma_group[l] != f.sigma_group[k]) continue;
      if (f.fixed[l] != f.fixed[k] || (f.fixed[k] != 0 && sigma[l] != sigma[k])) return true;
    }
  }
  return false;
}

// The coordinates the fit moves: one per free sigma group or ungrouped
// sigma, per free mean, per free area (less the dependent one under
// fractions) and per free background term.
int32_t free_coordinates(const mixfit_model &f, int32_t n, int32_t method) {
  int32_t count = 0, areas = 0;
  for (int32_t k = 0; k < n; ++k) {
    bool first_of_group = true;
    for (int32_t l = 0; l < k; ++l) first_of_group = first_of_group && !(f.sigma_group[k] > 0 && f.sigma_group[l] == f.sigma_group[k]);
    if (f.fixed[k] == 0 && first_of_group) ++count;
    if (f.fixed[n + k] == 0) ++count;
    if (f.fixed[2 * n + k] == 0) ++areas;
  }
  count += fractions(method) ? std::max(areas - 1, 0) : areas;
  for (int32_t t = 0; t < f.background; ++t) count += f.fixed_background[t] == 0 ? 1 : 0;
  return count;
}

// The constraints' first fault, in the header's order, after the blocks'.
int32_t constraints_fault(const mixfit_model &f, const double *dat, int32_t n, int32_t method) {
  if (held_values_fault(f, dat, n, method)) return MIXFIT_BAD_FIXED;
  if (groups_fault(f, dat, n)) return MIXFIT_BAD_GROUP;
  if (f.background > 0 && (fractions(method) || free_total(f, method))) return MIXFIT_BAD_BACKGROUND;
  if (free_coordinates(f, n, method) == 0) return MIXFIT_NOTHING_FREE;
  return MIXFIT_OK;
}

// The status of the first fault in the header's order: the model's size,
// codes and tolerance, then ncomp, nbins, method, x0, dx, the counts (read as
// float when the model fits in float), then the constraints; MIXFIT_OK when
// there is none.
int32_t first_fault(const int32_t *ctl, const double *dat, const Model &m) {
  const mixfit_model &f = m.fields;
  if (m.get() != nullptr) {
    if (f.size != model_size) return MIXFIT_BAD_MODEL_SIZE;
    if (!is_code(f.precision) || !is_code(f.bins) || !is_code(f.mean_steps) || !is_code(f.errors) ||
        !is_code_of_three(f.whole_start) || !is_code_of_three(f.background) || !outside_sound(f)) {
      return MIXFIT_BAD_MODEL_CODE;
    }
    if (!(f.tolerance >= 0.0) || !(f.goal >= 0.0)) return MIXFIT_BAD_TOLERANCE;
  }
  // Integrated bins are fitted in double whatever the precision asked.
  const bool float_blocks = m.get() == nullptr || (f.precision == MIXFIT_FLOAT && f.bins == MIXFIT_BINS_CENTRE);
  const auto read = [&](int32_t word) {
    return float_blocks ? static_cast<double>(static_cast<float>(dat[word])) : dat[word];
  };
  const int32_t ncomp = ctl[MIXFIT_CTL_NCOMP];
  const int32_t nbins = ctl[MIXFIT_CTL_NBINS];
  const int32_t method = ctl[MIXFIT_CTL_METHOD];
  if (ncomp < 1 || ncomp > MIXFIT_MAX_COMP) return MIXFIT_BAD_NCOMP;
  if (nbins < 1 || nbins > MIXFIT_MAX_BINS) return MIXFIT_BAD_NBINS;
  if (method < MIXFIT_METHOD_CHI2 || method > MIXFIT_METHOD_ML_SCALED) return MIXFIT_BAD_METHOD;
  if (!std::isfinite(read(MIXFIT_DAT_X0))) return MIXFIT_BAD_X0;
  const double dx = read(MIXFIT_DAT_DX);
  if (!std::isfinite(dx) || !(dx > 0.0)) return MIXFIT_BAD_DX;
  if (fuzz::counts_fault(read, nbins)) return MIXFIT_BAD_COUNTS;
  return m.get() == nullptr ? MIXFIT_OK : constraints_fault(f, dat, ncomp, in_force(method, ncomp));
}

// The rules of the call when its model is valid: none, or the model's.
mixfit_model rules_of(const Model &m) {
  mixfit_model r;
  mixfit_model_init(&r);
  return m.get() == nullptr ? r : m.fields;
}

bool is_fit_outcome(int32_t status) {
  return status == MIXFIT_OK || (status >= MIXFIT_NAN_START && status <= MIXFIT_NO_ERRORS);
}

// The first fault refuses the call; none lets it fit, unless the start of a
// background leaves the model at or below 0 in a bin with counts.
void require_refusal_order(int32_t status, const int32_t *ctl, const double *dat, const Model &m) {
  const int32_t expected = first_fault(ctl, dat, m);
  const bool background = m.get() != nullptr && m.fields.background > 0;
  require(expected == MIXFIT_OK ? is_fit_outcome(status) || (background && status == MIXFIT_BAD_BACKGROUND)
                                : status == expected);
}

// A refused call writes the quiet NaN of float, widened, into the parameter
// section when ncomp says how long it is, and fills no field of the report.
void require_refusal_writes(const double *out, int32_t ncomp, const mixfit_report &r) {
  const uint32_t quiet_nan = 0x7FC00000u;
  float nan_f;
  std::memcpy(&nan_f, &quiet_nan, sizeof nan_f);
  const double widened = static_cast<double>(nan_f);
  if (ncomp >= 1 && ncomp <= MIXFIT_MAX_COMP) {
    for (int32_t i = 0; i < 3 * ncomp; ++i) {
      require(std::memcmp(&out[MIXFIT_DAT_PAR + i], &widened, sizeof widened) == 0);
    }
  }
  require(r.method == -1);
}

bool all_nan(const double *v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isnan(v[i])) return false;
  }
  return true;
}

// Every parameter finite, every sigma and area positive.
bool sound(const double *par, int32_t ncomp) {
  for (int32_t i = 0; i < 3 * ncomp; ++i) {
    if (!std::isfinite(par[i])) return false;
  }
  for (int32_t k = 0; k < ncomp; ++k) {
    if (!(par[k] > 0.0) || !(par[2 * ncomp + k] > 0.0)) return false;
  }
  return true;
}

// What a fit's status and report promise under the rules it ran by.
void require_fit_promises(int32_t status, const double *par, int32_t ncomp, const mixfit_model &rules,
                          const mixfit_report &r) {
  require(r.method >= MIXFIT_METHOD_CHI2 && r.method <= MIXFIT_METHOD_ML_SCALED);
  if (status == MIXFIT_OK || status == MIXFIT_NO_ERRORS) require(sound(par, ncomp));
  if (r.stop == MIXFIT_STOP_TOLERANCE) require(rules.tolerance > 0.0);
  if (r.stop == MIXFIT_STOP_CONVERGED) require(rules.goal > 0.0 && r.edm >= 0.0 && r.edm < rules.goal);
  if (rules.errors == 0) {
    require(status != MIXFIT_NO_ERRORS);
    require(all_nan(r.se_sigma, MIXFIT_MAX_COMP) && all_nan(r.se_mean, MIXFIT_MAX_COMP) &&
            all_nan(r.se_area, MIXFIT_MAX_COMP) && all_nan(r.covariance, std::size(r.covariance)));
  }
}

// The classic rules, whatever the start and whether errors are asked for.
bool classic(const Model &m) {
  if (m.get() == nullptr) return true;
  const mixfit_model &f = m.fields;
  const auto none = [](const int32_t *first, const int32_t *last) {
    return std::all_of(first, last, [](int32_t v) { return v == 0; });
  };
  return f.size == model_size && f.precision == MIXFIT_FLOAT && f.bins == MIXFIT_BINS_CENTRE &&
         f.mean_steps == MIXFIT_STEPS_RELATIVE && f.tolerance == 0.0 && is_code(f.errors) &&
         is_code_of_three(f.whole_start) && none(std::begin(f.fixed), std::end(f.fixed)) &&
         none(std::begin(f.sigma_group), std::end(f.sigma_group)) && f.background == MIXFIT_BACKGROUND_NONE &&
         f.outside == 0;
}

// The constraints of a fit that ran: the report's mask is the model's, every
// held word comes back as it was, bit for bit, and the sigmas of a group are
// one value.
void require_constraints_kept(const mixfit_model &f, int32_t n, const double *before, const double *after,
                              const mixfit_report &r) {
  uint32_t mask = 0;
  for (int32_t i = 0; i < 3 * n; ++i) mask |= f.fixed[i] != 0 ? 1u << i : 0u;
  for (int32_t t = 0; t < f.background; ++t) mask |= f.fixed_background[t] != 0 ? 1u << (3 * n + t) : 0u;
  require(r.held == mask);
  for (int32_t i = 0; i < 3 * n; ++i) {
    const int32_t w = MIXFIT_DAT_PAR + i;
    if (f.fixed[i] != 0) require(std::memcmp(&before[w], &after[w], sizeof(double)) == 0);
  }
  for (int32_t t = 0; t < f.background; ++t) {
    const int32_t w = MIXFIT_DAT_B0 + t;
    if (f.fixed_background[t] != 0) require(std::memcmp(&before[w], &after[w], sizeof(double)) == 0);
  }
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t l = 0; l < k; ++l) {
      if (f.sigma_group[k] > 0 && f.sigma_group[l] == f.sigma_group[k]) {
        require(std::memcmp(&after[MIXFIT_DAT_PAR + k], &after[MIXFIT_DAT_PAR + l], sizeof(double)) == 0);
      }
    }
  }
}

// ctl, and every dat word but the parameter section and, in a fit with a
// background, its free terms, as they were, bit for bit.
void require_only_results_written(const fuzz::Blocks<double> &after, const int32_t *ctl, const double *dat,
                                  int32_t words, int32_t status, const Model &m) {
  require(std::memcmp(after.ctl.get(), ctl, MIXFIT_CTL_WORDS * sizeof(int32_t)) == 0);
  const int32_t terms = is_fit_outcome(status) && m.get() != nullptr ? m.fields.background : 0;
  for (int32_t i = 0; i < words; ++i) {
    const bool term = i >= MIXFIT_DAT_B0 && i < MIXFIT_DAT_B0 + terms && m.fields.fixed_background[i - MIXFIT_DAT_B0] == 0;
    if (!fuzz::writable(ctl[MIXFIT_CTL_NCOMP], i) && !term) require(std::memcmp(&after.dat[i], &dat[i], sizeof(double)) == 0);
  }
}

// The same call through mixfit_ex (or mixfit_ex_from) on dat rounded to
// float: the same status (without errors, never MIXFIT_NO_ERRORS), the same
// parameter words widened, the same report (without errors, apart from the
// errors).
void require_classic_bits(int32_t status, const int32_t *ctl, const double *dat, const fuzz::Blocks<double> &fit,
                          int32_t words, const mixfit_model &rules, const mixfit_report &r) {
  float rounded[MIXFIT_DAT_Y + MIXFIT_MAX_BINS];
  for (int32_t i = 0; i < words; ++i) rounded[i] = static_cast<float>(dat[i]);
  fuzz::Blocks<float> ex = fuzz::copy_blocks(ctl, rounded, words);
  mixfit_report ex_report;
  const int32_t ex_status = rules.whole_start != MIXFIT_START_MEANS ? mixfit_ex_from(ex.ctl.get(), ex.dat.get(), &ex_report)
                                                   : mixfit_ex(ex.ctl.get(), ex.dat.get(), &ex_report);
  const bool errors = rules.errors == 1;
  require(status == (!errors && ex_status == MIXFIT_NO_ERRORS ? MIXFIT_OK : ex_status));
  // Counts that mixfit_ex fits but never calls ok, mixfit_fit refuses.
  if (status == MIXFIT_BAD_COUNTS) return;
  for (int32_t i = 0; i < words; ++i) {
    if (!fuzz::writable(ctl[MIXFIT_CTL_NCOMP], i)) continue;
    const double widened = static_cast<double>(ex.dat[i]);
    require(std::memcmp(&fit.dat[i], &widened, sizeof widened) == 0);
  }
  if (errors) {
    require(std::memcmp(&r, &ex_report, sizeof r) == 0);
  } else {
    // The fields before the standard errors, and those between them and the
    // covariance.
    const char *a = reinterpret_cast<const char *>(&r);
    const char *b = reinterpret_cast<const char *>(&ex_report);
    const size_t measure = offsetof(mixfit_report, measure);
    require(std::memcmp(a, b, offsetof(mixfit_report, se_sigma)) == 0);
    require(std::memcmp(a + measure, b + measure, offsetof(mixfit_report, covariance) - measure) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int32_t ctl[MIXFIT_CTL_WORDS] = {};
  size_t offset = fuzz::read_ctl(data, size, ctl);
  ModelBytes choice = {};
  offset = fuzz::read_bytes(data, size, offset, &choice, sizeof choice);
  const int32_t words = fuzz::dat_words(ctl[MIXFIT_CTL_NBINS]);
  double dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS] = {};
  fuzz::read_bytes(data, size, offset, dat, static_cast<size_t>(words) * sizeof(double));
  if ((choice.tolerance & 0x80u) == 0) {
    for (int32_t i = MIXFIT_DAT_Y; i < words; ++i) dat[i] = std::fabs(dat[i]);
  }
  const Model model = read_model(choice);

  fuzz::Blocks<double> fit = fuzz::copy_blocks(ctl, dat, words);
  mixfit_report report;
  const int32_t status = mixfit_fit(fit.ctl.get(), fit.dat.get(), model.get(), &report);

  require_only_results_written(fit, ctl, dat, words, status, model);
  require(model.get() == nullptr || std::memcmp(model.get(), &model.fields, model.bytes) == 0);
  require(mixfit_status_text(status) != nullptr);
  require_refusal_order(status, ctl, dat, model);
  const int32_t ncomp = ctl[MIXFIT_CTL_NCOMP];
  if (is_fit_outcome(status)) {
    require_fit_promises(status, fit.dat.get() + MIXFIT_DAT_PAR, ncomp, rules_of(model), report);
    require_constraints_kept(rules_of(model), ncomp, dat, fit.dat.get(), report);
  } else {
    require_refusal_writes(fit.dat.get(), ncomp, report);
  }
  if (classic(model)) require_classic_bits(status, ctl, dat, fit, words, rules_of(model), report);
  return 0;
}
