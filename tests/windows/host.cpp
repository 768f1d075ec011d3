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
#include <cstring>
#include <vector>

#include "mixfit_version.h"
#include "replay.hpp"

namespace {

using mixfit_replay::MixfitFn;

// An exception that escapes the DLL ends the run with the case that raised it.
LONG WINAPI report_crash(EXCEPTION_POINTERS *e) {
  std::printf("FAIL: exception 0x%08lX in case \"%s\"\n", e->ExceptionRecord->ExceptionCode,
              mixfit_replay::current_case);
  std::fflush(stdout);
  ExitProcess(3);
}

// Both export names must lead to one routine.
MixfitFn resolve_entry(HMODULE dll) {
  const FARPROC plain = GetProcAddress(dll, "mixfit");
  const FARPROC decorated = GetProcAddress(dll, "_mixfit@8");
  if (plain == nullptr || decorated == nullptr) {
    std::printf("FAIL: exports mixfit %p, _mixfit@8 %p\n", reinterpret_cast<void *>(plain),
                reinterpret_cast<void *>(decorated));
    return nullptr;
  }
  if (plain != decorated) {
    std::printf("FAIL: mixfit at %p but _mixfit@8 at %p\n", reinterpret_cast<void *>(plain),
                reinterpret_cast<void *>(decorated));
    return nullptr;
  }
  return reinterpret_cast<MixfitFn>(reinterpret_cast<void *>(plain));
}

// The fixed part of the resource carries the version numbers, the strings
// the product name.
bool check_version_resource(const char *path) {
  DWORD unused = 0;
  std::vector<char> info(GetFileVersionInfoSizeA(path, &unused));
  void *fixed = nullptr;
  void *product = nullptr;
  UINT length = 0;
  if (info.empty() || !GetFileVersionInfoA(path, 0, static_cast<DWORD>(info.size()), info.data()) ||
      !VerQueryValueA(info.data(), "\\", &fixed, &length) ||
      !VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\ProductName", &product, &length)) {
    std::printf("FAIL: %s has no readable version resource\n", path);
    return false;
  }
  const auto *v = static_cast<const VS_FIXEDFILEINFO *>(fixed);
  const unsigned major = HIWORD(v->dwFileVersionMS);
  const unsigned minor = LOWORD(v->dwFileVersionMS);
  const unsigned patch = HIWORD(v->dwFileVersionLS);
  std::printf("%s: %s version %u.%u.%u\n", path, static_cast<const char *>(product), major, minor, patch);
  if (major != MIXFIT_VERSION_MAJOR || minor != MIXFIT_VERSION_MINOR || patch != MIXFIT_VERSION_PATCH ||
      std::strcmp(static_cast<const char *>(product), "mixfit") != 0) {
    std::printf("FAIL: the version resource does not name mixfit %s\n", MIXFIT_VERSION_TEXT);
    return false;
  }
  return true;
}

// Calls from several threads at once. First every thread replays the same
// cases, released together, so that identical inputs meet; then each takes
// every threads-th case of all of them, so that different inputs meet. Each
// thread starts from Windows' default control state and checks its own calls.
constexpr size_t threads = 4;
constexpr size_t identical_cases = 200;

struct ThreadShare {
  MixfitFn fn;
  const std::vector<mixfit_cases::Case> *cases;
  size_t index;
  HANDLE start;
  int32_t calls;
  int32_t failed;
};

DWORD WINAPI replay_share(void *arg) {
  ThreadShare &share = *static_cast<ThreadShare *>(arg);
  const std::vector<mixfit_cases::Case> &cases = *share.cases;
  const mixfit_replay::FloatControl polite = mixfit_replay::read_control();
  mixfit_replay::Checker check(share.fn, polite);
  WaitForSingleObject(share.start, INFINITE);
  mixfit_replay::replay_range(check, polite, cases, 0, std::min(identical_cases, cases.size()), 1);
  mixfit_replay::replay_range(check, polite, cases, share.index, cases.size(), threads);
  share.calls = check.calls();
  share.failed = check.failed();
  return 0;
}

bool replay_on_threads(MixfitFn fn, const std::vector<mixfit_cases::Case> &cases) {
  const HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<ThreadShare> shares(threads);
  std::vector<HANDLE> handles;
  for (size_t t = 0; t < threads; ++t) {
    shares[t] = ThreadShare{fn, &cases, t, start, 0, 0};
    const HANDLE h = CreateThread(nullptr, 0, replay_share, &shares[t], 0, nullptr);
    if (h == nullptr) {
      std::printf("FAIL: CreateThread failed with error %lu\n", GetLastError());
      SetEvent(start);
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
      return false;
    }
    handles.push_back(h);
  }
  SetEvent(start);
  WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
  int32_t calls = 0;
  int32_t failed = 0;
  for (size_t t = 0; t < threads; ++t) {
    CloseHandle(handles[t]);
    calls += shares[t].calls;
    failed += shares[t].failed;
  }
  CloseHandle(start);
  std::printf("%lu threads at once: %ld calls, %ld failed\n", static_cast<unsigned long>(threads),
              static_cast<long>(calls), static_cast<long>(failed));
  return failed == 0;
}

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
  const MixfitFn fn = resolve_entry(dll);
  if (fn == nullptr || !check_version_resource(argv[1])) return 1;
  SetUnhandledExceptionFilter(report_crash);
  const bool serial_ok = mixfit_replay::replay_all(fn, cases, argv[1]);
  const bool threads_ok = replay_on_threads(fn, cases);
  return serial_ok && threads_ok ? 0 : 1;
}
