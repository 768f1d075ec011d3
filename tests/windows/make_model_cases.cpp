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
#include "model_case_file.hpp"
#include "model_case_maker.hpp"
#include "record_file.hpp"

namespace {

using mixfit_model_cases::add_background;
using mixfit_model_cases::Case;
using mixfit_model_cases::classic_model;
using mixfit_model_cases::Header;
using mixfit_model_cases::make_case;
using mixfit_model_cases::precise_model;
using mixfit_model_cases::random_case;
using mixfit_model_cases::spread;

// Builds all inputs first, drawing from one generator in a fixed order, then runs each call
// through the library to fill in its expected results, and only then writes the file. Since the
// generator is shared, adding or removing a drawing case in either table changes every random case
// after it. The tables give 96 + 18 + 26 cases, so with these 4000 the file holds 4140.
constexpr int32_t random_cases = 4000;
// At namespace scope, so the refusal table's lambdas can use it without a capture; a capturing
// lambda would not convert to the plain function pointer in Refusal.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Every precision, bin rule, step rule and method at three sizes, with and
// without errors, and the background under every measure that takes one.
void add_field_table(std::vector<Case> &cases, std::mt19937 &gen) {
  // The three bits of field choose precision, bin rule and step rule: 5 is binary 101, so double
  // precision, centre bins and sigma steps.
  for (int32_t field = 0; field < 8; ++field) {
    for (int32_t method = 1; method <= 4; ++method) {
      for (const int32_t n : {1, 3, 10}) {
        mixfit_model m = classic_model();
        m.precision = field & 1 ? MIXFIT_DOUBLE : MIXFIT_FLOAT;
        m.bins = field & 2 ? MIXFIT_BINS_INTEGRATED : MIXFIT_BINS_CENTRE;
        m.mean_steps = field & 4 ? MIXFIT_STEPS_SIGMA : MIXFIT_STEPS_RELATIVE;
        // Errors are tied to the size instead of having a loop of their own: only the
        // three-component cases go without.
        m.errors = n == 3 ? 0 : 1;
        // Ten components bring 30 parameters, so they get 100 bins; 40 would leave few bins to
        // spare.
        const int32_t nbins = n == 10 ? 100 : 40;
        const std::string name = "fields " + std::to_string(field) + ", method " + std::to_string(method) + ", " +
                                 std::to_string(n) + " comp";
        cases.push_back(make_case(name, spread(n, nbins, -20.25, 0.5), nbins, method, 200, -20.25, 0.5, m, gen, true));
      }
    }
  }
  // Method 3 is left out because a background under it belongs to the refusals below.
  for (const int32_t method : {1, 2, 4}) {
    for (const int32_t kind : {MIXFIT_BACKGROUND_CONSTANT, MIXFIT_BACKGROUND_LINEAR}) {
      for (const int32_t start : {MIXFIT_START_MEANS, MIXFIT_START_WHOLE, MIXFIT_START_COMPONENTS}) {
        mixfit_model m = precise_model();
        m.whole_start = start;
        const std::string name = "background " + std::to_string(kind) + ", method " + std::to_string(method) +
                                 ", start " + std::to_string(start);
        Case c = make_case(name, spread(2, 60, 0.5, 1.0), 60, method, 300, 0.5, 1.0, m, gen, true);
        // Must follow make_case, as it adds to the counts already in the dat block. Here the
        // centre is x = 30, so the linear kind adds from round(12 - 0.15 * 29.5) = 8 in the first
        // bin to 16 in the last, and the fit's start is set to 13.2 and 0.135.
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
  // The indices assume the base call's two components: parameters 0 and 1 are the sigmas, 2 and 3
  // the means, 4 and 5 the areas. Changing that number would make fixed[2] or the loop over six
  // parameters mean something else.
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
    // Each row starts from a fresh valid call, so no row inherits another's damage. Spoiling comes
    // last, so the histogram is always built from usable values.
    Case c = make_case(r.name, spread(2, 40, 0.5, 1.0), 40, MIXFIT_METHOD_CHI2, 100, 0.5, 1.0, precise_model(), gen,
                       true);
    r.spoil(c);
    cases.push_back(c);
  }
}

void fill_expected(Case &c) {
  using namespace mixfit_model_cases;
  int32_t ctl[MIXFIT_CTL_WORDS];
  std::memcpy(ctl, c.ctl, sizeof ctl);
  // The fit works in place on out, so words it leaves alone keep their markers and the replay can
  // compare the whole block, even when dat is passed as NULL.
  std::memcpy(c.out, c.in, sizeof c.out);
  // The replay fills its report with the same byte, so words the library does not write compare
  // equal too.
  std::memset(&c.report, marker_byte, sizeof c.report);
  c.status = mixfit_fit(c.pass & pass_ctl ? ctl : nullptr, c.pass & pass_dat ? c.out : nullptr,
                        c.pass & pass_model ? &c.model : nullptr, c.pass & pass_report ? &c.report : nullptr);
}

// mixfit_model_init's model and every status text.
bool fill_header(Header &h, uint32_t count) {
  using namespace mixfit_model_cases;
  // Clears the unused word and the tails of the texts, so that no stray memory reaches the file.
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.magic, magic, sizeof h.magic);
  h.count = count;
  std::memset(&h.init, marker_byte, sizeof h.init);
  mixfit_model_init(&h.init);
  for (int32_t i = 0; i < text_statuses; ++i) {
    const char *text = mixfit_status_text(first_text_status + i);
    // A text of 512 bytes or more has no room for its NUL; failing here keeps snprintf from
    // cutting it short unnoticed.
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
  // A fixed seed, so that repeated runs of the same build draw the same cases.
  std::mt19937 gen(20270103u);
  std::vector<Case> cases;
  add_field_table(cases, gen);
  add_refusals(cases, gen);
  for (int32_t i = 0; i < random_cases; ++i) cases.push_back(random_case(gen, i));
  for (Case &c : cases) fill_expected(c);
  // How the calls ended, for whoever reads the build's output.
  int32_t by_status[64] = {};
  // Clamping keeps the index inside the array: a negative status is counted under 0 and one above
  // 63 under 63. Only this printed tally is affected, not the recorded status.
  for (const Case &c : cases) ++by_status[std::clamp(c.status, 0, 63)];
  for (int32_t s = 0; s < 64; ++s) {
    if (by_status[s] > 0) std::printf("status %2ld: %ld cases\n", static_cast<long>(s), static_cast<long>(by_status[s]));
  }
  Header h;
  // The header is filled first, so a status text that is too long stops the run before anything is
  // written; both failures give the same message.
  if (!fill_header(h, static_cast<uint32_t>(cases.size())) || !mixfit_records::write_records(argv[1], h, cases)) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
