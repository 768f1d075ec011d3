// Many fits of several starts on several threads. Each fit keeps its work
// to itself, so the threads share nothing but the counter that hands out
// the histograms and the slots they write their outcomes into.
#include <stdexcept>

#include "mixfit.hpp"
#include "threads.hpp"

namespace mixfit_cpp {

std::vector<BatchComponentsFit> fit_components_batch(const std::vector<Histogram> &histograms, int32_t n,
                                                     const StartOptions &options, int32_t threads) {
  std::vector<BatchComponentsFit> out(histograms.size());
  for_each_on_threads(histograms.size(), threads, [&](std::size_t i) {
    try {
      out[i].fit = fit_components(histograms[i], n, options);
    } catch (const std::invalid_argument &e) {
      out[i].refused = e.what();
    }
  });
  return out;
}

}  // namespace mixfit_cpp
