// Replays the calls of a case file against one entry point and checks every
// word of both blocks, bit for bit, against the Linux library's results,
// together with the calling convention and the floating-point state the call
// hands back. Shared by the Windows test host and the Linux i386 build of the
// 32-bit DLL's code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <xmmintrin.h>

#include "case_file.hpp"
#include "mixfit.h"
#include "record_file.hpp"

namespace mixfit_replay {

using mixfit_cases::Case;
using mixfit_cases::dat_words;
using MixfitFn = void(MIXFIT_CALL *)(int32_t *ctl, float *dat);

constexpr int32_t guard_words = 16;          // around each block, to catch writes beyond it
constexpr uint32_t guard_bits = 0x5A5A5A5Au;
constexpr int32_t max_reported = 20;         // failures shown in full

// The floating-point control state a host can set: the x87 control word and
// MXCSR.
struct FloatControl {
  uint16_t x87;
  uint32_t mxcsr;
};

inline FloatControl read_control() {
  FloatControl c;
  __asm__ __volatile__("fnstcw %0" : "=m"(c.x87));
  c.mxcsr = _mm_getcsr();
  return c;
}

inline void write_control(const FloatControl &c) {
  __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(c.x87));
  _mm_setcsr(c.mxcsr);
}

// A host as rude as some are: invalid operation and division by zero trap,
// the x87 unit rounds upward to 24 bits, SSE rounds upward and flushes
// subnormal numbers to zero. A fit that did not set its own state would
// either trap or return other bits.
inline FloatControl rude_control(const FloatControl &polite) {
  const uint16_t x87_unmask = 0x0001 | 0x0004;         // invalid, zero divide
  const uint16_t x87_precision_rounding = 0x0F00;      // PC and RC fields
  const uint16_t x87_single_round_up = 0x0800;         // PC = 24 bits, RC = up
  const uint32_t sse_unmask = 0x0080 | 0x0200;         // invalid, zero divide
  const uint32_t sse_flags = 0x003F;                   // exceptions raised so far
  const uint32_t sse_round_up_ftz_daz = 0x4000 | 0x8000 | 0x0040;
  FloatControl rude;
  rude.x87 = static_cast<uint16_t>((polite.x87 & ~x87_unmask & ~x87_precision_rounding) | x87_single_round_up);
  rude.mxcsr = (polite.mxcsr & ~sse_unmask & ~sse_flags) | sse_round_up_ftz_daz;
  return rude;
}

#if defined(__i386__)
#if defined(_WIN32)
constexpr int32_t stack_move_per_argument = 0;   // standard call: the routine removes its arguments
#else
constexpr int32_t stack_move_per_argument = -4;  // System V: the caller removes them
#endif

// Calls fn with the count 4-byte arguments args[0], args[1], ... pushed as C
// pushes them, the stack pointer `offset` bytes (0, 4, 8 or 12) past a
// 16-byte boundary at the call instruction, where GCC's own callers keep it
// at 0. Returns how far the call moved the stack pointer from where it was
// before the arguments were pushed, and fn's 4-byte result in result.
inline int32_t call_pushing(const void *fn, const uint32_t *args, int32_t count, uint32_t offset,
                            uint32_t &result) {
  uint32_t pad = (4u * static_cast<uint32_t>(count) - offset) & 15u;  // the arguments then land on the offset
  uint32_t target = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
  int32_t moved = count;
  __asm__ __volatile__(
      "movl %%esp, %%edi\n\t"
      "andl $-16, %%esp\n\t"
      "subl %%ebx, %%esp\n\t"
      "movl %%esp, %%esi\n\t"
      "1:\n\t"
      "pushl -4(%%ecx,%%edx,4)\n\t"
      "decl %%edx\n\t"
      "jnz 1b\n\t"
      "call *%%eax\n\t"
      "movl %%esp, %%edx\n\t"
      "subl %%esi, %%edx\n\t"
      "movl %%edi, %%esp\n\t"
      : "+a"(target), "+b"(pad), "+c"(args), "+d"(moved)
      :
      : "esi", "edi", "memory", "cc", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)",
        "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
  result = target;
  return moved;
}

inline uint32_t word_of(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

constexpr int32_t stack_move = 2 * stack_move_per_argument;

// Calls fn(ctl, dat) as call_pushing does and returns how far the call moved
// the stack pointer.
inline int32_t call_with_stack_offset(MixfitFn fn, int32_t *ctl, float *dat, uint32_t offset) {
  const uint32_t args[2] = {word_of(ctl), word_of(dat)};
  uint32_t unused;
  return call_pushing(reinterpret_cast<const void *>(fn), args, 2, offset, unused);
}
#else
constexpr int32_t stack_move_per_argument = 0;
constexpr int32_t stack_move = 0;

// The 64-bit conventions leave the arguments to the caller and keep the
// stack aligned: a plain call.
inline int32_t call_with_stack_offset(MixfitFn fn, int32_t *ctl, float *dat, uint32_t) {
  fn(ctl, dat);
  return 0;
}
#endif

inline uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// ctl and dat as a host lays them out, each between guard words.
struct GuardedBlocks {
  uint32_t words[3 * guard_words + MIXFIT_CTL_WORDS + dat_words];

  int32_t *ctl() { return reinterpret_cast<int32_t *>(words + guard_words); }
  float *dat() { return reinterpret_cast<float *>(words + 2 * guard_words + MIXFIT_CTL_WORDS); }

  explicit GuardedBlocks(const Case &c) {
    for (uint32_t &w : words) w = guard_bits;
    std::memcpy(ctl(), c.ctl, sizeof c.ctl);
    std::memcpy(dat(), c.in, sizeof c.in);
  }

  bool guards_intact() const {
    const int32_t dat_start = 2 * guard_words + MIXFIT_CTL_WORDS;
    return all_guard(0, guard_words) && all_guard(guard_words + MIXFIT_CTL_WORDS, dat_start) &&
           all_guard(dat_start + dat_words, dat_start + dat_words + guard_words);
  }

 private:
  bool all_guard(int32_t from, int32_t to) const {
    for (int32_t i = from; i < to; ++i) {
      if (words[i] != guard_bits) return false;
    }
    return true;
  }
};

// The case being called on this thread, for a host's crash report.
inline thread_local const char *current_case = "none";

class Checker {
 public:
  Checker(MixfitFn fn, const FloatControl &polite) : fn_(fn), polite_(polite) {}

  // One call of one case under the given control state, counted as failed
  // unless every check holds.
  void run(const Case &c, const FloatControl &control, uint32_t stack_offset, const char *env) {
    current_case = c.name;
    GuardedBlocks b(c);
    write_control(control);
    const int32_t moved = call_with_stack_offset(fn_, b.ctl(), b.dat(), stack_offset);
    const FloatControl after = read_control();
    write_control(polite_);

    bool ok = expect(moved == stack_move, c, env, "the call moved the stack pointer by %ld bytes, not %ld",
                     static_cast<long>(moved), static_cast<long>(stack_move));
    ok &= expect(after.x87 == control.x87 && after.mxcsr == control.mxcsr, c, env,
                 "control state %04X/%08lX came back as %04X/%08lX", control.x87,
                 static_cast<unsigned long>(control.mxcsr), after.x87, static_cast<unsigned long>(after.mxcsr));
    ok &= expect(std::memcmp(b.ctl(), c.ctl, sizeof c.ctl) == 0, c, env, "ctl was written");
    ok &= expect(b.guards_intact(), c, env, "a word beyond the blocks was written");
    for (int32_t i = 0; i < dat_words; ++i) {
      ok &= expect(bits(b.dat()[i]) == bits(c.out[i]), c, env, "dat word %ld is %08lX, Linux gives %08lX",
                   static_cast<long>(i), static_cast<unsigned long>(bits(b.dat()[i])),
                   static_cast<unsigned long>(bits(c.out[i])));
    }
    ++calls_;
    failed_ += ok ? 0 : 1;
  }

  int32_t calls() const { return calls_; }
  int32_t failed() const { return failed_; }

 private:
  template <typename... Args>
  bool expect(bool holds, const Case &c, const char *env, const char *what, Args... args) {
    if (holds) return true;
    if (++reported_ <= max_reported) {
      // One printf per line, so that lines from several threads do not mix.
      char detail[160];
      std::snprintf(detail, sizeof detail, what, args...);
      std::printf("FAIL: case \"%s\" (%s): %s\n", c.name, env, detail);
    }
    return false;
  }

  MixfitFn fn_;
  FloatControl polite_;
  int32_t calls_ = 0;
  int32_t failed_ = 0;
  int32_t reported_ = 0;
};

inline bool read_cases(const char *path, std::vector<Case> &cases) {
  mixfit_cases::Header h;
  return mixfit_records::read_records(path, mixfit_cases::magic, h, cases);
}

// Cases first, first + stride, ... before end, each twice, from a polite
// host and from a rude one, on a stack misaligned by a different amount from
// case to case; polite is the calling thread's own control state.
inline void replay_range(Checker &check, const FloatControl &polite, const std::vector<Case> &cases, size_t first,
                         size_t end, size_t stride) {
  const FloatControl rude = rude_control(polite);
  for (size_t i = first; i < end; i += stride) {
    const uint32_t offset = static_cast<uint32_t>(i % 4) * 4u;
    check.run(cases[i], polite, offset, "polite host");
    check.run(cases[i], rude, offset, "trapping host");
  }
}

// Every case, as replay_range does. Prints a summary line under `label` and
// returns whether every call passed.
inline bool replay_all(MixfitFn fn, const std::vector<Case> &cases, const char *label) {
  const FloatControl polite = read_control();
  Checker check(fn, polite);
  replay_range(check, polite, cases, 0, cases.size(), 1);
  std::printf("%s: %ld calls of %ld cases, %ld failed\n", label, static_cast<long>(check.calls()),
              static_cast<long>(cases.size()), static_cast<long>(check.failed()));
  return check.failed() == 0;
}

}  // namespace mixfit_replay
