/* Fits one histogram read from standard input with mixfit_fit_histogram on
 * the precise rules (the extended Poisson likelihood of bins integrated over
 * their width, a linear background), its workspace on this side, and prints
 * the status, the measure and every parameter as JSON: the mixfit half of
 * bench/large_spectra.py.
 *
 * Input, whitespace separated: nbins ncomp x0 dx (x0 the lower edge of bin
 * 0), then nbins counts, then ncomp starting means. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "mixfit.h"

static int read_input(mixfit_histogram *h, int32_t *ncomp, double **counts, double **means) {
  if (scanf("%d %d %lf %lf", &h->nbins, ncomp, &h->x0, &h->dx) != 4) return 0;
  if (h->nbins < 1 || *ncomp < 1) return 0;
  *counts = malloc(sizeof(double) * (size_t)h->nbins);
  *means = malloc(sizeof(double) * (size_t)*ncomp);
  if (*counts == NULL || *means == NULL) return 0;
  for (int32_t j = 0; j < h->nbins; ++j)
    if (scanf("%lf", *counts + j) != 1) return 0;
  for (int32_t k = 0; k < *ncomp; ++k)
    if (scanf("%lf", *means + k) != 1) return 0;
  h->counts = *counts;
  return 1;
}

int main(void) {
  mixfit_histogram h = {sizeof(mixfit_histogram), 0, 0.0, 0.0, NULL, NULL, 0, 0, 0.0, 0.0};
  int32_t ncomp;
  double *counts, *means;
  if (!read_input(&h, &ncomp, &counts, &means)) {
    fprintf(stderr, "spectrum_json: unreadable input\n");
    return 2;
  }
  mixfit_model model;
  mixfit_model_init(&model);
  model.precision = MIXFIT_DOUBLE;
  model.bins = MIXFIT_BINS_INTEGRATED;
  model.mean_steps = MIXFIT_STEPS_SIGMA;
  model.background = MIXFIT_BACKGROUND_LINEAR;
  const int32_t npar = 3 * ncomp + 2;
  mixfit_parameter *table = calloc((size_t)npar, sizeof *table);
  if (table == NULL) return 1;
  for (int32_t i = 0; i < npar; ++i) {
    table[i].lower = -HUGE_VAL;
    table[i].upper = HUGE_VAL;
  }
  for (int32_t k = 0; k < ncomp; ++k) table[ncomp + k].value = means[k];
  const size_t bytes = mixfit_workspace_size(h.nbins, ncomp, &model);
  void *workspace = malloc(bytes);
  if (workspace == NULL) return 1;
  mixfit_histogram_report report = {0};
  report.size = sizeof report;
  const int32_t status =
      mixfit_fit_histogram(&h, ncomp, MIXFIT_METHOD_ML_SCALED, 1000, &model, table, npar, &report, workspace, bytes);
  printf("{\"status\": %d, \"measure\": %.17g, \"loglik\": %.17g, \"accepted\": %d, \"edm\": %.17g, \"values\": [",
         status, report.measure, report.loglik, report.accepted, report.edm);
  for (int32_t i = 0; i < npar; ++i) printf("%s%.17g", i ? ", " : "", table[i].value);
  printf("]}\n");
  return 0;
}
