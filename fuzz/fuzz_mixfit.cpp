// libFuzzer target: arbitrary control and data blocks for mixfit,
// mixfit_ex and mixfit_ex_from. All must return, touch nothing outside the
// blocks (each block is an exact-sized heap copy, so AddressSanitizer sees
// any overrun) and leave ctl and every dat word outside the parameter section
// alone; mixfit and mixfit_ex write the same bits. mixfit_ex_from takes the
// parameter words as its whole start. Both say MIXFIT_BAD_COUNTS exactly when
// the blocks are valid and a count is negative or not finite.
//
// Input layout: ctl's four int32 words (little-endian), then dat's float
// words; dat is as long as fuzz_blocks.hpp says, zero-padded when the input
// is shorter. The iteration limit is cut to fuzz::max_iterations.
#include <cstdint>
#include <cstring>

#include "fuzz_blocks.hpp"
#include "mixfit.h"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int32_t ctl[MIXFIT_CTL_WORDS] = {};
  const size_t dat_offset = fuzz::read_ctl(data, size, ctl);
  const int32_t words = fuzz::dat_words(ctl[MIXFIT_CTL_NBINS]);
  float dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS] = {};
  fuzz::read_bytes(data, size, dat_offset, dat, static_cast<size_t>(words) * sizeof(float));

  fuzz::Blocks<float> plain = fuzz::copy_blocks(ctl, dat, words);
  fuzz::Blocks<float> ex = fuzz::copy_blocks(ctl, dat, words);
  mixfit(plain.ctl.get(), plain.dat.get());
  mixfit_report report;
  const int32_t status = mixfit_ex(ex.ctl.get(), ex.dat.get(), &report);

  require(std::memcmp(plain.ctl.get(), ctl, sizeof ctl) == 0);
  require(std::memcmp(plain.dat.get(), ex.dat.get(), static_cast<size_t>(words) * sizeof(float)) == 0);
  fuzz::require_only_parameters_written(ex, ctl, dat, words);
  require(mixfit_status_text(status) != nullptr);
  const bool refused = status >= MIXFIT_BAD_NCOMP && status <= MIXFIT_BAD_POINTER;
  require(refused == (report.method == -1));
  const bool bad_counts =
      !refused && fuzz::counts_fault([&](int32_t w) { return static_cast<double>(dat[w]); }, ctl[MIXFIT_CTL_NBINS]);
  require((status == MIXFIT_BAD_COUNTS) == bad_counts);

  fuzz::Blocks<float> from = fuzz::copy_blocks(ctl, dat, words);
  const int32_t from_status = mixfit_ex_from(from.ctl.get(), from.dat.get(), &report);
  fuzz::require_only_parameters_written(from, ctl, dat, words);
  require(mixfit_status_text(from_status) != nullptr);
  require(refused == (from_status >= MIXFIT_BAD_NCOMP && from_status <= MIXFIT_BAD_POINTER));
  require((from_status == MIXFIT_BAD_COUNTS) == bad_counts);
  return 0;
}
