// The mixfit command: fits a mixture of normal curves to a histogram file,
// prints the result and draws the fit.
#include <iostream>

#include "run_tool.hpp"

int main(int argc, char **argv) {
  return mixfit_cli::run_tool(argc, argv, {std::cin, std::cout, std::cerr});
}
