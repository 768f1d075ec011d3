/* Fits two normal components to a 30-bin histogram through the C entry point
 * and prints each component's sigma, mean and area. */
#include <stdio.h>

#include "mixfit.h"

int main(void) {
  static const float counts[30] = {0,  0,  0,  1,  3,  10, 26, 55, 90, 116,
                                   116, 91, 57, 30, 17, 16, 21, 28, 35, 39,
                                   39, 35, 28, 20, 13, 7,  4,  2,  1,  0};
  int32_t ctl[MIXFIT_CTL_WORDS];
  float dat[MIXFIT_DAT_Y + 30] = {0};
  const int32_t ncomp = 2;
  int32_t j, k;

  ctl[MIXFIT_CTL_NCOMP] = ncomp;
  ctl[MIXFIT_CTL_NBINS] = 30;
  ctl[MIXFIT_CTL_METHOD] = MIXFIT_METHOD_ML_SCALED;
  ctl[MIXFIT_CTL_MAXITER] = 100;

  dat[MIXFIT_DAT_X0] = 0.5f; /* the model of bin 0 is evaluated at its centre */
  dat[MIXFIT_DAT_DX] = 1.0f;
  dat[MIXFIT_DAT_PAR + ncomp + 0] = 8.0f; /* starting means */
  dat[MIXFIT_DAT_PAR + ncomp + 1] = 22.0f;
  for (j = 0; j < 30; ++j) dat[MIXFIT_DAT_Y + j] = counts[j];

  mixfit(ctl, dat);

  printf("component      sigma       mean       area\n");
  for (k = 0; k < ncomp; ++k) {
    printf("%9d %10.4f %10.4f %10.2f\n", (int)k, (double)dat[MIXFIT_DAT_PAR + k],
           (double)dat[MIXFIT_DAT_PAR + ncomp + k], (double)dat[MIXFIT_DAT_PAR + 2 * ncomp + k]);
  }
  return 0;
}
