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
 * - mixfit keeps its working arrays on the calling thread's stack (about
 *   100 KB): it is re-entrant, and any number of threads may call it at once.
 * - mixfit_ex does the same fit on the same blocks with the same bits, and
 *   says what happened: a status code and a report.
 * - mixfit_ex_from is mixfit_ex from a whole start: it also reads the sigma
 *   and area words of the parameter section.
 * - mixfit_batch makes many independent mixfit_ex calls on several threads,
 *   with the same bits as making them one after another.
 * - mixfit_fit fits the same blocks with dat in double, under the rules a
 *   mixfit_model chooses: the classic ones (the bits of mixfit_ex, widened),
 *   or double precision, bins integrated over their width, means that move
 *   in sigmas, a stop once converged or by a tolerance, parameters held,
 *   sigmas shared and a background (in dat words 2 and 3, which only a
 *   model with a background reads or writes). Exported, with
 *   mixfit_model_init and mixfit_status_text, from the second Windows DLL,
 *   MIXFITM.dll.
 * - mixfit_fit_histogram fits the model path on a histogram given by
 *   pointers and lengths with a table of parameters, with exactly
 *   mixfit_fit's bits for the same problem; given its workspace it allocates
 *   nothing and writes nothing but the workspace, the table and the report.
 *   Exported from MIXFITM.dll too, with mixfit_workspace_size.
 */
#ifndef MIXFIT_H
#define MIXFIT_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention of the entries the Windows DLLs export: standard call on
 * 32-bit Windows, the only convention VBA's Declare can call; no change on
 * any other platform. */
#if defined(_WIN32) && !defined(_WIN64)
#define MIXFIT_CALL __stdcall
#else
#define MIXFIT_CALL
#endif

/* Symbol visibility: the Windows DLLs export through their .def files only. */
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
#define MIXFIT_DAT_B0 2   /* in/out, mixfit_fit with a background: its b0; else neither read nor written */
#define MIXFIT_DAT_B1 3   /* in/out, mixfit_fit with a linear background: its b1; else neither */
#define MIXFIT_DAT_PAR 10 /* in/out: sigmas, means, areas, 3*ncomp words packed */
#define MIXFIT_DAT_Y 40   /* in: count of bin j in word 40 + j */

/* Capacities. */
#define MIXFIT_MAX_COMP 10  /* most components */
#define MIXFIT_MAX_BINS 100 /* most bins */
#define MIXFIT_MAX_PAR 30   /* most parameters, 3 * MIXFIT_MAX_COMP */
#define MIXFIT_MAX_MODEL_PAR 32 /* room of mixfit_report.covariance: 3 per component, two more for later terms */

/* Fit measures (ctl word 2). One component raises 1..3 by one; 4 stays 4. */
#define MIXFIT_METHOD_CHI2 1       /* sum (y - m)^2 / m; areas as fitted */
#define MIXFIT_METHOD_LSQ 2        /* sum (y - m)^2; areas as fitted */
#define MIXFIT_METHOD_ML 3         /* -sum y ln m, areas as fractions; returned as counts */
#define MIXFIT_METHOD_ML_SCALED 4  /* -sum y ln m + ytot ln atot; areas returned as counts */

/* Status of mixfit_ex and mixfit_fit. Invalid calls (1 to 6, and mixfit_fit's
 * 20 to 27) write dat as mixfit does; with several invalid inputs the first in
 * the order pointer, then (mixfit_fit) the model's size, codes and tolerance,
 * then ncomp, nbins, method, x0, dx, then (mixfit_fit) the counts, the held
 * values, the sigma groups, the background's measure, nothing free, and last
 * the background's start is reported: the model says how the blocks are read.
 * Of the outcomes 10 to 13, the lowest that applies is returned; when a count
 * is negative or not finite mixfit_ex returns 27 in place of it or of 0. */
#define MIXFIT_OK 0             /* the fit ran; dat holds its result */
#define MIXFIT_BAD_NCOMP 1      /* ncomp outside 1..10; dat untouched */
#define MIXFIT_BAD_NBINS 2      /* nbins outside 1..100; parameter section NaN */
#define MIXFIT_BAD_METHOD 3     /* method outside 1..4; parameter section NaN */
#define MIXFIT_BAD_X0 4         /* x0 not finite; parameter section NaN */
#define MIXFIT_BAD_DX 5         /* dx not finite or not positive; parameter section NaN */
#define MIXFIT_BAD_POINTER 6    /* ctl or dat is NULL; nothing written */
#define MIXFIT_NAN_START 10     /* starting measure not a number; dat holds the start */
#define MIXFIT_NO_STEP 11       /* no step lowered the measure; dat holds the start */
#define MIXFIT_BAD_RESULT 12    /* a parameter not finite, or a sigma or area not positive */
#define MIXFIT_NO_ERRORS 13     /* fit fine, but some standard errors are NaN (singular curvature) */
/* Outcomes the C++ layer (mixfit.hpp) judges from a fit that ran, where it
 * knows what the blocks do not say; dat holds the fit. */
#define MIXFIT_OUTSIDE 14        /* a component's mean lies outside the bins and most of its mass beyond
                                    them, where nothing is known outside: the bins do not determine it */
#define MIXFIT_UNRESOLVED 15     /* a component's sigma is below a quarter bin, or half the values'
                                    recording step: a spike on a bin or a value, not a fitted curve */
#define MIXFIT_BAD_MODEL_SIZE 20 /* mixfit_fit: model->size is no size of mixfit_model; parameter section NaN */
#define MIXFIT_BAD_MODEL_CODE 21 /* mixfit_fit: a field of model holds no known code, or outside counts are
                                    given with centre bins or are negative or not finite; parameter
                                    section NaN */
#define MIXFIT_BAD_TOLERANCE 22  /* mixfit_fit: tolerance or goal negative or not a number; parameter section NaN */
#define MIXFIT_BAD_FIXED 23      /* mixfit_fit: a held value not finite, a held sigma or area not above 0, an
                                    area held where the areas have no scale of their own (the classic scaled
                                    likelihood), or every area held under fractions; parameter section NaN */
#define MIXFIT_BAD_GROUP 24      /* mixfit_fit: a sigma group outside 0..10, or a group's sigmas not all held
                                    or all free, or held at different values; parameter section NaN */
#define MIXFIT_BAD_BACKGROUND 25 /* mixfit_fit: a background under a measure of shares (method 3, or 4 at the
                                    bin centres), or a start whose model is not above 0 in a bin with counts;
                                    parameter section NaN */
#define MIXFIT_NOTHING_FREE 26   /* mixfit_fit: every parameter held; parameter section NaN */
#define MIXFIT_BAD_COUNTS 27     /* a count negative or not finite (read in the fit's precision). mixfit_fit:
                                    refused, parameter section NaN, whatever the rules. mixfit_ex and
                                    mixfit_ex_from: the fit ran as mixfit runs it, and dat and the report
                                    hold what mixfit_ex gives for those counts, which is no usable fit */

/* Why the iteration stopped (mixfit_report.stop). */
#define MIXFIT_STOP_NONE 0      /* maxiter negative: no iteration asked for */
#define MIXFIT_STOP_LIMIT 1     /* maxiter + 1 steps accepted */
#define MIXFIT_STOP_TRIES 2     /* an iteration failed all 11 tries */
#define MIXFIT_STOP_TOLERANCE 3 /* two steps in a row lowered the measure by less than the model's tolerance */
#define MIXFIT_STOP_CONVERGED 4 /* the estimated distance to the minimum (mixfit_report.edm) fell below the
                                   model's goal */

/* What mixfit_ex reports. Fields it could not fill hold NaN or -1. New fields
 * are only ever added at the end. */
typedef struct mixfit_report {
  int32_t method;        /* method code in force after the one-component adjustment */
  int32_t stop;          /* MIXFIT_STOP_* */
  int32_t accepted;      /* accepted steps */
  int32_t tries;         /* damped attempts in all */
  float start_measure;   /* fit measure of the starting parameters */
  float final_measure;   /* fit measure of the returned parameters */
  float lambda;          /* damping term when the fit ended */
  int32_t dof;           /* degrees of freedom: nbins minus free parameters */
  double chi2;           /* sum of (y - m)^2 / m over bins with m > 0 */
  double loglik;         /* Poisson log-likelihood of the counts under the model */
  double se_sigma[MIXFIT_MAX_COMP]; /* standard error of each sigma */
  double se_mean[MIXFIT_MAX_COMP];  /* standard error of each mean */
  double se_area[MIXFIT_MAX_COMP];  /* standard error of each area, in the returned units */
  double measure;        /* fit measure of the returned parameters, in the fit's precision */
  int32_t nfree;         /* parameters the fit determines (dof = nbins - nfree, less 1 for a tied total) */
  int32_t reserved;      /* unused: keeps the layout alike on every platform */
  /* Covariance of the returned parameter vector: entry (i, l) at
   * i * MIXFIT_MAX_MODEL_PAR + l, i and l indices of the parameter section
   * (sigma k at k, mean k at ncomp + k, area k at 2 ncomp + k); its diagonal
   * holds the squared standard errors. NaN where undetermined or unused. */
  double covariance[MIXFIT_MAX_MODEL_PAR * MIXFIT_MAX_MODEL_PAR];
  double se_background[2]; /* standard errors of the background's b0 and b1 */
  uint32_t held;           /* bit i set: parameter i (indices as in covariance, b0 and b1 at
                              3 ncomp and 3 ncomp + 1) was held where it started */
  int32_t reserved2;       /* unused: keeps the layout alike on every platform */
  double edm;              /* estimated distance to the minimum, 1/2 g' C^-1 g with g the gradient and C the
                              curvature of the last system built, in units of the measure; NaN under the
                              classic rules, or where C is not positive definite */
} mixfit_report;

/* The rules of a mixfit_fit call (mixfit_model). */
#define MIXFIT_FLOAT 0            /* precision: single, the classic arithmetic (integrated bins: double) */
#define MIXFIT_DOUBLE 1           /* precision: double */
#define MIXFIT_BINS_CENTRE 0      /* bins: each bin's density at its abscissa times dx, the classic model */
#define MIXFIT_BINS_INTEGRATED 1  /* bins: each bin's probability between its edges, x_j -+ dx/2 */
#define MIXFIT_STEPS_RELATIVE 0   /* mean_steps: a mean moves in parts of itself, the classic steps */
#define MIXFIT_STEPS_SIGMA 1      /* mean_steps: a mean moves in units of its component's sigma */
#define MIXFIT_START_MEANS 0      /* whole_start: the means alone, as mixfit_ex; sigmas and areas from the
                                     moments, the background's terms from the histogram's edge bins */
#define MIXFIT_START_WHOLE 1      /* whole_start: the sigmas, means and areas in dat, as mixfit_ex_from reads
                                     them, and b0, b1 in words 2 and 3 */
#define MIXFIT_START_COMPONENTS 2 /* whole_start: the sigmas, means and areas in dat, the background's terms
                                     from the edge bins */
#define MIXFIT_BACKGROUND_NONE 0      /* background: none */
#define MIXFIT_BACKGROUND_CONSTANT 1  /* background: b0 counts in every bin */
#define MIXFIT_BACKGROUND_LINEAR 2    /* background: b0 + b1 (x_j - x_c) counts in bin j, x_c the histogram's centre */
#define MIXFIT_DEFAULT_GOAL 1e-8      /* goal that mixfit_model_init sets: an end within 1e-6 of the measure's minimum */


/* How mixfit_fit fits. mixfit_model_init sets the classic rules; set size
 * with it (or to sizeof(mixfit_model)), so that a library with later fields
 * knows which ones the caller has. New fields are only ever added at the end. */
typedef struct mixfit_model {
  int32_t size;         /* sizeof(mixfit_model) as the caller knows it */
  int32_t precision;    /* MIXFIT_FLOAT or MIXFIT_DOUBLE */
  int32_t bins;         /* MIXFIT_BINS_CENTRE or MIXFIT_BINS_INTEGRATED */
  int32_t mean_steps;   /* MIXFIT_STEPS_RELATIVE or MIXFIT_STEPS_SIGMA */
  double tolerance;     /* 0: the classic ending; above 0: stop after two accepted steps in a row that
                           each lower the measure by less than tolerance * |measure|
                           (MIXFIT_STOP_TOLERANCE) */
  int32_t errors;       /* 1: standard errors and covariance; 0: none (they stay NaN, and the
                           status never says MIXFIT_NO_ERRORS) */
  int32_t whole_start;  /* MIXFIT_START_*: where the start comes from */
  int32_t fixed[MIXFIT_MAX_PAR];  /* nonzero: parameter i (sigma k at k, mean k at ncomp + k, area k at
                                     2 ncomp + k) is held at the value of its dat word, which is read
                                     whatever whole_start says; under method 3 a held area is a held
                                     fraction of the total count */
  int32_t sigma_group[MIXFIT_MAX_COMP];  /* above 0: the components with the same number share one sigma */
  int32_t background;                    /* MIXFIT_BACKGROUND_* */
  int32_t fixed_background[2];           /* nonzero: b0, b1 held at the value of dat word 2, 3 */
  int32_t reserved;                      /* unused: keeps the layout alike on every platform */
  /* What lies beyond the bins. 0: nothing is known there, and the model's mass outside is free;
     1 (integrated bins only): underflow counts lie below the first edge and overflow above the last,
     two more observed regions whose expected counts are the components' tails beyond the edges (a
     background has none there). Counts finite and not negative. */
  int32_t outside;
  int32_t reserved3;                     /* unused: keeps the layout alike on every platform */
  double underflow;                      /* counts below the first bin's lower edge, when outside is 1 */
  double overflow;                       /* counts above the last bin's upper edge, when outside is 1 */
  double goal;  /* above 0: stop once the estimated distance to the minimum is below goal, in units of
                   the measure (MIXFIT_STOP_CONVERGED); 0: no such stop. Read under every rule but the
                   classic ones; a caller whose size ends before it has 0 */
} mixfit_model;

/* ---- The problem descriptor: histograms of any size (the model path) ----
 * mixfit_fit_histogram fits a histogram given by pointers and lengths, with
 * one mixfit_parameter per parameter, under a mixfit_model's precise rules
 * (double precision whatever model->precision says). The classic entries
 * keep their blocks, capacities and bits. */
#define MIXFIT_HISTOGRAM_MAX_BINS 1048576 /* most bins of a mixfit_histogram */
#define MIXFIT_HISTOGRAM_MAX_COMP 32      /* most components the descriptor names; the entry fits up to 10 today */

/* Statuses of mixfit_fit_histogram beside those above (it returns 1 and 2
 * for ncomp and nbins outside its own capacities: today 10 components, and
 * bins up to MIXFIT_HISTOGRAM_MAX_BINS). With several invalid inputs the first in this order is returned:
 * histogram or table NULL, the histogram's and report's sizes, counts NULL,
 * the model's size, codes and tolerance, ncomp, nbins, method, x0 (and the
 * first centre, x0 + dx/2), dx, npar, the counts, the variances, the bounds,
 * the held values, the sigma groups, the background's measure, nothing free,
 * the workspace's size, its allocation, and last the background's start. */
#define MIXFIT_BAD_BOUND 28      /* a lower bound not below its upper one, a bound that is NaN, a start
                                    outside its bounds, or a bound on an area the measure cannot hold to
                                    one (the areas of the centre bins' scaled likelihood, which have a free
                                    common scale, and the last free area under fractions, which follows the
                                    others); nothing written */
#define MIXFIT_BAD_VARIANCES 29  /* a variance negative or not a number, a positive count with a zero
                                    variance, or variances under a measure that cannot take them; nothing
                                    written */
#define MIXFIT_BAD_TABLE 30      /* npar is not 3 ncomp plus the background's terms; nothing written */
#define MIXFIT_SMALL_WORKSPACE 31 /* the workspace given is smaller than mixfit_workspace_size; nothing
                                     written */
#define MIXFIT_NO_MEMORY 32      /* no workspace given and none could be allocated; nothing written */
#define MIXFIT_BAD_SIZE 33       /* histogram->size, or report->size when report is not NULL, is not the size
                                    of its struct; nothing written, not even the report's sentinels */

/* Where a fitted parameter ended (mixfit_parameter.at_bound). */
#define MIXFIT_FREE 0       /* inside its bounds, or held */
#define MIXFIT_AT_LOWER -1  /* on its lower bound, its value the bound exactly; its error and covariance 0,
                               and the other errors those of the fit with it held there */
#define MIXFIT_AT_UPPER 1   /* on its upper bound: likewise */

/* A histogram of nbins equal bins: bin j runs from x0 + j dx to
 * x0 + (j + 1) dx. Set size to sizeof(mixfit_histogram). */
typedef struct mixfit_histogram {
  int32_t size;             /* sizeof(mixfit_histogram) as the caller knows it */
  int32_t nbins;            /* 1 to MIXFIT_HISTOGRAM_MAX_BINS */
  double x0;                /* lower edge of bin 0 */
  double dx;                /* bin width, positive */
  const double *counts;     /* nbins counts, finite and not negative (weighted sums allowed) */
  const double *variances;  /* nbins variances of the counts (sums of squared weights), or NULL:
                               Poisson counts, each its own variance */
  int32_t outside;          /* 1 (integrated bins only): underflow and overflow are known counts */
  int32_t reserved;         /* unused: keeps the layout alike on every platform */
  double underflow;         /* counts below x0, when outside is 1 */
  double overflow;          /* counts above the last edge, when outside is 1 */
} mixfit_histogram;

/* One parameter of a fit. The table holds 3 ncomp + background entries:
 * sigma k at k, mean k at ncomp + k, area k at 2 ncomp + k (in the units
 * mixfit_fit returns: counts, but as fitted under methods 1 and 2 at the bin
 * centres), then b0 and b1 of the background (counts a bin). The table, not
 * the model, says what is held and tied: the model's fixed, sigma_group and
 * fixed_background are not read, nor its outside, underflow and overflow,
 * which the histogram gives. */
typedef struct mixfit_parameter {
  double value;     /* in: the start (means always; every value with whole_start) or the held value;
                       out: the fitted value */
  double lower;     /* lowest value allowed; -INFINITY: none */
  double upper;     /* highest value allowed; +INFINITY: none */
  double error;     /* out: standard error; NaN when undetermined or not asked for, 0 when held */
  int32_t held;     /* in: nonzero: stays at value */
  int32_t group;    /* in, sigmas only (not read on other entries): 0 to 10; above 0, the sigmas with the
                       same number are one sigma, all held at one value or all free */
  int32_t at_bound; /* out: MIXFIT_FREE, MIXFIT_AT_LOWER or MIXFIT_AT_UPPER */
  int32_t reserved; /* unused: keeps the layout alike on every platform */
} mixfit_parameter;

/* What mixfit_fit_histogram reports beside the table. Set size to
 * sizeof(mixfit_histogram_report); fields it could not fill hold NaN or -1. */
typedef struct mixfit_histogram_report {
  int32_t size;          /* sizeof(mixfit_histogram_report) as the caller knows it */
  int32_t method;        /* method code in force */
  int32_t stop;          /* MIXFIT_STOP_* */
  int32_t accepted;      /* accepted steps */
  int32_t tries;         /* damped attempts in all */
  int32_t nfree;         /* coordinates the fit determined */
  int32_t dof;           /* degrees of freedom: the bins (and regions outside) less nfree, less 1 for a
                            tied total */
  int32_t reserved;      /* unused */
  double start_measure;  /* measure of the start */
  double measure;        /* measure of the result */
  double lambda;         /* damping when the fit ended */
  double edm;            /* estimated distance to the minimum */
  double chi2;           /* sum of (y - m)^2 / v over bins with a model above 0 (v: the variance, or m) */
  double loglik;         /* Poisson log-likelihood of the counts (scaled Poisson with variances) */
  double *covariance;    /* in: NULL, or caller memory of npar * npar doubles; out: the covariance of
                            the table's parameters, entry (i, l) at i * npar + l, 0 in the rows and
                            columns of held parameters and of those on a bound */
} mixfit_histogram_report;

#ifdef __cplusplus
extern "C" {
#endif

/* Fits the histogram in dat with the starting means in dat and writes the
 * fitted sigma, mean and area of every component into dat words 10 to
 * 10 + 3*ncomp - 1. */
MIXFIT_API void MIXFIT_CALL mixfit(int32_t *ctl, float *dat);

/* The same fit on the same blocks; fills report when it is not
 * NULL and returns a MIXFIT_* status code. */
MIXFIT_API int32_t mixfit_ex(const int32_t *ctl, float *dat, mixfit_report *report);

/* The same fit as mixfit_ex from a whole starting parameter vector: the
 * sigmas, means and areas in dat words 10 to 10 + 3*ncomp - 1 are the start
 * (areas in the returned units: as fitted under methods 1 and 2, counts under
 * 3 and 4), in place of the moment estimates that mixfit and mixfit_ex take
 * from the shares of the histogram between the means. The damped iteration,
 * the result, the status and the report are those of mixfit_ex. A sigma or
 * area that is not finite and positive gives a start whose measure is not a
 * number (MIXFIT_NAN_START). Not exported from the Windows DLLs. */
MIXFIT_API int32_t mixfit_ex_from(const int32_t *ctl, float *dat, mixfit_report *report);

/* Sets the classic rules and size: the fit of mixfit_ex. It also sets the
 * goal to MIXFIT_DEFAULT_GOAL, which the classic rules never read: a caller
 * who then asks for double precision, integrated bins or constraints gets
 * fits that stop once they have converged. */
MIXFIT_API void MIXFIT_CALL mixfit_model_init(mixfit_model *model);

/* Fits the histogram of ctl and dat (the layout of mixfit's blocks, with dat
 * in double: x0, dx, the starting words from word 10, the counts from word
 * 40) under model's rules, writes the fitted sigmas, means and areas into dat
 * words 10 to 10 + 3*ncomp - 1, fills report when it is not NULL and returns
 * a MIXFIT_* status. With model NULL, or the classic rules, the status,
 * report and values are those of mixfit_ex (mixfit_ex_from with whole_start)
 * on the blocks rounded to float, widened back to double, except that counts
 * negative or not finite are refused (MIXFIT_BAD_COUNTS). Re-entrant. */
MIXFIT_API int32_t MIXFIT_CALL mixfit_fit(const int32_t *ctl, double *dat, const mixfit_model *model,
                                          mixfit_report *report);

/* Bytes of workspace mixfit_fit_histogram needs for nbins bins and ncomp
 * components under model (NULL: the defaults of mixfit_model_init); 0 when
 * nbins or ncomp is outside the capacities, or the fit refuses the model. */
MIXFIT_API size_t MIXFIT_CALL mixfit_workspace_size(int32_t nbins, int32_t ncomp, const mixfit_model *model);

/* Fits histogram with ncomp components by the measure method (MIXFIT_METHOD_*,
 * as ctl word 2; one component raises 1..3 by one) with at most maxiter + 1
 * accepted steps (negative: none) under model (NULL: the defaults of
 * mixfit_model_init, in double) from the start in table (npar entries; see
 * mixfit_parameter), writes the fitted values, errors and bound marks into
 * table, fills report when it is not NULL and returns a MIXFIT_* status.
 * workspace: workspace_size bytes, at least mixfit_workspace_size(...), any
 * alignment; the fit then allocates nothing. NULL: the library allocates the
 * workspace once for the call and frees it before returning. Re-entrant on
 * distinct workspaces. */
MIXFIT_API int32_t MIXFIT_CALL mixfit_fit_histogram(const mixfit_histogram *histogram, int32_t ncomp,
                                                    int32_t method, int32_t maxiter,
                                                    const mixfit_model *model, mixfit_parameter *table,
                                                    int32_t npar, mixfit_histogram_report *report,
                                                    void *workspace, size_t workspace_size);

/* A short English sentence for a status code; never NULL. */
MIXFIT_API const char *MIXFIT_CALL mixfit_status_text(int32_t status);

/* Fits count independent calls, call i on the blocks ctl[i] and dat[i], each
 * as mixfit_ex does, on up to threads threads (the calling thread included;
 * below 1 means 1). Writes status[i] and reports[i] for each call when those
 * arrays are not NULL. Returns the number of threads that did the fits, or 0
 * when count is below 1 or ctl or dat is NULL (then nothing is written).
 * Every thread keeps its workspace on its own stack; only starting the
 * threads allocates. */
MIXFIT_API int32_t mixfit_batch(int32_t count, const int32_t *const *ctl, float *const *dat,
                                int32_t *status, mixfit_report *reports, int32_t threads);

/* mixfit_batch for mixfit_fit: call i fits ctl[i] and dat[i] (dat in double)
 * under the one model (NULL: the classic rules), as mixfit_fit does. Returns
 * as mixfit_batch. Not exported from the Windows DLLs. */
MIXFIT_API int32_t mixfit_fit_batch(int32_t count, const int32_t *const *ctl, double *const *dat,
                                    const mixfit_model *model, int32_t *status, mixfit_report *reports,
                                    int32_t threads);

#ifdef __cplusplus
}
#endif

#endif /* MIXFIT_H */
