// What the test hosts of MIXFIT.dll and MIXFITM.dll share: the crash report,
// the check of the version resource, and the replay from several Windows
// threads at once.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "mixfit_version.h"
#include "replay.hpp"

namespace mixfit_host {

// An exception that escapes the DLL ends the run with the case that raised it.
inline LONG WINAPI report_crash(EXCEPTION_POINTERS *e) {
  std::printf("FAIL: exception 0x%08lX in case \"%s\"\n", e->ExceptionRecord->ExceptionCode,
              mixfit_replay::current_case);
  std::fflush(stdout);
  ExitProcess(3);
}

// The fixed part of the resource carries the version numbers, the strings
// the product name and the DLL's own file name.
inline bool check_version_resource(const char *path, const char *file_name) {
  DWORD unused = 0;
  std::vector<char> info(GetFileVersionInfoSizeA(path, &unused));
  void *fixed = nullptr;
  void *product = nullptr;
  void *original = nullptr;
  UINT length = 0;
  if (info.empty() || !GetFileVersionInfoA(path, 0, static_cast<DWORD>(info.size()), info.data()) ||
      !VerQueryValueA(info.data(), "\\", &fixed, &length) ||
      !VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\ProductName", &product, &length) ||
      !VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\OriginalFilename", &original, &length)) {
    std::printf("FAIL: %s has no readable version resource\n", path);
    return false;
  }
  const auto *v = static_cast<const VS_FIXEDFILEINFO *>(fixed);
  const unsigned major = HIWORD(v->dwFileVersionMS);
  const unsigned minor = LOWORD(v->dwFileVersionMS);
  const unsigned patch = HIWORD(v->dwFileVersionLS);
  std::printf("%s: %s version %u.%u.%u, %s\n", path, static_cast<const char *>(product), major, minor, patch,
              static_cast<const char *>(original));
  if (major != MIXFIT_VERSION_MAJOR || minor != MIXFIT_VERSION_MINOR || patch != MIXFIT_VERSION_PATCH ||
      std::strcmp(static_cast<const char *>(product), "mixfit") != 0 ||
      std::strcmp(static_cast<const char *>(original), file_name) != 0) {
    std::printf("FAIL: the version resource does not name mixfit %s and %s\n", MIXFIT_VERSION_TEXT, file_name);
    return false;
  }
  return true;
}

// Calls from several threads at once: replay(index, threads, calls, failed)
// runs thread index's share of the calls from Windows' default control
// state, which each thread reads for itself, and counts them. The threads are
// released together, so that their first calls meet.
constexpr size_t threads = 4;

using ThreadReplay = std::function<void(size_t index, size_t threads, int32_t &calls, int32_t &failed)>;

struct ThreadShare {
  const ThreadReplay *replay;
  size_t index;
  HANDLE start;
  int32_t calls;
  int32_t failed;
};

inline DWORD WINAPI replay_share(void *arg) {
  ThreadShare &share = *static_cast<ThreadShare *>(arg);
  WaitForSingleObject(share.start, INFINITE);
  (*share.replay)(share.index, threads, share.calls, share.failed);
  return 0;
}

inline bool replay_on_threads(const ThreadReplay &replay) {
  const HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<ThreadShare> shares(threads);
  std::vector<HANDLE> handles;
  for (size_t t = 0; t < threads; ++t) {
    shares[t] = ThreadShare{&replay, t, start, 0, 0};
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

// Resolves an export under both its names, which must lead to one entry.
template <class Fn>
Fn resolve_entry(HMODULE dll, const char *plain_name, const char *decorated_name) {
  const FARPROC plain = GetProcAddress(dll, plain_name);
  const FARPROC decorated = GetProcAddress(dll, decorated_name);
  if (plain == nullptr || decorated == nullptr) {
    std::printf("FAIL: exports %s %p, %s %p\n", plain_name, reinterpret_cast<void *>(plain), decorated_name,
                reinterpret_cast<void *>(decorated));
    return nullptr;
  }
  if (plain != decorated) {
    std::printf("FAIL: %s at %p but %s at %p\n", plain_name, reinterpret_cast<void *>(plain), decorated_name,
                reinterpret_cast<void *>(decorated));
    return nullptr;
  }
  return reinterpret_cast<Fn>(reinterpret_cast<void *>(plain));
}

}  // namespace mixfit_host
