// Many fits of several starts on several threads. Each fit keeps its work
// to itself, so the threads share nothing but the counter that hands out
// the histograms and the slots they write their outcomes into.
#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "mixfit.hpp"

namespace mixfit_cpp {
namespace {

struct ComponentsBatch {
  const std::vector<Histogram> &histograms;
  int32_t n;
  const StartOptions &options;
  std::vector<BatchComponentsFit> &out;
  std::atomic<std::size_t> next{0};
  std::mutex failing;
  std::exception_ptr failure;  // the first exception other than a refusal, rethrown once all are joined
};

// Takes the next histogram until none is left, so that a thread that drew
// quick fits takes over more of them.
void work(ComponentsBatch &b) {
  for (std::size_t i = b.next++; i < b.histograms.size(); i = b.next++) {
    try {
      b.out[i].fit = fit_components(b.histograms[i], b.n, b.options);
    } catch (const std::invalid_argument &e) {
      b.out[i].refused = e.what();
    } catch (...) {
      const std::lock_guard<std::mutex> lock(b.failing);
      if (!b.failure) b.failure = std::current_exception();
    }
  }
}

}  // namespace

std::vector<BatchComponentsFit> fit_components_batch(const std::vector<Histogram> &histograms, int32_t n,
                                                     const StartOptions &options, int32_t threads) {
  std::vector<BatchComponentsFit> out(histograms.size());
  ComponentsBatch b{histograms, n, options, out, {}, {}, {}};
  const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), histograms.size());
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 1; t < wanted; ++t) helpers.emplace_back(work, std::ref(b));
  } catch (const std::system_error &) {
    // A thread the system refuses leaves its share to the others.
  }
  work(b);
  for (std::thread &t : helpers) t.join();
  if (b.failure) std::rethrow_exception(b.failure);
  return out;
}

}  // namespace mixfit_cpp
