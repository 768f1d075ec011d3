// The mixfit command: fits a mixture of normal curves to a histogram file,
// prints the result and draws the fit.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "run_tool.hpp"

namespace {

// run_tool has flushed and checked what it printed, but closing standard
// output can still fail (a file system that reports only then); a write
// that failed before was reported there and leaves the error indicator set.
int close_standard_output(int status) {
  if (std::ferror(stdout)) return status;
  errno = 0;
  if (std::fclose(stdout) == 0) return status;
  std::fprintf(stderr, "mixfit: cannot write the result to standard output: %s\n", std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  return close_standard_output(mixfit_cli::run_tool(argc, argv, {std::cin, std::cout, std::cerr}));
}
