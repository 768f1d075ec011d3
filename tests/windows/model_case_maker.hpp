// The mixfit_fit calls of the model case files, made from a random
// generator: a call on the histogram of a mixture with markers in every word
// the fit must leave alone, a background added to one, and a call under
// random rules. Shared by the case file of the Windows hosts and the
// comparisons of mixfit_fit with other entries and builds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "mixfit.h"
#include "mixture_histogram.hpp"
#include "model_case_file.hpp"

namespace mixfit_model_cases {

using mixfit_cases::Component;
using mixfit_cases::log_uniform;

inline mixfit_model classic_model() {
  mixfit_model m;
  mixfit_model_init(&m);
  return m;
}

inline mixfit_model precise_model() {
  mixfit_model m = classic_model();
  m.precision = MIXFIT_DOUBLE;
  m.bins = MIXFIT_BINS_INTEGRATED;
  m.mean_steps = MIXFIT_STEPS_SIGMA;
  return m;
}

// A call of ncomp components on the histogram of mix: every word a call must
// leave alone holds a marker of its own; the parameter section holds a whole
// start near mix (areas in the units of the method), which only a whole
// start or a held word reads, and dat words 2 and 3 a background's start.
inline Case make_case(const std::string &name, const std::vector<Component> &mix, int32_t nbins, int32_t method,
               int32_t maxiter, double x0, double dx, const mixfit_model &model, std::mt19937 &gen, bool poisson) {
  Case c{};
  std::snprintf(c.name, sizeof c.name, "%s", name.c_str());
  const int32_t n = static_cast<int32_t>(mix.size());
  c.ctl[MIXFIT_CTL_NCOMP] = n;
  c.ctl[MIXFIT_CTL_NBINS] = nbins;
  c.ctl[MIXFIT_CTL_METHOD] = method;
  c.ctl[MIXFIT_CTL_MAXITER] = maxiter;
  c.pass = mixfit_model_cases::pass_all;
  c.model = model;
  for (int32_t i = 0; i < dat_words; ++i) c.in[i] = -1000.0 - 0.5 * i;
  c.in[MIXFIT_DAT_X0] = x0;
  c.in[MIXFIT_DAT_DX] = dx;
  std::uniform_real_distribution<double> off(-0.3, 0.3);
  const double area_unit = method <= MIXFIT_METHOD_LSQ ? dx : 1.0;
  for (int32_t k = 0; k < n && k < MIXFIT_MAX_COMP; ++k) {
    c.in[MIXFIT_DAT_PAR + k] = mix[k].sigma * (1.0 + off(gen));
    c.in[MIXFIT_DAT_PAR + n + k] = mix[k].mean + mix[k].sigma * off(gen);
    c.in[MIXFIT_DAT_PAR + 2 * n + k] = mix[k].count * area_unit * (1.0 + off(gen));
  }
  const std::vector<double> counts = mixfit_cases::histogram<double>(mix, std::clamp(nbins, 1, MIXFIT_MAX_BINS), x0, dx,
                                                                      poisson ? &gen : nullptr);
  for (size_t j = 0; j < counts.size(); ++j) c.in[MIXFIT_DAT_Y + j] = counts[j];
  return c;
}

// Adds a background of level b0 and slope b1 to the counts and starts it
// near there.
inline void add_background(Case &c, int32_t kind, double b0, double b1) {
  c.model.background = kind;
  const int32_t nbins = c.ctl[MIXFIT_CTL_NBINS];
  const double centre = c.in[MIXFIT_DAT_X0] + 0.5 * c.in[MIXFIT_DAT_DX] * (nbins - 1);
  for (int32_t j = 0; j < nbins; ++j) {
    const double x = c.in[MIXFIT_DAT_X0] + c.in[MIXFIT_DAT_DX] * j;
    c.in[MIXFIT_DAT_Y + j] += std::round(b0 + (kind == MIXFIT_BACKGROUND_LINEAR ? b1 * (x - centre) : 0.0));
  }
  c.in[MIXFIT_DAT_B0] = 1.1 * b0;
  if (kind == MIXFIT_BACKGROUND_LINEAR) c.in[MIXFIT_DAT_B1] = 0.9 * b1;
}

// n components spread evenly over the bins.
inline std::vector<Component> spread(int32_t n, int32_t nbins, double x0, double dx) {
  const double width = nbins * dx / n;
  std::vector<Component> mix;
  for (int32_t k = 0; k < n; ++k) mix.push_back({x0 + width * (k + 0.5), width / 6.0 + 0.2, 300.0 + 40.0 * k});
  return mix;
}

// A random mixture fitted under random rules: precision, bins, steps,
// tolerance, errors, start, held parameters, sigma groups and a background;
// one call in fifty spoilt by a refused value.
inline Case random_case(std::mt19937 &gen, int32_t index) {
  auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(gen); };
  auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); };
  const int32_t n = pick(0, 9) == 0 ? pick(5, MIXFIT_MAX_COMP) : pick(1, 4);
  const int32_t nbins = pick(std::min(3 * n + 2, MIXFIT_MAX_BINS), MIXFIT_MAX_BINS);
  const int32_t method = pick(1, 4);
  const int32_t roll = pick(0, 19);
  const int32_t maxiter = roll == 0 ? -1 : roll == 1 ? 0 : roll <= 4 ? pick(1, 10) : pick(15, 60);
  const double x0 = real(-100.0, 100.0);
  const double dx = log_uniform(gen, 0.01, 10.0);
  const double range = nbins * dx;
  const double total = log_uniform(gen, 30.0, 1e5);
  std::vector<Component> mix;
  for (int32_t k = 0; k < n; ++k) {
    mix.push_back({x0 + real(0.1, 0.9) * range, log_uniform(gen, 0.5 * dx, range / 4.0 + dx), total * real(0.1, 1.0)});
  }
  if (pick(0, 9) != 0) std::sort(mix.begin(), mix.end(), [](const Component &a, const Component &b) {
    return a.mean < b.mean;
  });

  mixfit_model m = classic_model();
  m.precision = pick(0, 1);
  m.bins = pick(0, 1);
  m.mean_steps = pick(0, 1);
  m.tolerance = pick(0, 2) == 0 ? 0.0 : log_uniform(gen, 1e-12, 1e-3);
  m.errors = pick(0, 3) == 0 ? 0 : 1;
  m.whole_start = pick(0, 2);
  if (pick(0, 3) == 0) {
    for (int32_t held = pick(1, 3); held > 0; --held) m.fixed[pick(0, 3 * n - 1)] = 1;
  }
  if (n > 1 && pick(0, 4) == 0) {
    for (int32_t k = 0; k < n; ++k) m.sigma_group[k] = pick(0, 2);
  }
  Case c = make_case("random " + std::to_string(index), mix, nbins, method, maxiter, x0, dx, m, gen, pick(0, 3) != 0);
  // A group's sigmas all held or all free, as the model asks.
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t l = 0; l < k; ++l) {
      if (m.sigma_group[k] > 0 && m.sigma_group[k] == m.sigma_group[l]) c.model.fixed[k] = c.model.fixed[l];
    }
  }
  const bool counts_areas = method == MIXFIT_METHOD_CHI2 || method == MIXFIT_METHOD_LSQ ||
                            (method == MIXFIT_METHOD_ML_SCALED && m.bins == MIXFIT_BINS_INTEGRATED);
  if (counts_areas && pick(0, 2) == 0) {
    add_background(c, pick(MIXFIT_BACKGROUND_CONSTANT, MIXFIT_BACKGROUND_LINEAR), total / nbins * real(0.02, 0.5),
                   total / nbins / range * real(-0.2, 0.2));
    c.model.fixed_background[0] = pick(0, 5) == 0;
    c.model.fixed_background[1] = pick(0, 5) == 0;
  }
  if (pick(0, 49) == 0) {
    switch (pick(0, 5)) {
      case 0: c.model.size = 4; break;
      case 1: c.model.bins = 7; break;
      case 2: c.model.tolerance = -1e-9; break;
      case 3: c.ctl[MIXFIT_CTL_NBINS] = 101; break;
      case 4: c.pass &= ~mixfit_model_cases::pass_model; break;
      default: c.pass &= ~mixfit_model_cases::pass_report; break;
    }
  }
  return c;
}

}  // namespace mixfit_model_cases
