// Checks cr_expf and cr_logf on every one of the 2^32 float arguments: the
// scalar form and every build of the array form the processor can run must
// give the same bits as
// the previous implementation (the C library's double-precision function
// rounded to float, with a table for five logarithms), and the correctly
// rounded value of x87 extended precision (any NaN where that gives NaN).
//
// Usage: exhaustive_fmath [threads]. Takes a few minutes; exits non-zero on
// any mismatch.
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/fmath.hpp"
#include "engine/simd.hpp"

namespace {

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float float_of(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

float previous_expf(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }

float previous_logf(float x) {
  struct HardCase {
    uint32_t arg, result;
  };
  static const HardCase hard[] = {{0x3C413D3Au, 0xC08E158Fu},
                                  {0x41178FEBu, 0x400FE5E7u},
                                  {0x4C5D65A5u, 0x418F034Bu},
                                  {0x65D890D3u, 0x4254D1F9u},
                                  {0x6F31A8ECu, 0x42845A89u}};
  for (const HardCase &h : hard) {
    if (h.arg == bits_of(x)) return float_of(h.result);
  }
  return static_cast<float>(std::log(static_cast<double>(x)));
}

float extended_expf(float x) { return static_cast<float>(std::exp(static_cast<long double>(x))); }
float extended_logf(float x) { return static_cast<float>(std::log(static_cast<long double>(x))); }

using ArrayForm = void (*)(const float *, float *, int32_t);

struct Function {
  const char *name;
  float (*scalar)(float);
  ArrayForm builds[3];  // portable, AVX2, AVX-512
  float (*previous)(float);
  float (*extended)(float);
};

// Mismatch counts of one function, and the first few arguments of each kind.
struct Tally {
  std::mutex lock;
  uint64_t forms_differ = 0;     // scalar and array forms disagree
  uint64_t previous_differ = 0;  // differs from the previous implementation
  uint64_t extended_differ = 0;  // differs from the extended-precision value
  std::vector<uint32_t> examples;

  void add(uint64_t &counter, uint32_t arg) {
    std::lock_guard<std::mutex> guard(lock);
    ++counter;
    if (examples.size() < 20) examples.push_back(arg);
  }
};

bool same_value(float got, float reference) {
  if (std::isnan(reference)) return std::isnan(got);
  return bits_of(got) == bits_of(reference);
}

constexpr uint32_t chunk = 1u << 16;

// The builds of the array forms this processor can run.
int32_t runnable_builds() { return static_cast<int32_t>(mixfit_core::widest_vector_path()) + 1; }

void check_chunk(const Function &fn, uint32_t first, Tally &tally) {
  static thread_local std::vector<float> in(chunk);
  static thread_local std::vector<std::vector<float>> out(3, std::vector<float>(chunk));
  for (uint32_t i = 0; i < chunk; ++i) in[i] = float_of(first + i);
  for (int32_t b = 0; b < runnable_builds(); ++b) {
    fn.builds[b](in.data(), out[b].data(), static_cast<int32_t>(chunk));
  }
  for (uint32_t i = 0; i < chunk; ++i) {
    const uint32_t arg = first + i;
    const uint32_t got = bits_of(fn.scalar(in[i]));
    for (int32_t b = 0; b < runnable_builds(); ++b) {
      if (bits_of(out[b][i]) != got) {
        tally.add(tally.forms_differ, arg);
        break;
      }
    }
    if (bits_of(fn.previous(in[i])) != got) tally.add(tally.previous_differ, arg);
    if (!same_value(float_of(got), fn.extended(in[i]))) tally.add(tally.extended_differ, arg);
  }
}

bool check_all(const Function &fn, unsigned threads) {
  Tally tally;
  std::atomic<uint64_t> next{0};
  const uint64_t chunks = (uint64_t{1} << 32) / chunk;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (uint64_t c = next++; c < chunks; c = next++) {
        check_chunk(fn, static_cast<uint32_t>(c * chunk), tally);
      }
    });
  }
  for (std::thread &t : pool) t.join();

  static const char *const widest[] = {"portable only", "up to AVX2", "up to AVX-512"};
  std::printf("%s: 4294967296 arguments, array builds checked: %s\n", fn.name, widest[runnable_builds() - 1]);
  std::printf("  scalar and array forms disagree:      %" PRIu64 "\n", tally.forms_differ);
  std::printf("  differ from the previous bits:        %" PRIu64 "\n", tally.previous_differ);
  std::printf("  differ from extended precision:       %" PRIu64 "\n", tally.extended_differ);
  for (uint32_t arg : tally.examples) {
    std::printf("    0x%08" PRIX32 " (%a): new 0x%08" PRIX32 " previous 0x%08" PRIX32
                " extended 0x%08" PRIX32 "\n",
                arg, static_cast<double>(float_of(arg)), bits_of(fn.scalar(float_of(arg))),
                bits_of(fn.previous(float_of(arg))), bits_of(fn.extended(float_of(arg))));
  }
  return tally.forms_differ == 0 && tally.previous_differ == 0 && tally.extended_differ == 0;
}

}  // namespace

int main(int argc, char **argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 2u;
  namespace paths = mixfit_core::fmath_paths;
  const Function functions[] = {
      {"exp", mixfit_core::cr_expf, {paths::expf_portable, paths::expf_avx2, paths::expf_avx512},
       previous_expf, extended_expf},
      {"log", mixfit_core::cr_logf, {paths::logf_portable, paths::logf_avx2, paths::logf_avx512},
       previous_logf, extended_logf},
  };
  bool ok = true;
  for (const Function &fn : functions) ok = check_all(fn, threads > 0 ? threads : 1u) && ok;
  std::printf("%s\n", ok ? "all arguments agree" : "MISMATCHES FOUND");
  return ok ? 0 : 1;
}
