// Writes the mixfit_fit calls that the test host of MIXFITM.dll replays, each
// with the dat block, status and report the Linux library returns for it: a
// table of named cases over the model's fields and its refusals, then
// thousands of random ones. The inputs travel in the file, so the host needs
// no random numbers or math functions of its own to rebuild them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mixfit.h"
#include "record_file.hpp"
#include "mixture_histogram.hpp"
#include "model_case_file.hpp"

namespace {

using mixfit_cases::Component;
using mixfit_cases::log_uniform;
using mixfit_model_cases::Case;
using mixfit_model_cases::dat_words;
using mixfit_model_cases::Header;

constexpr int32_t random_cases = 4000;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

mixfit_model classic_model() {
  mixfit_model m;
  mixfit_model_init(&m);
  return m;
}

mixfit_model precise_model() {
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
Case make_case(const std::string &name, const std::vector<Component> &mix, int32_t nbins, int32_t method,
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
void add_background(Case &c, int32_t kind, double b0, double b1) {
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
std::vector<Component> spread(int32_t n, int32_t nbins, double x0, double dx) {
  const double width = nbins * dx / n;
  std::vector<Component> mix;
  for (int32_t k = 0; k < n; ++k) mix.push_back({x0 + width * (k + 0.5), width / 6.0 + 0.2, 300.0 + 40.0 * k});
  return mix;
}

// Every precision, bin rule, step rule and method at three sizes, with and
// without errors, and the background under every measure that takes one.
void add_field_table(std::vector<Case> &cases, std::mt19937 &gen) {
  for (int32_t field = 0; field < 8; ++field) {
    for (int32_t method = 1; method <= 4; ++method) {
      for (const int32_t n : {1, 3, 10}) {
        mixfit_model m = classic_model();
        m.precision = field & 1 ? MIXFIT_DOUBLE : MIXFIT_FLOAT;
        m.bins = field & 2 ? MIXFIT_BINS_INTEGRATED : MIXFIT_BINS_CENTRE;
        m.mean_steps = field & 4 ? MIXFIT_STEPS_SIGMA : MIXFIT_STEPS_RELATIVE;
        m.errors = n == 3 ? 0 : 1;
        const int32_t nbins = n == 10 ? 100 : 40;
        const std::string name = "fields " + std::to_string(field) + ", method " + std::to_string(method) + ", " +
                                 std::to_string(n) + " comp";
        cases.push_back(make_case(name, spread(n, nbins, -20.25, 0.5), nbins, method, 200, -20.25, 0.5, m, gen, true));
      }
    }
  }
  for (const int32_t method : {1, 2, 4}) {
    for (const int32_t kind : {MIXFIT_BACKGROUND_CONSTANT, MIXFIT_BACKGROUND_LINEAR}) {
      for (const int32_t start : {MIXFIT_START_MEANS, MIXFIT_START_WHOLE, MIXFIT_START_COMPONENTS}) {
        mixfit_model m = precise_model();
        m.whole_start = start;
        const std::string name = "background " + std::to_string(kind) + ", method " + std::to_string(method) +
                                 ", start " + std::to_string(start);
        Case c = make_case(name, spread(2, 60, 0.5, 1.0), 60, method, 300, 0.5, 1.0, m, gen, true);
        add_background(c, kind, 12.0, 0.15);
        cases.push_back(c);
      }
    }
  }
}

// Each refusal of the model, and a classic call without a model or a report.
void add_refusals(std::vector<Case> &cases, std::mt19937 &gen) {
  struct Refusal {
    const char *name;
    void (*spoil)(Case &);
  };
  const Refusal table[] = {
      {"model size 0", [](Case &c) { c.model.size = 0; }},
      {"model size one less", [](Case &c) { c.model.size -= 1; }},
      {"precision 2", [](Case &c) { c.model.precision = 2; }},
      {"bins -1", [](Case &c) { c.model.bins = -1; }},
      {"mean_steps 2", [](Case &c) { c.model.mean_steps = 2; }},
      {"errors 2", [](Case &c) { c.model.errors = 2; }},
      {"whole_start 3", [](Case &c) { c.model.whole_start = 3; }},
      {"background 3", [](Case &c) { c.model.background = 3; }},
      {"tolerance -1", [](Case &c) { c.model.tolerance = -1.0; }},
      {"tolerance NaN", [](Case &c) { c.model.tolerance = nan; }},
      {"held sigma 0", [](Case &c) { c.model.fixed[0] = 1; c.in[MIXFIT_DAT_PAR] = 0.0; }},
      {"held mean infinite", [](Case &c) { c.model.fixed[2] = 1; c.in[MIXFIT_DAT_PAR + 2] = inf; }},
      {"sigma group 11", [](Case &c) { c.model.sigma_group[1] = 11; }},
      {"group half held", [](Case &c) { c.model.sigma_group[0] = c.model.sigma_group[1] = 1; c.model.fixed[0] = 1; }},
      {"background under method 3", [](Case &c) { c.ctl[MIXFIT_CTL_METHOD] = 3; c.model.background = 1; }},
      {"background at 0 in a bin", [](Case &c) { c.model.background = 1; c.model.whole_start = 1;
                                                  c.in[MIXFIT_DAT_B0] = -1e6; }},
      {"every parameter held", [](Case &c) { for (int32_t i = 0; i < 6; ++i) c.model.fixed[i] = 1; }},
      {"ncomp 11", [](Case &c) { c.ctl[MIXFIT_CTL_NCOMP] = 11; }},
      {"nbins 0", [](Case &c) { c.ctl[MIXFIT_CTL_NBINS] = 0; }},
      {"method 5", [](Case &c) { c.ctl[MIXFIT_CTL_METHOD] = 5; }},
      {"x0 NaN", [](Case &c) { c.in[MIXFIT_DAT_X0] = nan; }},
      {"dx -1", [](Case &c) { c.in[MIXFIT_DAT_DX] = -1.0; }},
      {"ctl NULL", [](Case &c) { c.pass &= ~mixfit_model_cases::pass_ctl; }},
      {"dat NULL", [](Case &c) { c.pass &= ~mixfit_model_cases::pass_dat; }},
      {"model NULL: the classic rules", [](Case &c) { c.pass &= ~mixfit_model_cases::pass_model; }},
      {"report NULL", [](Case &c) { c.pass &= ~mixfit_model_cases::pass_report; }},
  };
  for (const Refusal &r : table) {
    Case c = make_case(r.name, spread(2, 40, 0.5, 1.0), 40, MIXFIT_METHOD_CHI2, 100, 0.5, 1.0, precise_model(), gen,
                       true);
    r.spoil(c);
    cases.push_back(c);
  }
}

// A random mixture fitted under random rules: precision, bins, steps,
// tolerance, errors, start, held parameters, sigma groups and a background;
// one call in fifty spoilt by a refused value.
Case random_case(std::mt19937 &gen, int32_t index) {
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

void fill_expected(Case &c) {
  using namespace mixfit_model_cases;
  int32_t ctl[MIXFIT_CTL_WORDS];
  std::memcpy(ctl, c.ctl, sizeof ctl);
  std::memcpy(c.out, c.in, sizeof c.out);
  std::memset(&c.report, marker_byte, sizeof c.report);
  c.status = mixfit_fit(c.pass & pass_ctl ? ctl : nullptr, c.pass & pass_dat ? c.out : nullptr,
                        c.pass & pass_model ? &c.model : nullptr, c.pass & pass_report ? &c.report : nullptr);
}

// mixfit_model_init's model and every status text.
bool fill_header(Header &h, uint32_t count) {
  using namespace mixfit_model_cases;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, magic, sizeof h.magic);
  h.count = count;
  std::memset(&h.init, marker_byte, sizeof h.init);
  mixfit_model_init(&h.init);
  for (int32_t i = 0; i < text_statuses; ++i) {
    const char *text = mixfit_status_text(first_text_status + i);
    if (std::strlen(text) >= static_cast<size_t>(text_bytes)) return false;
    std::snprintf(h.texts[i], text_bytes, "%s", text);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::mt19937 gen(20270103u);
  std::vector<Case> cases;
  add_field_table(cases, gen);
  add_refusals(cases, gen);
  for (int32_t i = 0; i < random_cases; ++i) cases.push_back(random_case(gen, i));
  for (Case &c : cases) fill_expected(c);
  // How the calls ended, for whoever reads the build's output.
  int32_t by_status[64] = {};
  for (const Case &c : cases) ++by_status[std::clamp(c.status, 0, 63)];
  for (int32_t s = 0; s < 64; ++s) {
    if (by_status[s] > 0) std::printf("status %2ld: %ld cases\n", static_cast<long>(s), static_cast<long>(by_status[s]));
  }
  Header h;
  if (!fill_header(h, static_cast<uint32_t>(cases.size())) || !mixfit_records::write_records(argv[1], h, cases)) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
