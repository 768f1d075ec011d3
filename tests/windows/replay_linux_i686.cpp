// The 32-bit DLL's code as a Linux i386 program: the library's sources built
// with MIXFIT.dll's code-generation flags and linked in, replaying the case
// file as the Windows host does. It runs under qemu-i386 where the kernel
// cannot run 32-bit programs, and so also where 32-bit Wine cannot.
//
// usage: mixfit_replay_i686 cases.bin
#include <cstdio>
#include <vector>

#include "mixfit.h"
#include "replay.hpp"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::printf("usage: %s CASES\n", argv[0]);
    return 2;
  }
  std::vector<mixfit_cases::Case> cases;
  if (!mixfit_replay::read_cases(argv[1], cases)) {
    std::printf("FAIL: cannot read the cases in %s\n", argv[1]);
    return 1;
  }
  return mixfit_replay::replay_all(mixfit, cases, "i686 Linux build") ? 0 : 1;
}
