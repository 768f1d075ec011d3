// The mixfit_fit_histogram call that fits what a mixfit_fit call on the
// model path fits, and the comparison of their results bit for bit: the
// descriptor's entry and mixfit_fit share one core, so every word of the
// one is a word of the other. Shared by the tests of the entry, the Windows
// host of MIXFITM.dll and the comparison with an earlier build.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mixfit.h"
#include "model_case_file.hpp"

namespace mixfit_histogram_calls {

using mixfit_model_cases::Case;

// A call of the model path with every block given, which
// mixfit_fit_histogram fits alike where its axis converts exactly. Bins
// beyond the blocks' capacity, which mixfit_fit refuses, the descriptor's
// entry fits: no result to compare.
inline bool histogram_comparable(const Case &c) {
  using mixfit_model_cases::pass_all;
  const bool twice = c.model.precision == MIXFIT_DOUBLE || c.model.bins == MIXFIT_BINS_INTEGRATED;
  const bool in_blocks = c.ctl[MIXFIT_CTL_NBINS] <= MIXFIT_MAX_BINS;
  return twice && in_blocks && c.pass == pass_all && c.model.size == static_cast<int32_t>(sizeof(mixfit_model));
}

struct HistogramCall {
  int32_t ncomp = 0;
  int32_t method = 0;
  int32_t maxiter = 0;
  mixfit_model model{};
  std::vector<double> counts;
  mixfit_histogram histogram{};
  std::vector<mixfit_parameter> table;
  // The lower edge x0 - dx/2 gives back dat's x0 as the centre of bin 0,
  // so that both calls fit exactly the same abscissae.
  bool exact = false;
};

// The call on the counts and start of ctl and dat under model: its held
// words and sigma groups in the table, its counts outside in the histogram.
inline HistogramCall histogram_call(const int32_t *ctl, const double *dat, const mixfit_model &model) {
  HistogramCall c;
  c.ncomp = ctl[MIXFIT_CTL_NCOMP];
  c.method = ctl[MIXFIT_CTL_METHOD];
  c.maxiter = ctl[MIXFIT_CTL_MAXITER];
  c.model = model;
  const int32_t nbins = ctl[MIXFIT_CTL_NBINS];
  const double x0 = dat[MIXFIT_DAT_X0], dx = dat[MIXFIT_DAT_DX];
  const double edge = x0 - 0.5 * dx;
  c.exact = edge + 0.5 * dx == x0;
  // dat holds the counts of at most MIXFIT_MAX_BINS bins; a call of more,
  // which both entries refuse by nbins, has zeros beyond them.
  c.counts.assign(static_cast<size_t>(std::max(nbins, 1)), 0.0);
  for (int32_t j = 0; j < std::min(nbins, MIXFIT_MAX_BINS); ++j) c.counts[j] = dat[MIXFIT_DAT_Y + j];
  c.histogram.size = static_cast<int32_t>(sizeof c.histogram);
  c.histogram.nbins = nbins;
  c.histogram.x0 = edge;
  c.histogram.dx = dx;
  c.histogram.counts = c.counts.data();
  c.histogram.variances = nullptr;
  c.histogram.outside = model.outside;
  c.histogram.underflow = model.underflow;
  c.histogram.overflow = model.overflow;
  const int32_t n = c.ncomp >= 1 && c.ncomp <= MIXFIT_MAX_COMP ? c.ncomp : 0;
  const int32_t nback = model.background >= 0 && model.background <= 2 ? model.background : 0;
  mixfit_parameter open{};
  open.lower = -std::numeric_limits<double>::infinity();
  open.upper = std::numeric_limits<double>::infinity();
  open.error = -1.0;
  open.at_bound = 99;
  // A call of a count no entry takes still passes a table: the count, not
  // a NULL table, is what either refuses.
  c.table.assign(static_cast<size_t>(std::max(3 * n + nback, 1)), open);
  for (int32_t i = 0; i < 3 * n; ++i) {
    c.table[i].value = dat[MIXFIT_DAT_PAR + i];
    c.table[i].held = model.fixed[i];
  }
  for (int32_t k = 0; k < n; ++k) c.table[k].group = model.sigma_group[k];
  for (int32_t t = 0; t < nback; ++t) {
    c.table[3 * n + t].value = dat[MIXFIT_DAT_B0 + t];
    c.table[3 * n + t].held = model.fixed_background[t];
  }
  return c;
}

// What mixfit_fit_histogram gave for a call.
struct HistogramResult {
  int32_t status = -1;
  std::vector<mixfit_parameter> table;
  mixfit_histogram_report report{};
  std::vector<double> covariance;
};

// Runs the call through fit (the entry, or a pointer to it in a DLL), the
// library allocating the workspace.
template <class Fit>
HistogramResult run_histogram_call(const HistogramCall &c, Fit fit) {
  HistogramResult r;
  r.table = c.table;
  const size_t npar = r.table.size();
  r.covariance.assign(npar * npar, -3.0);
  r.report.size = static_cast<int32_t>(sizeof r.report);
  r.report.covariance = r.covariance.data();
  r.status = fit(&c.histogram, c.ncomp, c.method, c.maxiter, &c.model, r.table.data(), static_cast<int32_t>(npar),
                 &r.report, nullptr, 0);
  return r;
}

template <class A, class B>
bool same_bits(A a, B b) {
  static_assert(sizeof a == sizeof b, "words of one size");
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The first word in which the histogram call's result differs from
// mixfit_fit's (status, dat after the call and report), or "" when none
// does. A refused call is compared by its status alone.
inline std::string first_difference(int32_t status, const double *dat, const mixfit_report &r,
                                    const HistogramResult &h) {
  if (status != h.status) return "status " + std::to_string(status) + " against " + std::to_string(h.status);
  const bool ran = status == MIXFIT_OK || (status >= MIXFIT_NAN_START && status <= MIXFIT_NO_ERRORS);
  if (!ran) return "";
  const int32_t npar = static_cast<int32_t>(h.table.size()), n = npar / 3;  // and 0 to 2 background terms
  for (int32_t i = 0; i < npar; ++i) {
    const mixfit_parameter &t = h.table[i];
    const double word = i < 3 * n ? dat[MIXFIT_DAT_PAR + i] : dat[MIXFIT_DAT_B0 + i - 3 * n];
    if (!same_bits(word, t.value)) return "value " + std::to_string(i);
    const int32_t k = i % n;
    const double se = i >= 3 * n ? r.se_background[i - 3 * n] : i < n ? r.se_sigma[k] : i < 2 * n ? r.se_mean[k] : r.se_area[k];
    if (!same_bits(se, t.error)) return "error " + std::to_string(i);
    if (t.at_bound != MIXFIT_FREE) return "at_bound " + std::to_string(i);
    for (int32_t l = 0; l < npar; ++l) {
      if (!same_bits(r.covariance[i * MIXFIT_MAX_MODEL_PAR + l], h.covariance[i * npar + l])) {
        return "covariance " + std::to_string(i) + ", " + std::to_string(l);
      }
    }
  }
  const mixfit_histogram_report &q = h.report;
  if (r.method != q.method || r.stop != q.stop || r.accepted != q.accepted || r.tries != q.tries) return "counters";
  if (r.dof != q.dof || r.nfree != q.nfree) return "degrees of freedom";
  if (!same_bits(r.start_measure, static_cast<float>(q.start_measure))) return "start_measure";
  if (!same_bits(r.measure, q.measure) || !same_bits(r.final_measure, static_cast<float>(q.measure))) return "measure";
  if (!same_bits(r.lambda, static_cast<float>(q.lambda))) return "lambda";
  if (!same_bits(r.edm, q.edm) || !same_bits(r.chi2, q.chi2) || !same_bits(r.loglik, q.loglik)) return "edm, chi2, loglik";
  return "";
}

}  // namespace mixfit_histogram_calls
