// A Windows host for MIXFIT.dll: loads it at run time as Excel or Python do,
// and replays the calls of a case file written by the Linux library, checking
// the standard-call contract, the floating-point state it hands back and every
// word of both blocks, bit for bit; and reads the version resource that
// Windows shows in the file's properties. Then the same calls again from
// several threads at once, as a multi-threaded host makes them.
//
// usage: mixfit_host MIXFIT.dll cases.bin
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "replay.hpp"
#include "windows_host.hpp"

namespace {

// First every thread replays the same cases, so that identical inputs meet;
// then each takes every threads-th case of all of them, so that different
// inputs meet.
constexpr size_t identical_cases = 200;

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::printf("usage: %s MIXFIT.dll CASES\n", argv[0]);
    return 2;
  }
  std::vector<mixfit_cases::Case> cases;
  if (!mixfit_replay::read_cases(argv[2], cases)) {
    std::printf("FAIL: cannot read the cases in %s\n", argv[2]);
    return 1;
  }
  const HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == nullptr) {
    std::printf("FAIL: LoadLibrary(%s) failed with error %lu\n", argv[1], GetLastError());
    return 1;
  }
  const auto fn = mixfit_host::resolve_entry<mixfit_replay::MixfitFn>(dll, "mixfit", "_mixfit@8");
  if (fn == nullptr || !mixfit_host::check_version_resource(argv[1], "MIXFIT.dll")) return 1;
  SetUnhandledExceptionFilter(mixfit_host::report_crash);
  const bool serial_ok = mixfit_replay::replay_all(fn, cases, argv[1]);
  const bool threads_ok = mixfit_host::replay_on_threads([&](size_t index, size_t threads, int32_t &calls,
                                                             int32_t &failed) {
    const mixfit_replay::FloatControl polite = mixfit_replay::read_control();
    mixfit_replay::Checker check(fn, polite);
    mixfit_replay::replay_range(check, polite, cases, 0, std::min(identical_cases, cases.size()), 1);
    mixfit_replay::replay_range(check, polite, cases, index, cases.size(), threads);
    calls = check.calls();
    failed = check.failed();
  });
  return serial_ok && threads_ok ? 0 : 1;
}
