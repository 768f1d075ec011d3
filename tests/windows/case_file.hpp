// The file that carries calls and the Linux library's results for them to the
// Windows test host: a header, then fixed-size records of 4-byte words only,
// so that both sides read the same bytes.
#pragma once

#include <cstdint>

#include "mixfit.h"

namespace mixfit_cases {

constexpr int32_t dat_words = MIXFIT_DAT_Y + MIXFIT_MAX_BINS;  // the largest dat block
constexpr char magic[8] = {'M', 'I', 'X', 'F', 'I', 'T', 'C', '1'};

struct Header {
  char magic[8];
  uint32_t count;  // records that follow
};

struct Case {
  char name[48];                  // what the case pins, NUL-terminated
  int32_t ctl[MIXFIT_CTL_WORDS];  // ctl as passed
  float in[dat_words];            // dat as passed: words the fit must not touch hold markers
  float out[dat_words];           // dat after the Linux library's call
};

static_assert(sizeof(Header) == 12, "no padding in the header");
static_assert(sizeof(Case) == 48 + 4 * MIXFIT_CTL_WORDS + 8 * dat_words, "no padding in a record");

}  // namespace mixfit_cases
