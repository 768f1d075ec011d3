/*
 * mixfit: fits a mixture of up to 10 normal curves to a histogram of up to
 * 100 equally spaced bins.
 *
 * What a host can rely on:
 * - mixfit(ctl, dat) reads ctl words 0 to 3 and dat words 0, 1, the starting
 *   means and the counts; it never reads dat words 2 to 9 nor the sigma and
 *   area words of the parameter section.
 * - A valid call writes only dat words 10 to 10 + 3*ncomp - 1: the fitted
 *   sigmas, then the means, then the areas. ctl is never written.
 * - An invalid call (ncomp outside 1..10, nbins outside 1..100, method outside
 *   1..4, x0 not finite, dx not finite or not positive) writes the quiet NaN
 *   0x7FC00000 into dat words 10 to 10 + 3*ncomp - 1 when ncomp is in 1..10,
 *   and nothing at all otherwise. A NULL ctl or dat writes nothing.
 * - Every build returns the same bits for the same blocks.
 * - mixfit keeps its working arrays in one static workspace: it is not
 *   re-entrant, and calls from several threads must be serialised.
 */
#ifndef MIXFIT_H
#define MIXFIT_H

#include <stdint.h>

/* Calling convention of the entry point: standard call on 32-bit Windows. */
#if defined(_WIN32) && !defined(_WIN64)
#define MIXFIT_CALL __stdcall
#else
#define MIXFIT_CALL
#endif

/* Symbol visibility: the Windows DLL exports through mixfit.def only. */
#if defined(_WIN32)
#define MIXFIT_API
#else
#define MIXFIT_API __attribute__((visibility("default")))
#endif

/* Control block ctl: four signed 32-bit words, read only. */
#define MIXFIT_CTL_NCOMP 0   /* in: number of normal components, 1..10 */
#define MIXFIT_CTL_NBINS 1   /* in: number of histogram bins, 1..100 */
#define MIXFIT_CTL_METHOD 2  /* in: fit measure, one of MIXFIT_METHOD_* */
#define MIXFIT_CTL_MAXITER 3 /* in: at most maxiter + 1 accepted steps; negative: none */
#define MIXFIT_CTL_WORDS 4   /* length of ctl */

/* Data block dat: single-precision words, at least 40 + nbins long. */
#define MIXFIT_DAT_X0 0   /* in: abscissa of bin 0, where its model is evaluated */
#define MIXFIT_DAT_DX 1   /* in: bin width, positive */
#define MIXFIT_DAT_PAR 10 /* in/out: sigmas, means, areas, 3*ncomp words packed */
#define MIXFIT_DAT_Y 40   /* in: count of bin j in word 40 + j */

/* Capacities. */
#define MIXFIT_MAX_COMP 10  /* most components */
#define MIXFIT_MAX_BINS 100 /* most bins */
#define MIXFIT_MAX_PAR 30   /* most parameters, 3 * MIXFIT_MAX_COMP */

/* Fit measures (ctl word 2). One component raises 1..3 by one; 4 stays 4. */
#define MIXFIT_METHOD_CHI2 1       /* sum (y - m)^2 / m; areas as fitted */
#define MIXFIT_METHOD_LSQ 2        /* sum (y - m)^2; areas as fitted */
#define MIXFIT_METHOD_ML 3         /* -sum y ln m, areas as fractions; returned as counts */
#define MIXFIT_METHOD_ML_SCALED 4  /* -sum y ln m + ytot ln atot; areas returned as counts */

#ifdef __cplusplus
extern "C" {
#endif

/* Fits the histogram in dat with the starting means in dat and writes the
 * fitted sigma, mean and area of every component into dat words 10 to
 * 10 + 3*ncomp - 1. */
MIXFIT_API void MIXFIT_CALL mixfit(int32_t *ctl, float *dat);

#ifdef __cplusplus
}
#endif

#endif /* MIXFIT_H */
