// The 32-bit code of MIXFITM.dll as a Linux i386 program: the library's
// sources built with the DLL's code-generation flags and linked in,
// replaying the model case file as the Windows host does, under qemu-i386
// where the kernel cannot run 32-bit programs.
//
// usage: mixfit_model_replay_i686 model_cases.bin
#include <cstdio>
#include <vector>

#include "mixfit.h"
#include "model_replay.hpp"

int main(int argc, char **argv) {
  using namespace mixfit_model_replay;
  if (argc != 2) {
    std::printf("usage: %s CASES\n", argv[0]);
    return 2;
  }
  static Header header;
  std::vector<Case> cases;
  if (!read_cases(argv[1], header, cases)) {
    std::printf("FAIL: cannot read the cases in %s\n", argv[1]);
    return 1;
  }
  const Entries entries{mixfit_fit, mixfit_model_init, mixfit_status_text, mixfit_fit_histogram};
  return replay_all(entries, header, cases, "i686 Linux build of the model entries") ? 0 : 1;
}
