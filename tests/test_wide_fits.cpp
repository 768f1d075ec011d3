// Fits of many bins on the double path, in workspaces placed in memory the
// test gives: recovery of known spectra, the same bits wherever the memory
// lies and whatever the workspace's room, no allocation, no write outside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "boundary/fit.hpp"
#include "engine/engine.hpp"
#include "wide_spectrum.hpp"

#include "allocation_counter.hpp"

// Counts the allocations through malloc too, where no sanitizer owns it.
#if defined(__GLIBC__) && !defined(MIXFIT_WIDE_SANITIZED)
extern "C" void *__libc_malloc(std::size_t);
extern "C" void *malloc(std::size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
#endif

namespace mixfit_core {
namespace {

// One fit in the memory given, the parameters left in par.
FitState<double> fit_in(void *memory, std::size_t bytes, const Problem &p, const Spectrum &s,
                        const std::vector<double> &start, std::vector<double> &par) {
  Workspace<double> ws = place_workspace<double>(memory, bytes, s.nbins, s.ncomp);
  FitState<double> st;
  start_parameters(ws, p, spectrum_source(s, start), st, Start::moments);
  iterate_fit(ws, p, st);
  for (int32_t i = 0; i < p.npar(); ++i) par[i] = ws.par[i] + (i >= p.ncomp && i < 2 * p.ncomp ? p.origin : 0.0);
  return st;
}

struct WideCase {
  const char *name;
  int32_t nbins, ncomp, nbackground;
};

const WideCase wide_cases[] = {
    {"4096 bins, 10 peaks over a linear background", 4096, 10, 2},
    {"65536 bins, 5 peaks over a linear background", 65536, 5, 2},
    {"300 bins, 3 peaks over a constant: three chunks of the build", 300, 3, 1},
};

// Tolerant: the fit stops at the default goal, within a small fraction of
// a standard error of the minimum, which lies at the spectrum's own peaks.
TEST(WideFits, RecoverTheSpectrumsPeaks) {
  for (const WideCase &c : wide_cases) {
    SCOPED_TRACE(c.name);
    const Spectrum s = spectrum(c.nbins, c.ncomp, c.nbackground);
    const Problem p = problem_of(s, c.nbackground);
    std::vector<unsigned char> memory(workspace_bytes<double>(c.nbins, c.ncomp));
    std::vector<double> par(p.npar());
    const FitState<double> st = fit_in(memory.data(), memory.size(), p, s, start_of(s), par);
    EXPECT_EQ(st.stop, Stop::converged);
    EXPECT_GT(st.start_measure - st.measure, 10.0);  // the start is not already the answer
    const int32_t n = c.ncomp;
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_NEAR(par[k], s.sigma[k], 1e-4 * s.sigma[k]) << k;
      EXPECT_NEAR(par[n + k], s.mean[k], 1e-4 * s.sigma[k]) << k;
      EXPECT_NEAR(par[2 * n + k], s.area[k], 1e-4 * s.area[k]) << k;
    }
    for (int32_t t = 0; t < c.nbackground; ++t) EXPECT_NEAR(par[3 * n + t], s.background[t], 1e-3 * s.background[t]);
  }
}

// Exact: where the memory starts and how much room the workspace has beyond
// the problem's (the classic capacities, or twice the bins) change no bit.
TEST(WideFits, SameBitsWhereverPlaced) {
  struct Room {
    const char *name;
    int32_t nbins, ncomp;
  };
  const WideCase cases[] = {{"the classic capacities", 100, 10, 2}, {"60 bins, 3 peaks", 60, 3, 0},
                            {"300 bins, 4 peaks", 300, 4, 2}};
  for (const WideCase &c : cases) {
    SCOPED_TRACE(c.name);
    const Spectrum s = spectrum(c.nbins, c.ncomp, c.nbackground);
    const Problem p = problem_of(s, c.nbackground);
    const std::vector<double> start = start_of(s);
    std::vector<double> first(p.npar()), again(p.npar());
    std::vector<unsigned char> memory(workspace_bytes<double>(c.nbins, c.ncomp) + 64);
    fit_in(memory.data(), memory.size(), p, s, start, first);
    for (std::size_t offset : {1, 8, 24, 40, 63}) {
      fit_in(memory.data() + offset, memory.size() - offset, p, s, start, again);
      for (int32_t i = 0; i < p.npar(); ++i) EXPECT_EQ(first[i], again[i]) << "offset " << offset << ", " << i;
    }
    // A workspace with more room than the problem needs: other strides.
    const Room rooms[] = {{"twice the bins", 2 * c.nbins, c.ncomp}, {"the classic room", max_bins, max_comp}};
    for (const Room &r : rooms) {
      if (r.nbins < c.nbins || r.ncomp < c.ncomp) continue;
      std::vector<unsigned char> wider(workspace_bytes<double>(r.nbins, r.ncomp));
      Workspace<double> ws = place_workspace<double>(wider.data(), wider.size(), r.nbins, r.ncomp);
      FitState<double> st;
      start_parameters(ws, p, spectrum_source(s, start), st, Start::moments);
      iterate_fit(ws, p, st);
      for (int32_t i = 0; i < p.npar(); ++i) {
        const double v = ws.par[i] + (i >= p.ncomp && i < 2 * p.ncomp ? p.origin : 0.0);
        EXPECT_EQ(first[i], v) << r.name << ", " << i;
      }
    }
  }
}

TEST(WideFits, PlacedFitAllocatesNothingAndWritesOnlyItsMemory) {
  const Spectrum s = spectrum(4096, 10, 2);
  const Problem p = problem_of(s, 2);
  const std::vector<double> start = start_of(s);
  const std::size_t bytes = workspace_bytes<double>(s.nbins, s.ncomp);
  // The workspace's bytes from an address on no boundary, between guards.
  constexpr std::size_t guard = 256, offset = 13;
  std::vector<unsigned char> memory(bytes + 2 * guard + offset, 0xA5);
  std::vector<double> par(p.npar());
  allocations = 0;
  counting = true;
  fit_in(memory.data() + guard + offset, bytes, p, s, start, par);
  counting = false;
  EXPECT_EQ(allocations, 0);
  for (std::size_t i = 0; i < guard + offset; ++i) ASSERT_EQ(memory[i], 0xA5) << "before, byte " << i;
  for (std::size_t i = guard + offset + bytes; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xA5) << "after, byte " << i;
}

// The spectrum as a call of the descriptor's entry under the rules of
// problem_of: integrated bins, the extended Poisson likelihood, means moved
// in sigmas; the table started as start_of starts the engine.
struct EntryCall {
  int32_t ncomp = 0;
  mixfit_histogram histogram{};
  mixfit_model model{};
  std::vector<mixfit_parameter> table;
  mixfit_histogram_report report{};
};

EntryCall entry_call(const Spectrum &s, int32_t nbackground) {
  EntryCall c;
  c.ncomp = s.ncomp;
  c.histogram.size = static_cast<int32_t>(sizeof c.histogram);
  c.histogram.nbins = s.nbins;
  c.histogram.x0 = s.x0 - s.dx / 2;  // the lower edge of the bin centred on s.x0
  c.histogram.dx = s.dx;
  c.histogram.counts = s.counts.data();
  mixfit_model_init(&c.model);
  c.model.precision = MIXFIT_DOUBLE;
  c.model.bins = MIXFIT_BINS_INTEGRATED;
  c.model.mean_steps = MIXFIT_STEPS_SIGMA;
  c.model.background = nbackground;  // the codes count the background's terms
  const std::vector<double> start = start_of(s);
  for (int32_t i = 0; i < 3 * s.ncomp + nbackground; ++i) {
    c.table.push_back({start[i], -INFINITY, INFINITY, 0.0, 0, 0, 0, 0});
  }
  c.report.size = static_cast<int32_t>(sizeof c.report);
  return c;
}

int32_t fit_through_entry(EntryCall &c, void *workspace, std::size_t bytes) {
  return mixfit_fit_histogram(&c.histogram, c.ncomp, MIXFIT_METHOD_ML_SCALED, 1000, &c.model, c.table.data(),
                              static_cast<int32_t>(c.table.size()), &c.report, workspace, bytes);
}

const WideCase entry_cases[] = {
    {"4096 bins, 10 peaks over a linear background", 4096, 10, 2},
};

// Through the public entry, in the caller's memory filled with NaN bytes:
// the peaks recovered (tolerant, as the engine's own fits above), nothing
// allocated, and the bits of the fit whose workspace the entry allocates
// itself (exact).
TEST(WideEntry, FitsInTheCallersMemoryAsInItsOwn) {
  for (const WideCase &c : entry_cases) {
    SCOPED_TRACE(c.name);
    const Spectrum s = spectrum(c.nbins, c.ncomp, c.nbackground);
    EntryCall given = entry_call(s, c.nbackground);
    EntryCall allocated = given;
    const std::size_t bytes = mixfit_workspace_size(c.nbins, c.ncomp, &given.model);
    ASSERT_GT(bytes, 0u);
    std::vector<unsigned char> memory(bytes, 0xFF);
    allocations = 0;
    counting = true;
    const int32_t status = fit_through_entry(given, memory.data(), bytes);
    counting = false;
    EXPECT_EQ(allocations, 0);
    ASSERT_EQ(status, MIXFIT_OK) << mixfit_status_text(status);
    EXPECT_EQ(given.report.stop, MIXFIT_STOP_CONVERGED);
    EXPECT_GT(given.report.start_measure - given.report.measure, 10.0);  // the start is not already the answer
    const int32_t n = c.ncomp;
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_NEAR(given.table[k].value, s.sigma[k], 1e-4 * s.sigma[k]) << k;
      EXPECT_NEAR(given.table[n + k].value, s.mean[k], 1e-4 * s.sigma[k]) << k;
      EXPECT_NEAR(given.table[2 * n + k].value, s.area[k], 1e-4 * s.area[k]) << k;
      EXPECT_GT(given.table[n + k].error, 0.0) << k;
    }
    for (int32_t t = 0; t < c.nbackground; ++t) {
      EXPECT_NEAR(given.table[3 * n + t].value, s.background[t], 1e-3 * s.background[t]);
    }
    EXPECT_EQ(fit_through_entry(allocated, nullptr, 0), status);
    EXPECT_EQ(std::memcmp(allocated.table.data(), given.table.data(), given.table.size() * sizeof given.table[0]), 0);
    EXPECT_EQ(std::memcmp(&allocated.report, &given.report, sizeof given.report), 0);
  }
}

TEST(WorkspaceLayout, PlacesNothingInTooLittleMemoryOrBeyondItsCapacities) {
  std::vector<unsigned char> memory(workspace_bytes<double>(4096, 10));
  EXPECT_EQ(place_workspace<double>(memory.data(), memory.size() - 1, 4096, 10).nbins, 0);
  EXPECT_EQ(place_workspace<double>(nullptr, memory.size(), 4096, 10).par, nullptr);
  EXPECT_EQ(place_workspace<double>(memory.data(), memory.size(), 4096, max_comp + 1).par, nullptr);
  EXPECT_EQ(place_workspace<double>(memory.data(), memory.size(), 0, 10).par, nullptr);
  // The float build holds its rows of the classic bins on its stack.
  std::vector<unsigned char> more(workspace_bytes<float>(max_bins + 1, 10));
  EXPECT_EQ(place_workspace<float>(more.data(), more.size(), max_bins + 1, 10).par, nullptr);
  EXPECT_NE(place_workspace<float>(more.data(), more.size(), max_bins, 10).par, nullptr);
  const Workspace<double> ws = place_workspace<double>(memory.data(), memory.size(), 4096, 10);
  EXPECT_EQ(ws.nbins, 4096);
  EXPECT_EQ(ws.cval_stride, 4098);
}

}  // namespace
}  // namespace mixfit_core
