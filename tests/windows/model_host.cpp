// A Windows host for MIXFITM.dll: loads it at run time as Excel or LabVIEW
// do, checks that each export's plain and decorated names lead to one entry
// and reads the version resource; checks mixfit_model_init and every status
// text, then replays the mixfit_fit calls of a case file written by the Linux
// library, checking the standard-call contract, the floating-point state it
// hands back and every word of dat and the report, bit for bit. Then the same
// calls again from several threads at once.
//
// usage: mixfit_model_host MIXFITM.dll model_cases.bin
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "model_replay.hpp"
#include "windows_host.hpp"

namespace {

using namespace mixfit_model_replay;

// First every thread replays the same cases, so that identical inputs meet;
// then the threads share a quarter of all cases, every share_stride-th case
// from their own index on: enough for different inputs to meet, at a
// quarter of the time, which counts in the emulated guest.
constexpr size_t identical_cases = 100;
constexpr size_t share_stride = 4 * mixfit_host::threads;

bool resolve(HMODULE dll, Entries &e) {
  e.fit = mixfit_host::resolve_entry<FitFn>(dll, "mixfit_fit", "_mixfit_fit@16");
  e.init = mixfit_host::resolve_entry<InitFn>(dll, "mixfit_model_init", "_mixfit_model_init@4");
  e.text = mixfit_host::resolve_entry<TextFn>(dll, "mixfit_status_text", "_mixfit_status_text@4");
  e.fit_histogram = mixfit_host::resolve_entry<HistogramFn>(dll, "mixfit_fit_histogram", "_mixfit_fit_histogram@40");
  // The replay's calls let the library allocate their workspace: its size
  // is checked here alone, for a problem inside the capacities and one
  // outside them.
  const auto size = mixfit_host::resolve_entry<size_t(MIXFIT_CALL *)(int32_t, int32_t, const mixfit_model *)>(
      dll, "mixfit_workspace_size", "_mixfit_workspace_size@12");
  if (size != nullptr && (size(40, 2, nullptr) == 0 || size(0, 2, nullptr) != 0)) {
    std::printf("FAIL: mixfit_workspace_size gives %lu for 40 bins and %lu for none\n",
                static_cast<unsigned long>(size(40, 2, nullptr)), static_cast<unsigned long>(size(0, 2, nullptr)));
    return false;
  }
  return e.fit != nullptr && e.init != nullptr && e.text != nullptr && e.fit_histogram != nullptr && size != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::printf("usage: %s MIXFITM.dll CASES\n", argv[0]);
    return 2;
  }
  static Header header;
  std::vector<Case> cases;
  if (!read_cases(argv[2], header, cases)) {
    std::printf("FAIL: cannot read the cases in %s\n", argv[2]);
    return 1;
  }
  const HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == nullptr) {
    std::printf("FAIL: LoadLibrary(%s) failed with error %lu\n", argv[1], GetLastError());
    return 1;
  }
  Entries entries{};
  if (!resolve(dll, entries) || !mixfit_host::check_version_resource(argv[1], "MIXFITM.dll")) return 1;
  SetUnhandledExceptionFilter(mixfit_host::report_crash);
  const bool serial_ok = replay_all(entries, header, cases, argv[1]);
  const bool threads_ok = mixfit_host::replay_on_threads([&](size_t index, size_t, int32_t &calls,
                                                             int32_t &failed) {
    const mixfit_replay::FloatControl polite = mixfit_replay::read_control();
    Checker check(entries, polite);
    replay_range(check, polite, cases, 0, std::min(identical_cases, cases.size()), 1);
    replay_range(check, polite, cases, index, cases.size(), share_stride);
    calls = check.calls();
    failed = check.failed();
  });
  return serial_ok && threads_ok ? 0 : 1;
}
