// The whole choice of the number of components (1 to 6, several starts
// each) on 100-bin histograms of known mixtures, beside one fit_components
// call and one plain fit, for scale.
#include <benchmark/benchmark.h>

#include "mixfit.hpp"
#include "mixtures.hpp"

namespace {

// A mixture of the hard shapes with the given index, sampled and binned into
// 100 bins.
mixfit_cpp::Histogram hundred_bins(std::size_t index) {
  const mixfit_test::Mixture m = mixfit_test::hard_mixtures()[index];
  mixfit_cpp::BinOptions o;
  o.bins = 100;
  return mixfit_cpp::bin_samples(mixfit_test::sample(m, 20261215), o).histogram();
}

// Indices into hard_mixtures(): two apart, narrow spike, near 10^4, three apart.
const std::size_t cases[] = {0, 1, 6, 7};

void choose_1_to_6(benchmark::State &state) {
  const mixfit_cpp::Histogram h = hundred_bins(cases[state.range(0)]);
  state.SetLabel(mixfit_test::hard_mixtures()[cases[state.range(0)]].name);
  for (auto _ : state) {
    mixfit_cpp::Choice c = mixfit_cpp::choose_components(h, 1, 6);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(choose_1_to_6)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void fit_components_3(benchmark::State &state) {
  const mixfit_cpp::Histogram h = hundred_bins(cases[state.range(0)]);
  state.SetLabel(mixfit_test::hard_mixtures()[cases[state.range(0)]].name);
  for (auto _ : state) {
    mixfit_cpp::ComponentsFit f = mixfit_cpp::fit_components(h, 3);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(fit_components_3)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void one_fit_3(benchmark::State &state) {
  const mixfit_cpp::Histogram h = hundred_bins(cases[state.range(0)]);
  state.SetLabel(mixfit_test::hard_mixtures()[cases[state.range(0)]].name);
  const std::vector<double> means = mixfit_cpp::pick_means(h, 3);
  mixfit_cpp::Options o;
  o.maxiter = 500;
  for (auto _ : state) {
    mixfit_cpp::Result r = mixfit_cpp::fit(h, means, o);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(one_fit_3)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
