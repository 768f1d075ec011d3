// Many independent fits on several threads. Each fit is one call of
// mixfit_ex, whose workspace lives on the stack of the thread that runs it,
// so the threads share nothing but the counter that hands out the fits.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "mixfit.h"

namespace {

struct Batch {
  int32_t count;
  const int32_t *const *ctl;
  float *const *dat;
  int32_t *status;
  mixfit_report *reports;
  std::atomic<int64_t> next{0};
};

// Takes the next fit until none is left, so that a thread that drew quick
// fits takes over more of them.
void work(Batch &b) {
  for (int64_t i = b.next++; i < b.count; i = b.next++) {
    const int32_t s = mixfit_ex(b.ctl[i], b.dat[i], b.reports != nullptr ? &b.reports[i] : nullptr);
    if (b.status != nullptr) b.status[i] = s;
  }
}

}  // namespace

extern "C" MIXFIT_API int32_t mixfit_batch(int32_t count, const int32_t *const *ctl, float *const *dat,
                                           int32_t *status, mixfit_report *reports, int32_t threads) {
  if (count < 1 || ctl == nullptr || dat == nullptr) return 0;
  const int32_t wanted = threads < 1 ? 1 : (threads < count ? threads : count);
  Batch b;
  b.count = count;
  b.ctl = ctl;
  b.dat = dat;
  b.status = status;
  b.reports = reports;
  // Threads are started before any fit and joined after all.
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(static_cast<size_t>(wanted - 1));
    for (int32_t t = 1; t < wanted; ++t) helpers.emplace_back(work, std::ref(b));
  } catch (...) {
    // A thread the system refuses leaves its share to the others.
  }
  work(b);
  for (std::thread &t : helpers) t.join();
  return static_cast<int32_t>(helpers.size()) + 1;
}
