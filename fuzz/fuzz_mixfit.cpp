// libFuzzer target: arbitrary control and data blocks for mixfit,
// mixfit_ex and mixfit_ex_from. All must return, touch nothing outside the
// blocks (each block is an exact-sized heap copy, so AddressSanitizer sees
// any overrun) and leave ctl and every dat word outside the parameter section
// alone; mixfit and mixfit_ex write the same bits. mixfit_ex_from takes the
// parameter words as its whole start.
//
// Input layout: ctl's four int32 words (little-endian), then dat's float
// words; dat is 40 + nbins words long when nbins is valid and 40 otherwise
// (a host's block needs no more), zero-padded when the input is shorter.
// The iteration limit is cut to max_iterations: beyond it a fit only repeats
// the same steps, and a fit that never settles would run for minutes under
// the sanitizers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "mixfit.h"

namespace {

constexpr int32_t max_iterations = 1000;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

int32_t dat_words(int32_t nbins) {
  return MIXFIT_DAT_Y + (nbins >= 1 && nbins <= MIXFIT_MAX_BINS ? nbins : 0);
}

// Words a call may write: the parameter section when ncomp is valid.
bool writable(int32_t ncomp, int32_t word) {
  return ncomp >= 1 && ncomp <= MIXFIT_MAX_COMP && word >= MIXFIT_DAT_PAR &&
         word < MIXFIT_DAT_PAR + 3 * ncomp;
}

struct Blocks {
  std::unique_ptr<int32_t[]> ctl;
  std::unique_ptr<float[]> dat;
};

Blocks copy_blocks(const int32_t *ctl, const float *dat, int32_t words) {
  Blocks b{std::make_unique<int32_t[]>(MIXFIT_CTL_WORDS), std::make_unique<float[]>(words)};
  std::memcpy(b.ctl.get(), ctl, MIXFIT_CTL_WORDS * sizeof(int32_t));
  std::memcpy(b.dat.get(), dat, static_cast<size_t>(words) * sizeof(float));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int32_t ctl[MIXFIT_CTL_WORDS] = {};
  std::memcpy(ctl, data, size < sizeof ctl ? size : sizeof ctl);
  ctl[MIXFIT_CTL_MAXITER] = std::min(ctl[MIXFIT_CTL_MAXITER], max_iterations);
  const int32_t words = dat_words(ctl[MIXFIT_CTL_NBINS]);
  float dat[MIXFIT_DAT_Y + MIXFIT_MAX_BINS] = {};
  if (size > sizeof ctl) {
    const size_t rest = size - sizeof ctl;
    const size_t wanted = static_cast<size_t>(words) * sizeof(float);
    std::memcpy(dat, data + sizeof ctl, rest < wanted ? rest : wanted);
  }

  Blocks plain = copy_blocks(ctl, dat, words);
  Blocks ex = copy_blocks(ctl, dat, words);
  mixfit(plain.ctl.get(), plain.dat.get());
  mixfit_report report;
  const int32_t status = mixfit_ex(ex.ctl.get(), ex.dat.get(), &report);

  require(std::memcmp(plain.ctl.get(), ctl, sizeof ctl) == 0);
  require(std::memcmp(ex.ctl.get(), ctl, sizeof ctl) == 0);
  require(std::memcmp(plain.dat.get(), ex.dat.get(), static_cast<size_t>(words) * sizeof(float)) == 0);
  for (int32_t i = 0; i < words; ++i) {
    if (!writable(ctl[MIXFIT_CTL_NCOMP], i)) require(std::memcmp(&ex.dat[i], &dat[i], sizeof(float)) == 0);
  }
  require(mixfit_status_text(status) != nullptr);
  const bool refused = status >= MIXFIT_BAD_NCOMP && status <= MIXFIT_BAD_POINTER;
  require(refused == (report.method == -1));

  Blocks from = copy_blocks(ctl, dat, words);
  const int32_t from_status = mixfit_ex_from(from.ctl.get(), from.dat.get(), &report);
  require(std::memcmp(from.ctl.get(), ctl, sizeof ctl) == 0);
  for (int32_t i = 0; i < words; ++i) {
    if (!writable(ctl[MIXFIT_CTL_NCOMP], i)) require(std::memcmp(&from.dat[i], &dat[i], sizeof(float)) == 0);
  }
  require(mixfit_status_text(from_status) != nullptr);
  require(refused == (from_status >= MIXFIT_BAD_NCOMP && from_status <= MIXFIT_BAD_POINTER));
  return 0;
}
