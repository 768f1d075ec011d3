// Many independent fits on several threads. Each fit is one call of
// mixfit_ex or mixfit_fit, whose workspace lives on the stack of the thread
// that runs it, so the threads share nothing but the counter that hands out
// the fits.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "mixfit.h"

namespace {

struct Batch {
  int32_t count;
  std::function<int32_t(int64_t, mixfit_report *)> fit;  // fits call i
  int32_t *status;
  mixfit_report *reports;
  std::atomic<int64_t> next{0};
};

// Takes the next fit until none is left, so that a thread that drew quick
// fits takes over more of them.
void work(Batch &b) {
  for (int64_t i = b.next++; i < b.count; i = b.next++) {
    const int32_t s = b.fit(i, b.reports != nullptr ? &b.reports[i] : nullptr);
    if (b.status != nullptr) b.status[i] = s;
  }
}

// Runs the batch on up to threads threads, the calling one included.
int32_t run(Batch &b, int32_t threads) {
  const int32_t wanted = threads < 1 ? 1 : (threads < b.count ? threads : b.count);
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

}  // namespace

extern "C" MIXFIT_API int32_t mixfit_batch(int32_t count, const int32_t *const *ctl, float *const *dat,
                                           int32_t *status, mixfit_report *reports, int32_t threads) {
  if (count < 1 || ctl == nullptr || dat == nullptr) return 0;
  Batch b;
  b.count = count;
  b.fit = [=](int64_t i, mixfit_report *r) { return mixfit_ex(ctl[i], dat[i], r); };
  b.status = status;
  b.reports = reports;
  return run(b, threads);
}

extern "C" MIXFIT_API int32_t mixfit_fit_batch(int32_t count, const int32_t *const *ctl, double *const *dat,
                                               const mixfit_model *model, int32_t *status, mixfit_report *reports,
                                               int32_t threads) {
  if (count < 1 || ctl == nullptr || dat == nullptr) return 0;
  Batch b;
  b.count = count;
  b.fit = [=](int64_t i, mixfit_report *r) { return mixfit_fit(ctl[i], dat[i], model, r); };
  b.status = status;
  b.reports = reports;
  return run(b, threads);
}
