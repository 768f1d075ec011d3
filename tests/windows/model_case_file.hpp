// The file that carries mixfit_fit calls and the Linux library's results for
// them to the test host of MIXFITM.dll: a header with the model
// mixfit_model_init writes, the status texts, then fixed-size records of
// 4-byte and 8-byte words only, each at a multiple of its size, so that every
// build reads the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mixfit.h"

namespace mixfit_model_cases {

constexpr int32_t dat_words = MIXFIT_DAT_Y + MIXFIT_MAX_BINS;  // the largest dat block
constexpr char magic[8] = {'M', 'I', 'X', 'F', 'I', 'T', 'M', '1'};
constexpr unsigned char marker_byte = 0xA5;  // fills the model and report before a call writes them

// The status codes whose texts are compared: every defined one and a few
// beyond.
constexpr int32_t first_text_status = -1;
constexpr int32_t text_statuses = 36;
constexpr int32_t text_bytes = 512;

// Which of the four pointers a call passes; the others are NULL.
constexpr int32_t pass_ctl = 1;
constexpr int32_t pass_dat = 2;
constexpr int32_t pass_model = 4;
constexpr int32_t pass_report = 8;
constexpr int32_t pass_all = pass_ctl | pass_dat | pass_model | pass_report;

struct Header {
  char magic[8];
  uint32_t count;  // records that follow
  uint32_t unused;
  mixfit_model init;  // mixfit_model_init on a model of marker bytes
  char texts[text_statuses][text_bytes];  // mixfit_status_text(first_text_status + i), NUL-padded
};

struct Case {
  char name[48];                  // what the case pins, NUL-terminated
  int32_t ctl[MIXFIT_CTL_WORDS];  // ctl as passed
  int32_t pass;                   // pass_* bits
  int32_t status;                 // what the Linux library returned
  mixfit_model model;             // the model as passed
  double in[dat_words];           // dat as passed: words the fit must not touch hold markers
  double out[dat_words];          // dat after the Linux library's call
  mixfit_report report;           // the Linux library's report, written over marker bytes
};

static_assert(offsetof(Header, init) % 8 == 0 && sizeof(Header) % 8 == 0, "the header keeps doubles aligned");
static_assert(offsetof(Case, model) == 48 + 4 * MIXFIT_CTL_WORDS + 8, "no padding before the model");
static_assert(offsetof(Case, in) == offsetof(Case, model) + sizeof(mixfit_model), "no padding after the model");
static_assert(offsetof(Case, report) == offsetof(Case, in) + 16 * dat_words, "no padding in dat");
static_assert(sizeof(Case) == offsetof(Case, report) + sizeof(mixfit_report), "no padding after the report");
static_assert(offsetof(Case, model) % 8 == 0 && offsetof(Case, report) % 8 == 0, "doubles at multiples of 8");

}  // namespace mixfit_model_cases
