/* Fits the peaks of a spectrum over a linear background through the
 * problem descriptor: the counts by pointer and length, one table entry per
 * parameter, and a workspace the caller allocates once and may reuse for
 * every spectrum of the same size.
 *
 * usage: spectrum_fit [CHANNELS PEAKS]   (4096 channels and 12 peaks
 * unless given; a build whose capacities hold less says so and exits 2) */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "mixfit.h"

/* The expected counts of peaks evenly spread over the channels, on a
 * background that rises across the spectrum: what a detector would record
 * on average, so that the example needs no random numbers. */
static void make_spectrum(double *counts, int32_t channels, int32_t peaks) {
  const double spacing = (double)channels / peaks;
  int32_t j, k;
  for (j = 0; j < channels; ++j) {
    const double lo = j, hi = j + 1.0;
    double expect = 20.0 + 10.0 * (j + 0.5) / channels;
    for (k = 0; k < peaks; ++k) {
      const double mean = spacing * (k + 0.5), sigma = 0.06 * spacing, area = 2000.0 + 500.0 * k;
      const double r = 1.0 / (sigma * sqrt(2.0));
      expect += area * 0.5 * (erf((hi - mean) * r) - erf((lo - mean) * r));
    }
    counts[j] = floor(expect + 0.5);
  }
}

int main(int argc, char **argv) {
  const int32_t channels = argc > 2 ? atoi(argv[1]) : 4096;
  const int32_t peaks = argc > 2 ? atoi(argv[2]) : 12;
  const int32_t npar = 3 * peaks + 2; /* sigmas, means, areas, then b0 and b1 */
  const double spacing = (double)channels / peaks;
  mixfit_model model;
  mixfit_histogram histogram;
  mixfit_histogram_report report;
  mixfit_parameter *table;
  double *counts;
  void *workspace;
  size_t bytes;
  int32_t i, k, status;

  mixfit_model_init(&model);
  model.bins = MIXFIT_BINS_INTEGRATED;
  model.mean_steps = MIXFIT_STEPS_SIGMA;
  model.background = MIXFIT_BACKGROUND_LINEAR;

  /* The workspace's size depends on the problem's size alone: one
   * allocation serves every spectrum of these channels and peaks. */
  bytes = mixfit_workspace_size(channels, peaks, &model);
  if (bytes == 0) {
    printf("this build fits no %ld channels with %ld peaks\n", (long)channels, (long)peaks);
    return 2;
  }
  workspace = malloc(bytes);
  counts = malloc(sizeof *counts * (size_t)channels);
  table = malloc(sizeof *table * (size_t)npar);
  if (workspace == NULL || counts == NULL || table == NULL) return 1;
  make_spectrum(counts, channels, peaks);

  histogram.size = (int32_t)sizeof histogram;
  histogram.nbins = channels;
  histogram.x0 = 0.0; /* the lower edge of channel 0 */
  histogram.dx = 1.0;
  histogram.counts = counts;
  histogram.variances = NULL; /* Poisson counts */
  histogram.outside = 0;
  histogram.reserved = 0;
  histogram.underflow = histogram.overflow = 0.0;

  /* Every parameter free and unbounded; the means start a little off each
   * peak, the sigmas, areas and background from the histogram. */
  for (i = 0; i < npar; ++i) {
    table[i].value = 0.0;
    table[i].lower = -INFINITY;
    table[i].upper = INFINITY;
    table[i].held = 0;
    table[i].group = 0;
  }
  for (k = 0; k < peaks; ++k) table[peaks + k].value = spacing * (k + 0.5) + 0.02 * spacing;

  report.size = (int32_t)sizeof report;
  report.covariance = NULL; /* the errors alone; no covariance */
  status = mixfit_fit_histogram(&histogram, peaks, MIXFIT_METHOD_ML_SCALED, 200, &model, table, npar, &report,
                                workspace, bytes);
  printf("status %ld: %s\n", (long)status, mixfit_status_text(status));
  if (status == MIXFIT_OK || status == MIXFIT_NO_ERRORS) {
    printf("peak       mean      error      sigma       area\n");
    for (k = 0; k < peaks; ++k) {
      printf("%4ld %10.3f %10.4f %10.4f %10.1f\n", (long)k, table[peaks + k].value, table[peaks + k].error,
             table[k].value, table[2 * peaks + k].value);
    }
    printf("background b0 %.3f, b1 %.6f; %ld steps\n", table[3 * peaks].value, table[3 * peaks + 1].value,
           (long)report.accepted);
  }
  free(table);
  free(counts);
  free(workspace);
  return status == MIXFIT_OK ? 0 : 1;
}
