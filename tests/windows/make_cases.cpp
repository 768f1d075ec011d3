// Writes the calls that the Windows test host replays, each with the dat block
// the Linux library returns for it: a table of named cases, then thousands of
// random ones. The inputs travel in the file, so the host needs no random
// numbers or math functions of its own to rebuild them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "case_file.hpp"
#include "mixture_histogram.hpp"
#include "mixfit.h"
#include "record_file.hpp"

namespace {

using mixfit_cases::Case;
using mixfit_cases::Component;
using mixfit_cases::dat_words;
using mixfit_cases::log_uniform;

std::vector<float> histogram(const std::vector<Component> &mix, int32_t nbins, double x0, double dx,
                             std::mt19937 *gen) {
  return mixfit_cases::histogram<float>(mix, nbins, x0, dx, gen);
}

constexpr int32_t random_cases = 4000;
constexpr int32_t int_max = std::numeric_limits<int32_t>::max();
constexpr int32_t int_min = std::numeric_limits<int32_t>::min();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Every word a call must leave alone gets a marker value of its own; the
// sigma and area words of the parameter section get one too, as a host's
// leftovers that the fit must ignore.
Case blank_case(const std::string &name, int32_t ncomp, int32_t nbins, int32_t method, int32_t maxiter,
                float x0, float dx) {
  Case c{};
  std::snprintf(c.name, sizeof c.name, "%s", name.c_str());
  c.ctl[MIXFIT_CTL_NCOMP] = ncomp;
  c.ctl[MIXFIT_CTL_NBINS] = nbins;
  c.ctl[MIXFIT_CTL_METHOD] = method;
  c.ctl[MIXFIT_CTL_MAXITER] = maxiter;
  for (int32_t i = 0; i < dat_words; ++i) c.in[i] = -1000.0f - static_cast<float>(i);
  c.in[MIXFIT_DAT_X0] = x0;
  c.in[MIXFIT_DAT_DX] = dx;
  return c;
}

// Means go where ncomp = means.size() puts them; counts from word 40 on.
void set_data(Case &c, const std::vector<float> &means, const std::vector<float> &counts) {
  const size_t n = means.size();
  for (size_t k = 0; k < n; ++k) c.in[MIXFIT_DAT_PAR + n + k] = means[k];
  for (size_t j = 0; j < counts.size() && j < MIXFIT_MAX_BINS; ++j) c.in[MIXFIT_DAT_Y + j] = counts[j];
}

// n components spread evenly over the bins, and starting means a little off.
Case spread_case(int32_t n, int32_t nbins, int32_t method, int32_t maxiter) {
  const std::string name = "method " + std::to_string(method) + ", " + std::to_string(n) + " comp, " +
                           std::to_string(nbins) + " bins, maxiter " + std::to_string(maxiter);
  const double x0 = -20.25;
  const double dx = 0.5;
  const double width = nbins * dx / n;
  std::vector<Component> mix;
  std::vector<float> means;
  for (int32_t k = 0; k < n; ++k) {
    const double mean = x0 + width * (k + 0.5);
    mix.push_back({mean, width / 6.0 + 0.2, 300.0 + 40.0 * k});
    means.push_back(static_cast<float>(mean + 0.1 * width));
  }
  std::mt19937 gen(static_cast<uint32_t>(n * 1000 + nbins));
  Case c = blank_case(name, n, nbins, method, maxiter, static_cast<float>(x0), static_cast<float>(dx));
  set_data(c, means, histogram(mix, nbins, x0, dx, &gen));
  return c;
}

// Every method at both ends of the sizes, with no, one and many iterations.
void add_shape_table(std::vector<Case> &cases) {
  for (int32_t method = 1; method <= 4; ++method) {
    for (const int32_t n : {1, 10}) {
      for (const int32_t nbins : {1, 100}) {
        for (const int32_t maxiter : {-1, 0, 30}) cases.push_back(spread_case(n, nbins, method, maxiter));
      }
    }
    // The largest limit: iterates until an iteration fails all its tries.
    cases.push_back(spread_case(3, 40, method, int_max));
  }
}

// Calls refused by their ctl words or by x0 and dx, at the edges of each limit.
void add_invalid_calls(std::vector<Case> &cases) {
  struct Invalid {
    const char *name;
    int32_t ncomp, nbins, method;
    float x0, dx;
  };
  const Invalid table[] = {
      {"invalid: ncomp 0", 0, 20, 4, 0.5f, 1.0f},
      {"invalid: ncomp -1", -1, 20, 4, 0.5f, 1.0f},
      {"invalid: ncomp 11", 11, 20, 4, 0.5f, 1.0f},
      {"invalid: ncomp most negative", int_min, 20, 4, 0.5f, 1.0f},
      {"invalid: ncomp largest", int_max, 20, 4, 0.5f, 1.0f},
      {"invalid: nbins 0", 2, 0, 4, 0.5f, 1.0f},
      {"invalid: nbins 101", 2, 101, 4, 0.5f, 1.0f},
      {"invalid: nbins 101, ncomp 10", 10, 101, 1, 0.5f, 1.0f},
      {"invalid: nbins most negative", 2, int_min, 4, 0.5f, 1.0f},
      {"invalid: method 0", 2, 20, 0, 0.5f, 1.0f},
      {"invalid: method 5", 2, 20, 5, 0.5f, 1.0f},
      {"invalid: method 0, one component", 1, 20, 0, 0.5f, 1.0f},
      {"invalid: x0 NaN", 2, 20, 4, nan, 1.0f},
      {"invalid: x0 +inf", 2, 20, 2, inf, 1.0f},
      {"invalid: x0 -inf", 2, 20, 3, -inf, 1.0f},
      {"invalid: dx 0", 2, 20, 4, 0.5f, 0.0f},
      {"invalid: dx -0", 2, 20, 4, 0.5f, -0.0f},
      {"invalid: dx -1", 2, 20, 1, 0.5f, -1.0f},
      {"invalid: dx NaN", 2, 20, 4, 0.5f, nan},
      {"invalid: dx +inf", 2, 20, 4, 0.5f, inf},
  };
  for (const Invalid &v : table) {
    Case c = blank_case(v.name, v.ncomp, v.nbins, v.method, 20, v.x0, v.dx);
    set_data(c, {4.0f, 14.0f}, histogram({{4.0, 2.0, 300.0}, {14.0, 2.0, 300.0}}, 20, 0.5, 1.0, nullptr));
    cases.push_back(c);
  }
}

// Fits whose arithmetic meets NaN, infinities, zero divisors and subnormal
// numbers: a host that traps exceptions or flushes subnormals must still get
// these bits.
void add_hostile_data(std::vector<Case> &cases) {
  const std::vector<float> peak = histogram({{10.0, 2.0, 500.0}}, 20, 0.0, 1.0, nullptr);
  auto add = [&](const char *name, int32_t method, float dx, const std::vector<float> &means,
                 std::vector<float> counts) {
    Case c = blank_case(name, static_cast<int32_t>(means.size()), static_cast<int32_t>(counts.size()),
                        method, 20, 0.0f, dx);
    set_data(c, means, counts);
    cases.push_back(c);
  };
  // The first component's share holds no counts: the start is NaN.
  add("empty share, chi-square", 1, 1.0f, {0.0f, 6.0f}, {0, 0, 0, 0, 3, 9, 14, 8, 2, 1});
  // A count far from every component: its model is 0 and ln 0 = -inf.
  std::vector<float> far = peak;
  far.back() = 3.0f;
  for (int32_t method = 1; method <= 4; ++method) add("count far from the model", method, 1.0f, {9.0f, 11.0f}, far);
  // All counts in one bin: every sigma is zero.
  std::vector<float> spike(20, 0.0f);
  spike[7] = 100.0f;
  for (int32_t method = 1; method <= 4; ++method) add("all counts in one bin", method, 1.0f, {7.0f}, spike);
  std::vector<float> odd = peak;
  odd[3] = nan;
  add("a NaN count", 4, 1.0f, {8.0f, 12.0f}, odd);
  odd = peak;
  odd[3] = inf;
  add("an infinite count", 2, 1.0f, {8.0f, 12.0f}, odd);
  odd = peak;
  odd[3] = -50.0f;
  add("a negative count", 3, 1.0f, {8.0f, 12.0f}, odd);
  std::vector<float> huge = peak;
  for (float &y : huge) y *= 1e36f;
  add("counts near overflow", 1, 1.0f, {8.0f, 12.0f}, huge);
  std::vector<float> tiny = peak;
  for (float &y : tiny) y *= 1e-40f;
  add("subnormal counts", 4, 1.0f, {8.0f, 12.0f}, tiny);
  add("subnormal bin width", 2, 1e-42f, {8e-42f, 12e-42f}, peak);
}

// A random histogram of a random mixture, fitted with any method and limit;
// one call in fifty has one ctl word or scalar made invalid.
Case random_case(std::mt19937 &gen, int32_t index) {
  auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(gen); };
  auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); };
  const int32_t n = pick(1, MIXFIT_MAX_COMP);
  const int32_t nbins = pick(1, MIXFIT_MAX_BINS);
  const int32_t method = pick(1, 4);
  const int32_t roll = pick(0, 9);
  const int32_t maxiter = roll == 0 ? -1 : roll == 1 ? 0 : roll == 2 ? pick(50, 300) : pick(1, 40);
  const float x0 = static_cast<float>(real(-100.0, 100.0));
  const float dx = static_cast<float>(log_uniform(gen, 0.01, 10.0));
  const double range = nbins * static_cast<double>(dx);
  const double total = log_uniform(gen, 10.0, 1e5);

  std::vector<Component> mix;
  std::vector<float> means;
  for (int32_t k = 0; k < n; ++k) {
    const Component m{x0 + real(0.0, range), log_uniform(gen, 0.3 * dx, range / 3.0 + dx), total * real(0.1, 1.0)};
    mix.push_back(m);
    means.push_back(static_cast<float>(m.mean + m.sigma * real(-0.5, 0.5)));
  }
  if (pick(0, 9) != 0) std::sort(means.begin(), means.end());
  Case c = blank_case("random " + std::to_string(index), n, nbins, method, maxiter, x0, dx);
  set_data(c, means, histogram(mix, nbins, x0, dx, pick(0, 1) == 0 ? &gen : nullptr));

  if (pick(0, 49) == 0) {
    switch (pick(0, 4)) {
      case 0: c.ctl[MIXFIT_CTL_NCOMP] = pick(0, 1) == 0 ? 0 : 11; break;
      case 1: c.ctl[MIXFIT_CTL_NBINS] = pick(0, 1) == 0 ? 0 : 101; break;
      case 2: c.ctl[MIXFIT_CTL_METHOD] = pick(0, 1) == 0 ? 0 : 5; break;
      case 3: c.in[MIXFIT_DAT_X0] = nan; break;
      default: c.in[MIXFIT_DAT_DX] = -dx; break;
    }
  }
  return c;
}

void fill_expected(Case &c) {
  int32_t ctl[MIXFIT_CTL_WORDS];
  std::memcpy(ctl, c.ctl, sizeof ctl);
  std::memcpy(c.out, c.in, sizeof c.out);
  mixfit(ctl, c.out);
}

bool write_cases(const char *path, const std::vector<Case> &cases) {
  mixfit_cases::Header h{};
  std::memcpy(h.magic, mixfit_cases::magic, sizeof h.magic);
  h.count = static_cast<uint32_t>(cases.size());
  return mixfit_records::write_records(path, h, cases);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::vector<Case> cases;
  add_shape_table(cases);
  add_invalid_calls(cases);
  add_hostile_data(cases);
  std::mt19937 gen(20240611u);
  for (int32_t i = 0; i < random_cases; ++i) cases.push_back(random_case(gen, i));
  for (Case &c : cases) fill_expected(c);
  if (!write_cases(argv[1], cases)) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
