// A Windows host for MIXFIT.dll: loads it at run time as Excel or Python do,
// and replays the calls of a case file written by the Linux library, checking
// the standard-call contract, the floating-point state it hands back and every
// word of both blocks, bit for bit; and reads the version resource that
// Windows shows in the file's properties.
//
// usage: mixfit_host MIXFIT.dll cases.bin
#include <windows.h>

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
  return mixfit_replay::replay_all(fn, cases, argv[1]) ? 0 : 1;
}
