// Fits on several threads at once return the same bits as the same fits made
// one after another, through mixfit and through mixfit_ex. CI runs this test
// under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "mixfit.h"
#include "test_ex_support.hpp"

namespace mixfit_ex_test {
namespace {

constexpr int32_t threads = 4;
constexpr int32_t rounds = 3;  // each thread makes every fit this many times

enum class Entry { plain, ex };

struct Outcome {
  int32_t status;
  std::vector<float> dat;
  mixfit_report report;
};

bool same(const Outcome &a, const Outcome &b) {
  return a.status == b.status && a.dat.size() == b.dat.size() &&
         std::memcmp(a.dat.data(), b.dat.data(), a.dat.size() * sizeof(float)) == 0 &&
         std::memcmp(&a.report, &b.report, sizeof a.report) == 0;
}

// Fits of 1 to 6 components under every method, 24 in all.
std::vector<Blocks> fits() {
  std::vector<Blocks> calls;
  Sampler sampler(99u);
  for (int32_t n = 1; n <= 6; ++n) {
    const int32_t nbins = 20 + 12 * n;
    std::vector<Normal> mixture;
    std::vector<float> means;
    for (int32_t k = 0; k < n; ++k) {
      mixture.push_back({1.0 / n, 6.0 + 12.0 * k, 2.5});
      means.push_back(static_cast<float>(5.0 + 12.0 * k));
    }
    const std::vector<float> y = sample_counts(expected_counts(mixture, 400.0 * n, 0.0, 1.0, nbins), sampler);
    for (int32_t method = 1; method <= 4; ++method) {
      calls.push_back(make_blocks(n, nbins, method, 200, 0.0f, 1.0f, means, y));
    }
  }
  return calls;
}

// mixfit has no status and no report: those stay zero on both sides.
Outcome run(Entry entry, Blocks call) {
  Outcome o{};
  if (entry == Entry::ex) {
    o.status = mixfit_ex(call.ctl.data(), call.dat.data(), &o.report);
  } else {
    mixfit(call.ctl.data(), call.dat.data());
  }
  o.dat = call.dat;
  return o;
}

struct Schedule {
  const char *name;
  Entry entry;
  size_t stride;  // thread t starts at fit stride * t
};

// Different fits overlap when the threads start apart; the same fit runs on
// all threads at once when they start together.
const Schedule schedules[] = {
    {"mixfit, different fits at once", Entry::plain, 5},
    {"mixfit, the same fit at once", Entry::plain, 0},
    {"mixfit_ex, different fits at once", Entry::ex, 5},
    {"mixfit_ex, the same fit at once", Entry::ex, 0},
};

TEST(Threads, ConcurrentFitsMatchSequentialOnes) {
  const std::vector<Blocks> calls = fits();
  for (const Schedule &s : schedules) {
    SCOPED_TRACE(s.name);
    std::vector<Outcome> expected;
    for (const Blocks &call : calls) expected.push_back(run(s.entry, call));

    const auto call_of = [&](int32_t t, size_t i) { return (i + s.stride * t) % calls.size(); };
    std::vector<std::vector<Outcome>> seen(threads);
    std::vector<std::thread> pool;
    for (int32_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (size_t i = 0; i < rounds * calls.size(); ++i) seen[t].push_back(run(s.entry, calls[call_of(t, i)]));
      });
    }
    for (std::thread &th : pool) th.join();

    for (int32_t t = 0; t < threads; ++t) {
      ASSERT_EQ(seen[t].size(), rounds * calls.size());
      for (size_t i = 0; i < seen[t].size(); ++i) {
        EXPECT_TRUE(same(seen[t][i], expected[call_of(t, i)])) << "thread " << t << ", fit " << call_of(t, i);
      }
    }
  }
}

}  // namespace
}  // namespace mixfit_ex_test
