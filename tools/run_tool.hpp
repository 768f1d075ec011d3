// The mixfit command as a function, so that it can also run in-process (the
// fuzz target runs it on arguments and input of its own).
#pragma once

#include <istream>
#include <ostream>

namespace mixfit_cli {

struct ToolStreams {
  std::istream &in;  // read for the file name "-"
  std::ostream &out;
  std::ostream &err;
};

// Parses the arguments, reads, fits, prints and draws; returns the exit
// status: 0 success, 1 plot not written, 2 bad input or options (one line on
// err, nothing written), 3 the fit did not succeed.
int run_tool(int argc, const char *const *argv, const ToolStreams &io);

}  // namespace mixfit_cli
