// Compares mixfit_fit of two builds of libmixfit.so, loaded side by side, on
// random calls over every field of the model (the generator of the Windows
// hosts' cases, with counts outside the bins added to some): every word of
// dat and every byte of the report, bit for bit. Where the first build has
// mixfit_fit_histogram, also compares its results on each call of the model
// path whose axis converts exactly with the second build's mixfit_fit.
//
// usage: compare_builds NEW.so OLD.so [CALLS]
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "mixfit.h"
#include "../tests/windows/histogram_call.hpp"
#include "../tests/windows/model_case_maker.hpp"

namespace {

using mixfit_model_cases::Case;

using FitFn = int32_t (*)(const int32_t *, double *, const mixfit_model *, mixfit_report *);
using HistogramFn = decltype(&mixfit_fit_histogram);

struct Library {
  FitFn fit = nullptr;
  HistogramFn fit_histogram = nullptr;
};

// Each build in a scope of its own, so that neither's entries bind to the
// other's.
bool load(const char *path, Library &lib) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return false;
  }
  lib.fit = reinterpret_cast<FitFn>(dlsym(handle, "mixfit_fit"));
  lib.fit_histogram = reinterpret_cast<HistogramFn>(dlsym(handle, "mixfit_fit_histogram"));
  return lib.fit != nullptr;
}

struct Fitted {
  int32_t status;
  double dat[mixfit_model_cases::dat_words];
  mixfit_report report;
};

void fit(const Library &lib, const Case &c, Fitted &out) {
  using namespace mixfit_model_cases;
  int32_t ctl[MIXFIT_CTL_WORDS];
  std::memcpy(ctl, c.ctl, sizeof ctl);
  std::memcpy(out.dat, c.in, sizeof out.dat);
  std::memset(&out.report, marker_byte, sizeof out.report);
  out.status = lib.fit(c.pass & pass_ctl ? ctl : nullptr, c.pass & pass_dat ? out.dat : nullptr,
                       c.pass & pass_model ? &c.model : nullptr, c.pass & pass_report ? &out.report : nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NEW.so OLD.so [CALLS]\n", argv[0]);
    return 2;
  }
  Library fresh, old;
  if (!load(argv[1], fresh) || !load(argv[2], old)) return 2;
  const long calls = argc > 3 ? std::atol(argv[3]) : 100000;
  std::mt19937 gen(20270104u);
  long fit_differ = 0, compared = 0, histogram_differ = 0, ran = 0;
  static Fitted a, b;
  for (long i = 0; i < calls; ++i) {
    Case c = mixfit_model_cases::random_case(gen, static_cast<int32_t>(i));
    if (c.model.bins == MIXFIT_BINS_INTEGRATED && i % 5 == 0) {
      c.model.outside = 1;
      c.model.underflow = static_cast<double>(i % 17);
      c.model.overflow = static_cast<double>(i % 11);
    }
    fit(fresh, c, a);
    fit(old, c, b);
    if (a.status == MIXFIT_OK || a.status == MIXFIT_NO_ERRORS) ++ran;
    if (a.status != b.status || std::memcmp(a.dat, b.dat, sizeof a.dat) != 0 ||
        std::memcmp(&a.report, &b.report, sizeof a.report) != 0) {
      if (++fit_differ <= 10) std::printf("mixfit_fit differs: %s\n", c.name);
    }
    if (fresh.fit_histogram == nullptr || !mixfit_histogram_calls::histogram_comparable(c)) continue;
    const mixfit_histogram_calls::HistogramCall h = mixfit_histogram_calls::histogram_call(c.ctl, c.in, c.model);
    if (!h.exact) continue;
    ++compared;
    const auto result = mixfit_histogram_calls::run_histogram_call(h, fresh.fit_histogram);
    const std::string why = mixfit_histogram_calls::first_difference(b.status, b.dat, b.report, result);
    if (!why.empty() && ++histogram_differ <= 10) std::printf("mixfit_fit_histogram differs: %s: %s\n", c.name, why.c_str());
  }
  std::printf("mixfit_fit: %ld calls (%ld fitted), %ld differ\n", calls, ran, fit_differ);
  std::printf("mixfit_fit_histogram against the second build's mixfit_fit: %ld calls, %ld differ\n", compared,
              histogram_differ);
  return fit_differ == 0 && histogram_differ == 0 ? 0 : 1;
}
