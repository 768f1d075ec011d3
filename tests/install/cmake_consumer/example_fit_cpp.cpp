// The fit of examples/example_fit.c through the C++ layer, printed in the
// same table: the test expects the same lines from both.
#include <cstdio>
#include <vector>

#include "mixfit.hpp"

int main() {
  const mixfit_cpp::Histogram h{0.5f, 1.0f, {0,   0,   0,  1,  3,  10, 26, 55, 90, 116,
                                             116, 91,  57, 30, 17, 16, 21, 28, 35, 39,
                                             39,  35,  28, 20, 13, 7,  4,  2,  1,  0}};
  const mixfit_cpp::Result r =
      mixfit_cpp::fit(h, {8.0f, 22.0f}, {mixfit_cpp::Method::scaled_likelihood, 100});
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.message());
    return 1;
  }
  std::printf("component      sigma       mean       area\n");
  for (std::size_t k = 0; k < r.components.size(); ++k) {
    const mixfit_cpp::Component &c = r.components[k];
    std::printf("%9d %10.4f %10.4f %10.2f\n", static_cast<int>(k), static_cast<double>(c.sigma),
                static_cast<double>(c.mean), static_cast<double>(c.area));
  }
  return 0;
}
