// The fit measures, and the rules that go with each one: its value and the
// weights of its bins, whether its curvature carries second derivatives,
// its free-scale term, how its areas become counts and the form of its
// covariance. Each rule is written here once; the phases ask for it by the
// engine's own measure, never by the interface's method code.
//
// With y_j the count and m_j the model of bin j, ytot the sum of the counts,
// atot the sum of the areas and M the sum of the m_j:
//   chi_square           F = sum (y - m)^2 / m
//   least_squares        F = sum (y - m)^2
//   fraction_likelihood  F = -sum y ln m               (areas: fractions of a density)
//   scaled_likelihood    F = -sum y ln m + ytot ln atot (areas: a free common scale)
//   multinomial          F = -sum y ln m + ytot ln M    (areas: fractions; m: probabilities)
//   extended_poisson     F = sum (m - y ln m)           (areas: counts)
// A bin with neither count nor model adds nothing: it carries no
// information, and its 0/0 would make the whole measure NaN.
//
// A histogram filled with weights gives each bin a variance v_j of its own
// (the sum of the squared weights) instead of the Poisson count's y_j. The
// likelihoods then read each count as a Poisson count on a scale of its own:
// an effective count y^2 / v at scale v / y, so that bin j's term takes the
// weight w_j = y_j / v_j (1 without variances), and
//   extended_poisson     F = sum w (m - y ln m)
//   multinomial          F = -sum w y ln m + ytot ln M,  ytot = sum w y, M = sum w m
// the multinomial being the extended form with its common scale profiled
// out: ytot and M are the weighted sums wherever they appear, in the
// returned areas ytot A / M and the expected counts too. Chi-square takes
// the given variance for the model's,
//   chi_square           F = sum (y - m)^2 / v,  v = y / w
// and least squares keeps its value, taking v only as each bin's variance
// in its errors. A bin without counts has no scale of its own, whatever its
// variance says, and neither have the regions outside, whose variances are
// not given: they weigh as the histogram's counts do on the whole,
// w = sum y / sum v over the bins with counts (1 for Poisson counts, 1/c
// where every event weighs c), and under chi-square the variance of an
// empty bin is m / w, the model's count of events at that weight. A weight
// of 1 for them would make a fit depend on the unit of the weights: events
// of weight 1000 would leave the empty bins 1000 times the say of the
// others. With the histogram's weight, events that all weigh c give the
// fit of their unweighted histogram, the areas and their errors times c. The fraction
// and scaled likelihoods of the bin centres have no weighted form (their
// areas are shares of an unweighted total) and take no variances.
#pragma once

#include <cstdint>
#include <limits>

#include "limits.hpp"
#include "simd.hpp"
#include "transcendental.hpp"

namespace mixfit_core {

enum class Measure : int32_t {
  chi_square,
  least_squares,
  fraction_likelihood,
  scaled_likelihood,
  multinomial,
  extended_poisson,
};

// The term that makes a measure blind to a common scale of the model, when
// it has one: ytot ln atot, or ytot ln M.
enum class FreeScale : int32_t { none, area_total, histogram_mass };

// The covariance of the fitted parameters, from the curvature C at the
// result: (C/2)^-1 for chi-square, whose curvature is twice the Poisson
// information; a sandwich for least squares, which weighs every bin alike;
// C^-1, the observed information, for the likelihoods.
enum class Covariance : int32_t { half_inverse, sandwich, inverse };

struct MeasureRules {
  bool newton;       // the curvature carries the model's second derivatives, else Gauss-Newton
  bool fractions;    // the areas are fractions summing to one, the last one dependent
  bool density;      // the model is a density: a bin's expected count is dx times it
  bool total_tied;   // the expected counts add up to the observed total
  FreeScale free_scale;
  Covariance covariance;
};

constexpr MeasureRules rules_of(Measure m) {
  switch (m) {
    case Measure::chi_square:
      return {false, false, false, false, FreeScale::none, Covariance::half_inverse};
    case Measure::least_squares:
      return {false, false, false, false, FreeScale::none, Covariance::sandwich};
    case Measure::fraction_likelihood:
      return {true, true, true, true, FreeScale::none, Covariance::inverse};
    case Measure::scaled_likelihood:
      return {true, false, true, true, FreeScale::area_total, Covariance::inverse};
    case Measure::multinomial:
      return {true, true, false, true, FreeScale::histogram_mass, Covariance::inverse};
    default:
      return {true, false, false, false, FreeScale::none, Covariance::inverse};
  }
}

// Whether a measure takes the variances of weighted counts.
constexpr bool takes_variances(Measure m) {
  return m != Measure::fraction_likelihood && m != Measure::scaled_likelihood;
}

// The weight of a bin's term in the measure, from its count y and the
// variance v of that count: y / v, and the histogram's, sum y / sum v, for
// an empty bin.
template <class T>
MIXFIT_INLINE T bin_weight(T y, T v, T histogram_weight) {
  return y > T(0) ? y / v : histogram_weight;
}

// The variance the measures take for a weighted count y of weight w whose
// model is m: its own, y / w, and in an empty bin m / w.
template <class T>
MIXFIT_INLINE T bin_variance(T y, T w, T m) {
  return select(y > T(0), y, m) / w;
}

// The sum of the bins' values, each weighted by w (null: all 1): the total
// count, or the model's mass.
template <class T>
MIXFIT_INLINE T weighted_sum(const T *y, const T *w, int32_t nbins) {
  T total = 0;
  for (int32_t j = 0; j < nbins; ++j) total = total + (w == nullptr ? y[j] : w[j] * y[j]);
  return total;
}

// How areas become counts. An area as the fit holds it, a, is returned as
// returned_area(a); a bin's model value m is an expected count of
// expected_count_scale() * m. The scales are the fit's scalars at the
// returned parameters.
template <class T>
MIXFIT_INLINE T returned_area(Measure m, T a, T ytot, T atot, T mass) {
  switch (m) {
    case Measure::fraction_likelihood:
      return ytot * a;
    case Measure::scaled_likelihood:
      return (ytot * a) / atot;
    case Measure::multinomial:
      return (ytot * a) / mass;
    default:
      return a;
  }
}

inline double expected_count_scale(Measure m, double dx, double ytot, double atot, double mass) {
  switch (m) {
    case Measure::fraction_likelihood:
      return ytot * dx;
    case Measure::scaled_likelihood:
      return ytot * dx / atot;
    case Measure::multinomial:
      return ytot / mass;
    default:
      return 1.0;
  }
}

// The returned area of one count: a model whose areas are fitted as
// densities on the counts' scale (chi-square and least squares at the bin
// centres) returns dx per count; every other returns counts.
inline double area_per_count(Measure m, bool centre_bins, double dx) {
  const bool as_fitted = m == Measure::chi_square || m == Measure::least_squares;
  return as_fitted && centre_bins ? dx : 1.0;
}

// The array functions take whole groups of this many arguments at a time
// and the rest one by one, which costs several times more each; so the
// engine hands them whole groups, padded with harmless arguments.
constexpr int32_t group = 8;

MIXFIT_INLINE int32_t whole_groups(int32_t count) { return (count + group - 1) / group * group; }

template <class T>
MIXFIT_INLINE bool empty_and_unmodelled(T y, T m) {
  return y == T(0) && m == T(0);
}

// The logarithms are taken this many bins at a time, into an array of the
// stack whose size does not grow with the bins.
constexpr int32_t log_chunk = 256;

// ln m of count bins (at most log_chunk) into ln_m, padded to whole groups.
template <class T>
MIXFIT_INLINE void log_of_models(const T *m, int32_t count, T *ln_m) {
  for (int32_t j = 0; j < count; ++j) ln_m[j] = m[j];
  for (int32_t j = count; j < whole_groups(count); ++j) ln_m[j] = T(1);
  log_array(ln_m, ln_m, whole_groups(count));
}

// The sum over the bins of term(f, y, m, ln m, w) that a bin with neither
// count nor model leaves out, added in ascending order of the bins; w
// points to the bin's weight, or is null for Poisson counts.
template <class T, class Term>
MIXFIT_INLINE T sum_with_logs(const T *y, const T *m, const T *w, int32_t nbins, Term term) {
  T ln_m[log_chunk];
  T f = 0;
  for (int32_t from = 0; from < nbins; from += log_chunk) {
    const int32_t count = nbins - from < log_chunk ? nbins - from : log_chunk;
    log_of_models(m + from, count, ln_m);
    for (int32_t j = 0; j < count; ++j) {
      if (empty_and_unmodelled(y[from + j], m[from + j])) continue;
      f = term(f, y[from + j], m[from + j], ln_m[j], w == nullptr ? nullptr : w + from + j);
    }
  }
  return f;
}

template <class T>
MIXFIT_INLINE T least_squares_value(const T *y, const T *m, int32_t nbins) {
  T f = 0;
  for (int32_t j = 0; j < nbins; ++j) f = f + (y[j] - m[j]) * (y[j] - m[j]);
  return f;
}

// One bin's (y - m)^2 / v. A negative model would make chi-square unbounded
// below: refuse it.
template <class T>
MIXFIT_INLINE T chi_square_term(T y, T m, T v) {
  return m < T(0) ? std::numeric_limits<T>::infinity() : ((y - m) * (y - m)) / v;
}

// Weighted counts (w not null) take a loop of their own, so that the
// unweighted loop stays as it is.
template <class T>
MIXFIT_INLINE T chi_square_value(const T *y, const T *m, const T *w, int32_t nbins) {
  T f = 0;
  if (w == nullptr) {
    for (int32_t j = 0; j < nbins; ++j) {
      if (!empty_and_unmodelled(y[j], m[j])) f = f + chi_square_term(y[j], m[j], m[j]);
    }
  } else {
    for (int32_t j = 0; j < nbins; ++j) {
      if (!empty_and_unmodelled(y[j], m[j])) f = f + chi_square_term(y[j], m[j], bin_variance(y[j], w[j], m[j]));
    }
  }
  return f;
}

// -sum w y ln m.
template <class T>
MIXFIT_INLINE T log_likelihood_value(const T *y, const T *m, const T *w, int32_t nbins) {
  return sum_with_logs(y, m, w, nbins, [](T f, T yj, T, T ln_mj, const T *wj) {
    return wj == nullptr ? f - ln_mj * yj : f - (ln_mj * yj) * *wj;
  });
}

// sum w (m - y ln m): a model that is negative anywhere makes it NaN.
template <class T>
MIXFIT_INLINE T extended_poisson_value(const T *y, const T *m, const T *w, int32_t nbins) {
  return sum_with_logs(y, m, w, nbins, [](T f, T yj, T mj, T ln_mj, const T *wj) {
    return wj == nullptr ? f + (mj - ln_mj * yj) : f + (mj - ln_mj * yj) * *wj;
  });
}

// The measure of the model m of every bin, for counts y of weights w (null:
// Poisson counts); ytot and mass are the weighted sums.
template <class T>
MIXFIT_INLINE T measure_value(Measure measure, const T *y, const T *m, const T *w, int32_t nbins, T ytot, T atot,
                              T mass) {
  switch (measure) {
    case Measure::least_squares:
      return least_squares_value(y, m, nbins);
    case Measure::fraction_likelihood:
      return log_likelihood_value(y, m, w, nbins);
    case Measure::scaled_likelihood:
      return log_likelihood_value(y, m, w, nbins) + log_of(atot) * ytot;
    case Measure::multinomial:
      return log_likelihood_value(y, m, w, nbins) + log_of(mass) * ytot;
    case Measure::extended_poisson:
      return extended_poisson_value(y, m, w, nbins);
    default:
      return chi_square_value(y, m, w, nbins);
  }
}

// Chi-square's V and B of weighted counts: of (y - m)^2 / v, 2 (y - m) / v
// and 2 / v; an empty bin's term w m gives -w and 0.
template <class T>
MIXFIT_INLINE void weighted_chi_square_weights(const T *y, const T *m, const T *w, int32_t nbins, T *v, T *b) {
  for (int32_t j = 0; j < nbins; ++j) {
    const bool empty = y[j] == T(0);
    const T variance = bin_variance(y[j], w[j], m[j]);
    v[j] = select(empty, -w[j], (T(2) * (y[j] - m[j])) / variance);
    b[j] = select(empty, T(0), T(2) / variance);
  }
}

// Residual factor V (the negative first derivative of a bin's term with
// respect to its model value) and curvature weight B (the second) of every
// bin. y/m is formed first, so an empty bin gives the values of r = 0 for
// any nonzero m, and an empty bin without model is given the same. Counts
// of weights w (not null) weigh each bin's V and B by w; chi-square's
// divide by the bin's variance instead of its model.
template <class T>
MIXFIT_INLINE void bin_weights(Measure measure, const T *y, const T *m, const T *w, int32_t nbins, T ytot, T mass,
                               T *v, T *b) {
  switch (measure) {
    case Measure::least_squares:
      for (int32_t j = 0; j < nbins; ++j) {
        v[j] = T(2) * (y[j] - m[j]);
        b[j] = T(2);
      }
      return;
    case Measure::chi_square:
      if (w != nullptr) {
        weighted_chi_square_weights(y, m, w, nbins, v, b);
        return;
      }
      for (int32_t j = 0; j < nbins; ++j) {
        const bool empty = empty_and_unmodelled(y[j], m[j]);
        const T r = y[j] / m[j];
        v[j] = select(empty, T(-1), r * r - T(1));
        b[j] = select(empty, T(0), ((T(2) * r) * r) / m[j]);
      }
      return;
    default: {
      // The likelihoods: -y ln m gives V = y/m and B = y/m^2; the extended
      // form's m and the multinomial's ytot ln M take a constant off V.
      const T shift = measure == Measure::extended_poisson ? T(1)
                      : measure == Measure::multinomial    ? ytot / mass
                                                           : T(0);
      for (int32_t j = 0; j < nbins; ++j) {
        const bool empty = empty_and_unmodelled(y[j], m[j]);
        const T r = y[j] / m[j];
        v[j] = select(empty, T(0), r);
        b[j] = select(empty, T(0), r / m[j]);
      }
      if (shift != T(0)) {
        for (int32_t j = 0; j < nbins; ++j) v[j] = v[j] - shift;
      }
      if (w == nullptr) return;
      for (int32_t j = 0; j < nbins; ++j) {
        v[j] = v[j] * w[j];
        b[j] = b[j] * w[j];
      }
    }
  }
}

}  // namespace mixfit_core
