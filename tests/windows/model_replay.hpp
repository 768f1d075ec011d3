// Replays the mixfit_fit calls of a model case file against the entries of
// one build and checks every word of dat and of the report, bit for bit,
// against the Linux library's results, with the status, the calling
// convention, the floating-point state the call hands back and the words
// around each block; fits each call of the model path whose axis converts
// exactly by mixfit_fit_histogram too, whose every word must be the Linux
// mixfit_fit's; and checks mixfit_model_init and mixfit_status_text against
// the file's header. Shared by the test host of MIXFITM.dll and the
// Linux i386 build of its code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "histogram_call.hpp"
#include "mixfit.h"
#include "record_file.hpp"
#include "model_case_file.hpp"
#include "replay.hpp"

namespace mixfit_model_replay {

using mixfit_model_cases::Case;
using mixfit_model_cases::dat_words;
using mixfit_model_cases::Header;
using mixfit_replay::FloatControl;

using FitFn = int32_t(MIXFIT_CALL *)(const int32_t *ctl, double *dat, const mixfit_model *model,
                                     mixfit_report *report);
using InitFn = void(MIXFIT_CALL *)(mixfit_model *model);
using TextFn = const char *(MIXFIT_CALL *)(int32_t status);
using HistogramFn = int32_t(MIXFIT_CALL *)(const mixfit_histogram *histogram, int32_t ncomp, int32_t method,
                                           int32_t maxiter, const mixfit_model *model, mixfit_parameter *table,
                                           int32_t npar, mixfit_histogram_report *report, void *workspace,
                                           size_t workspace_size);

struct Entries {
  FitFn fit;
  InitFn init;
  TextFn text;
  HistogramFn fit_histogram;
};

// What a call gives back beside the blocks.
struct Outcome {
  uint32_t result;  // the entry's 4-byte result
  int32_t moved;    // how far the call moved the stack pointer
};

#if defined(__i386__)
using mixfit_replay::word_of;

inline Outcome call_fit(FitFn fn, const int32_t *ctl, double *dat, const mixfit_model *model,
                        mixfit_report *report, uint32_t offset) {
  const uint32_t args[4] = {word_of(ctl), word_of(dat), word_of(model), word_of(report)};
  Outcome o;
  o.moved = mixfit_replay::call_pushing(reinterpret_cast<const void *>(fn), args, 4, offset, o.result);
  return o;
}

template <class Fn, class Arg>
Outcome call_one(Fn fn, Arg arg, uint32_t offset) {
  uint32_t args[1];
  std::memcpy(args, &arg, sizeof args);
  Outcome o;
  o.moved = mixfit_replay::call_pushing(reinterpret_cast<const void *>(fn), args, 1, offset, o.result);
  return o;
}

inline Outcome call_histogram(HistogramFn fn, const mixfit_histogram *h, int32_t ncomp, int32_t method,
                              int32_t maxiter, const mixfit_model *model, mixfit_parameter *table, int32_t npar,
                              mixfit_histogram_report *report, void *workspace, size_t size, uint32_t offset) {
  const uint32_t args[10] = {word_of(h),     static_cast<uint32_t>(ncomp), static_cast<uint32_t>(method),
                             static_cast<uint32_t>(maxiter), word_of(model), word_of(table),
                             static_cast<uint32_t>(npar), word_of(report), word_of(workspace),
                             static_cast<uint32_t>(size)};
  Outcome o;
  o.moved = mixfit_replay::call_pushing(reinterpret_cast<const void *>(fn), args, 10, offset, o.result);
  return o;
}
#else
inline Outcome call_fit(FitFn fn, const int32_t *ctl, double *dat, const mixfit_model *model,
                        mixfit_report *report, uint32_t) {
  return Outcome{static_cast<uint32_t>(fn(ctl, dat, model, report)), 0};
}

template <class Fn, class Arg>
Outcome call_one(Fn fn, Arg arg, uint32_t) {
  fn(arg);
  return Outcome{0, 0};
}

inline Outcome call_histogram(HistogramFn fn, const mixfit_histogram *h, int32_t ncomp, int32_t method,
                              int32_t maxiter, const mixfit_model *model, mixfit_parameter *table, int32_t npar,
                              mixfit_histogram_report *report, void *workspace, size_t size, uint32_t) {
  return Outcome{static_cast<uint32_t>(fn(h, ncomp, method, maxiter, model, table, npar, report, workspace, size)), 0};
}
#endif

constexpr int32_t guard_words = 16;
constexpr uint32_t guard_bits = 0x5A5A5A5Au;
constexpr int32_t max_reported = 20;  // failures shown in full

// The four blocks of a call as a host lays them out, each between guard
// words; the model and report start as marker bytes.
struct alignas(8) GuardedCall {
  uint32_t g0[guard_words];
  int32_t ctl[MIXFIT_CTL_WORDS];
  uint32_t g1[guard_words];
  double dat[dat_words];
  uint32_t g2[guard_words];
  mixfit_model model;
  uint32_t g3[guard_words];
  mixfit_report report;
  uint32_t g4[guard_words];

  explicit GuardedCall(const Case &c) {
    for (uint32_t *g : {g0, g1, g2, g3, g4}) {
      for (int32_t i = 0; i < guard_words; ++i) g[i] = guard_bits;
    }
    std::memcpy(ctl, c.ctl, sizeof ctl);
    std::memcpy(dat, c.in, sizeof dat);
    std::memcpy(&model, &c.model, sizeof model);
    std::memset(&report, mixfit_model_cases::marker_byte, sizeof report);
  }

  bool guards_intact() const {
    for (const uint32_t *g : {g0, g1, g2, g3, g4}) {
      for (int32_t i = 0; i < guard_words; ++i) {
        if (g[i] != guard_bits) return false;
      }
    }
    return true;
  }
};

inline uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

class Checker {
 public:
  Checker(const Entries &entries, const FloatControl &polite) : fn_(entries), polite_(polite) {}

  // One call of one case under the given control state, counted as failed
  // unless every check holds.
  void run(const Case &c, const FloatControl &control, uint32_t stack_offset, const char *env) {
    using namespace mixfit_model_cases;
    mixfit_replay::current_case = c.name;
    GuardedCall b(c);
    mixfit_replay::write_control(control);
    const Outcome o = call_fit(fn_.fit, c.pass & pass_ctl ? b.ctl : nullptr, c.pass & pass_dat ? b.dat : nullptr,
                               c.pass & pass_model ? &b.model : nullptr, c.pass & pass_report ? &b.report : nullptr,
                               stack_offset);
    const FloatControl after = mixfit_replay::read_control();
    mixfit_replay::write_control(polite_);

    bool ok = expect_call(o, 4, c.name, env);
    ok &= expect(static_cast<int32_t>(o.result) == c.status, c.name, env, "status %ld, Linux gives %ld",
                 static_cast<long>(static_cast<int32_t>(o.result)), static_cast<long>(c.status));
    ok &= expect(after.x87 == control.x87 && after.mxcsr == control.mxcsr, c.name, env,
                 "control state %04X/%08lX came back as %04X/%08lX", control.x87,
                 static_cast<unsigned long>(control.mxcsr), after.x87, static_cast<unsigned long>(after.mxcsr));
    ok &= expect(std::memcmp(b.ctl, c.ctl, sizeof c.ctl) == 0, c.name, env, "ctl was written");
    ok &= expect(std::memcmp(&b.model, &c.model, sizeof c.model) == 0, c.name, env, "the model was written");
    ok &= expect(b.guards_intact(), c.name, env, "a word beyond the blocks was written");
    for (int32_t i = 0; i < dat_words; ++i) {
      const bool same = bits(b.dat[i]) == bits(c.out[i]);
      dat_differ_ += same ? 0 : 1;
      ok &= expect(same, c.name, env, "dat word %ld is %016llX, Linux gives %016llX", static_cast<long>(i),
                   static_cast<unsigned long long>(bits(b.dat[i])), static_cast<unsigned long long>(bits(c.out[i])));
    }
    if (c.pass & pass_report) ok &= compare_report(b.report, c.report, c.name, env);
    if (mixfit_histogram_calls::histogram_comparable(c)) ok &= run_histogram(c, control, stack_offset, env);
    ++calls_;
    failed_ += ok ? 0 : 1;
  }

  // The case by mixfit_fit_histogram, the library allocating its workspace,
  // against the Linux mixfit_fit's words.
  bool run_histogram(const Case &c, const FloatControl &control, uint32_t stack_offset, const char *env) {
    const mixfit_histogram_calls::HistogramCall h = mixfit_histogram_calls::histogram_call(c.ctl, c.in, c.model);
    if (!h.exact) return true;
    Outcome o{};
    const auto fit = [&](const mixfit_histogram *hist, int32_t ncomp, int32_t method, int32_t maxiter,
                         const mixfit_model *model, mixfit_parameter *table, int32_t npar,
                         mixfit_histogram_report *report, void *workspace, size_t size) {
      mixfit_replay::write_control(control);
      o = call_histogram(fn_.fit_histogram, hist, ncomp, method, maxiter, model, table, npar, report, workspace, size,
                         stack_offset);
      mixfit_replay::write_control(polite_);
      return static_cast<int32_t>(o.result);
    };
    const mixfit_histogram_calls::HistogramResult r = mixfit_histogram_calls::run_histogram_call(h, fit);
    ++histogram_calls_;
    const std::string why = mixfit_histogram_calls::first_difference(c.status, c.out, c.report, r);
    bool ok = expect_call(o, 10, c.name, env);
    ok &= expect(why.empty(), c.name, env, "mixfit_fit_histogram differs from Linux mixfit_fit: %s", why.c_str());
    return ok;
  }

  // mixfit_model_init and every status text against the header.
  bool check_header(const Header &h) {
    mixfit_model m;
    std::memset(&m, mixfit_model_cases::marker_byte, sizeof m);
    bool ok = expect_call(call_one(fn_.init, &m, 4), 1, "mixfit_model_init", "polite host");
    ok &= expect(std::memcmp(&m, &h.init, sizeof m) == 0, "mixfit_model_init", "polite host",
                 "the model differs from the Linux library's");
    for (int32_t i = 0; i < mixfit_model_cases::text_statuses; ++i) {
      const int32_t status = mixfit_model_cases::first_text_status + i;
      ok &= expect_call(call_one(fn_.text, status, 8), 1, "mixfit_status_text", "polite host");
      const char *text = fn_.text(status);
      ok &= expect(text != nullptr && std::strcmp(text, h.texts[i]) == 0, "mixfit_status_text", "polite host",
                   "the text of status %ld differs from the Linux library's", static_cast<long>(status));
    }
    return ok;
  }

  int32_t calls() const { return calls_; }
  int32_t histogram_calls() const { return histogram_calls_; }
  int32_t failed() const { return failed_; }
  int64_t dat_differ() const { return dat_differ_; }
  int64_t report_differ() const { return report_differ_; }

 private:
  bool expect_call(const Outcome &o, int32_t arguments, const char *name, const char *env) {
    const int32_t move = arguments * mixfit_replay::stack_move_per_argument;
    return expect(o.moved == move, name, env, "the call moved the stack pointer by %ld bytes, not %ld",
                  static_cast<long>(o.moved), static_cast<long>(move));
  }

  // Every 4-byte word of the report, reserved ones included.
  bool compare_report(const mixfit_report &got, const mixfit_report &expected, const char *name, const char *env) {
    constexpr size_t words = sizeof(mixfit_report) / 4;
    uint32_t a[words], b[words];
    std::memcpy(a, &got, sizeof a);
    std::memcpy(b, &expected, sizeof b);
    bool ok = true;
    for (size_t i = 0; i < words; ++i) {
      const bool same = a[i] == b[i];
      report_differ_ += same ? 0 : 1;
      ok &= expect(same, name, env, "report byte %lu holds %08lX, Linux gives %08lX",
                   static_cast<unsigned long>(4 * i), static_cast<unsigned long>(a[i]),
                   static_cast<unsigned long>(b[i]));
    }
    return ok;
  }

  template <typename... Args>
  bool expect(bool holds, const char *name, const char *env, const char *what, Args... args) {
    if (holds) return true;
    if (++reported_ <= max_reported) {
      // One printf per line, so that lines from several threads do not mix.
      char detail[160];
      std::snprintf(detail, sizeof detail, what, args...);
      std::printf("FAIL: case \"%s\" (%s): %s\n", name, env, detail);
    }
    return false;
  }

  Entries fn_;
  FloatControl polite_;
  int32_t calls_ = 0;
  int32_t histogram_calls_ = 0;
  int32_t failed_ = 0;
  int32_t reported_ = 0;
  int64_t dat_differ_ = 0;
  int64_t report_differ_ = 0;
};

inline bool read_cases(const char *path, Header &h, std::vector<Case> &cases) {
  return mixfit_records::read_records(path, mixfit_model_cases::magic, h, cases);
}

// Cases first, first + stride, ... before end, each twice, from a polite
// host and from a rude one, on a stack misaligned by a different amount from
// case to case; polite is the calling thread's own control state.
inline void replay_range(Checker &check, const FloatControl &polite, const std::vector<Case> &cases, size_t first,
                         size_t end, size_t stride) {
  const FloatControl rude = mixfit_replay::rude_control(polite);
  for (size_t i = first; i < end; i += stride) {
    const uint32_t offset = static_cast<uint32_t>(i % 4) * 4u;
    check.run(cases[i], polite, offset, "polite host");
    check.run(cases[i], rude, offset, "trapping host");
  }
}

// The header's checks and every case, as replay_range does. Prints a summary
// line under `label` and returns whether every call passed.
inline bool replay_all(const Entries &entries, const Header &h, const std::vector<Case> &cases, const char *label) {
  const FloatControl polite = mixfit_replay::read_control();
  Checker check(entries, polite);
  const bool header_ok = check.check_header(h);
  replay_range(check, polite, cases, 0, cases.size(), 1);
  std::printf("%s: mixfit_model_init and %ld status texts %s; %ld calls of %ld cases (%ld also by "
              "mixfit_fit_histogram), %ld failed; differing words: %lld in dat, %lld in the reports\n",
              label, static_cast<long>(mixfit_model_cases::text_statuses), header_ok ? "alike" : "DIFFER",
              static_cast<long>(check.calls()), static_cast<long>(cases.size()),
              static_cast<long>(check.histogram_calls()), static_cast<long>(check.failed()),
              static_cast<long long>(check.dat_differ()), static_cast<long long>(check.report_differ()));
  // Most calls of the model path convert exactly: a host that compared none
  // would prove nothing of the entry.
  return header_ok && check.failed() == 0 && check.histogram_calls() > check.calls() / 4;
}

}  // namespace mixfit_model_replay
